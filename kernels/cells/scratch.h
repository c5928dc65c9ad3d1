// The cell path's scratch: every block of one call comes from an Arena,
// which gives them all back when the call returns, whichever way it
// returns (large blocks to memory.h, which keeps them for the next call).
// Only baseline units use it; a vector unit sees an Arena only through the
// growth callbacks of lists.h.
#ifndef POLYLJ_KERNELS_CELLS_SCRATCH_H
#define POLYLJ_KERNELS_CELLS_SCRATCH_H

#include <cstddef>
#include <cstdint>

namespace polylj {
namespace cells {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;
  ~Arena();
  // Obtains one block of bytes now, from which the next requests are carved
  // while they fit.  The C library then sees the same two or three
  // requests in every call on a system of a given size, and keeps their
  // memory for the next call; a few dozen requests of all sizes made it
  // return memory to the system and fault it in again, every other call or
  // so (which cost up to a third of a call at 20,000 atoms).
  bool pool(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    // Every array a block of its own, whose bounds the sanitizer checks.
    (void)bytes;
    return true;
#endif
    next_ = raw(bytes);
    left_ = next_ != nullptr ? bytes : 0;
    if (first_ == nullptr) {
      first_ = next_;
      first_bytes_ = left_;
    }
    return next_ != nullptr;
  }
  // n elements of T over the start of the first pool, once the caller no
  // longer reads what was carved from there: memory the call has already
  // faulted in, rather than fresh pages (at a million atoms, clearing the
  // fresh pages is a tenth of a call).  Without room there, a block of its
  // own.
  template <class T>
  T *reuse_first(std::size_t n) {
    if (n <= first_bytes_ / sizeof(T)) return reinterpret_cast<T *>(first_);
    return get<T>(n);
  }
  // n elements of T, 64-byte aligned, uninitialised; nullptr on failure.
  template <class T>
  T *get(std::size_t n) {
    if (n > (SIZE_MAX - 2 * kHuge) / sizeof(T)) return nullptr;
    const std::size_t bytes = size<T>(n);
    if (bytes <= left_) {
      char *p = next_;
      next_ += bytes;
      left_ -= bytes;
      return reinterpret_cast<T *>(p);
    }
    return reinterpret_cast<T *>(raw(bytes));
  }
  // What get<T>(n) takes of a pool.
  template <class T>
  static std::size_t size(std::size_t n) {
    return (n * sizeof(T) + 63) & ~std::size_t{63};
  }

 private:
  // Where every block comes from (scratch.cpp).
  char *raw(std::size_t bytes);

  struct Block {
    Block *next;
    bool mapped;  // from memory.h
  };
  static constexpr std::size_t kHeader = 64;
  static constexpr std::size_t kHuge = std::size_t{1} << 21;
  Block *head_ = nullptr;
  char *next_ = nullptr;
  std::size_t left_ = 0;
  char *first_ = nullptr;
  std::size_t first_bytes_ = 0;
};

}  // namespace cells
}  // namespace polylj

#endif
