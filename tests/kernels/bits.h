// How the tests say that two results are not the same (reference::same_bits:
// equal bit patterns, any NaN matching any NaN): each value with its bit
// pattern, and for arrays how many elements differ and the first of them.
// Without GoogleTest, so that the emulated tests report the same way.
#ifndef POLYLJ_TESTS_BITS_H
#define POLYLJ_TESTS_BITS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reference.h"

namespace bits {

inline std::string describe(double v) {
  std::uint64_t pattern;
  std::memcpy(&pattern, &v, sizeof pattern);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v,
                static_cast<unsigned long long>(pattern));
  return text;
}

// Empty when got and want are the same.
inline std::string difference(const std::string &got_name, const std::string &want_name,
                              double got, double want) {
  if (reference::same_bits(got, want)) return "";
  return got_name + " = " + describe(got) + "\n" + want_name + " = " + describe(want);
}

// Empty when got and want have the same length and elements.
inline std::string difference(const std::string &got_name, const std::string &want_name,
                              const std::vector<double> &got, const std::vector<double> &want) {
  if (got.size() != want.size()) {
    return got_name + " has " + std::to_string(got.size()) + " elements, " + want_name + " " +
           std::to_string(want.size());
  }
  std::size_t first = got.size(), count = 0;
  for (std::size_t e = 0; e < got.size(); ++e) {
    if (reference::same_bits(got[e], want[e])) continue;
    if (count++ == 0) first = e;
  }
  if (count == 0) return "";
  return std::to_string(count) + " of " + std::to_string(got.size()) +
         " elements differ; first, flat index " + std::to_string(first) + ":\n" +
         difference(got_name, want_name, got[first], want[first]);
}

}  // namespace bits

#endif
