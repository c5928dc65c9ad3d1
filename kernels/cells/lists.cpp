// The serial store of candidate lists: its growth.
#include "lists.h"

#include <algorithm>
#include <cstring>

namespace polylj {
namespace cells {

bool reserve(Arena &a, Lists *ls, std::int64_t more) {
  const std::int64_t need = ls->used + more;
  if (need <= ls->capacity) return true;
  if (need > ls->limit) return false;
  // At least doubled, so copies stay few: capacity 1000, need 1100 and limit 1500 give 1500.
  const std::int64_t grown = std::min(std::max(2 * ls->capacity, need), ls->limit);
  std::int32_t *c = a.get<std::int32_t>(static_cast<std::size_t>(grown));
  if (c == nullptr) return false;
  if (ls->used > 0) std::memcpy(c, ls->cand, sizeof(std::int32_t) * ls->used);
  // Heads hold offsets, so they survive the move, but pointers from list_of go stale; the old
  // block stays the Arena's.
  ls->cand = c;
  ls->capacity = grown;
  return true;
}

}  // namespace cells
}  // namespace polylj
