#pragma once
// Small byte helpers for the HPACK table lookups, which compare short header names and values
// many times per block: a constant-time fingerprint to reject most candidates without touching
// their bytes, and an inline equality test that avoids a libc call for short strings.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace h2::hpack::detail {

// Up to 8 bytes of p, little-endian, zero-filled; constexpr for the static table.
constexpr uint64_t load_up_to_8(const char* p, size_t n) {
  if (!std::is_constant_evaluated() && n == 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Mixes the length with the first and last 8 bytes. Equal strings have equal fingerprints;
// the converse is only likely, so a match must still be confirmed with same_bytes.
constexpr uint32_t fingerprint(std::string_view s) {
  const size_t n = s.size();
  const uint64_t head = load_up_to_8(s.data(), n < 8 ? n : 8);
  const uint64_t tail = n > 8 ? load_up_to_8(s.data() + n - 8, 8) : 0;
  uint64_t h = (head * 0x9e3779b97f4a7c15ull) ^ (tail * 0xc2b2ae3d27d4eb4full) ^ n;
  h ^= h >> 29;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Whether a[0..n) == b[0..n).
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return load_up_to_8(a, 8) == load_up_to_8(b, 8) && load_up_to_8(a + n - 8, 8) == load_up_to_8(b + n - 8, 8);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace h2::hpack::detail
