#include "lib/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The allowed range of the second byte for each lead byte (RFC 3629 section 4). The narrow
// ranges after E0, ED, F0 and F4 are what exclude overlong forms, surrogates and code points
// above U+10FFFF; every later byte is a plain continuation byte 80..BF.
struct Lead {
  uint8_t size;  // 0: not a lead byte
  uint8_t lo;
  uint8_t hi;
};

constexpr Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes, and C0/C1 (always overlong)
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

inline bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  const Lead lead = lead_of(b0);
  if (lead.size == 0 || s.size() < lead.size) return {kReplacement, 1, false};
  if (p[1] < lead.lo || p[1] > lead.hi) return {kReplacement, 1, false};
  switch (lead.size) {
    case 2:
      return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
    case 3:
      if (!continuation(p[2])) return {kReplacement, 1, false};
      return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
    default:
      if (!continuation(p[2]) || !continuation(p[3])) return {kReplacement, 1, false};
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
              4, true};
  }
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Most strings are ASCII: skip eight such bytes at a time.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & kHighBits) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = decode_rune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace text
