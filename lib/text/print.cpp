#include <algorithm>
#include <cstdint>
#include <iterator>

#include "lib/text/quote.h"

namespace text {
namespace {

struct PrintRange16 {
  uint16_t lo, hi;
};
struct PrintRange32 {
  uint32_t lo, hi;
};

#include "lib/text/unicode_print_table.inc"

constexpr char32_t kMaxRune = 0x10FFFF;

template <typename Range, size_t N>
bool in_table(const Range (&table)[N], uint32_t r) {
  // The first range whose upper bound is not below r is the only one that can hold it.
  const Range* it = std::lower_bound(std::begin(table), std::end(table), r,
                                     [](const Range& range, uint32_t v) { return range.hi < v; });
  return it != std::end(table) && it->lo <= r;
}

}  // namespace

bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFFFF) return in_table(kPrint16, static_cast<uint32_t>(r));
  if (r > kMaxRune) return false;
  return in_table(kPrint32, static_cast<uint32_t>(r));
}

}  // namespace text
