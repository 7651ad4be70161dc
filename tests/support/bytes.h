#pragma once
// Byte helpers shared by the C++ tests, tools and benchmarks: hex text in, bytes out, and back.
// Header-only, so that every test area can use it without linking anything new.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The value of one hex digit (either case), or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0A 01 61", "0a0161", "0a:01:61" to bytes: every two hex digits make a byte, anything else
// (blanks, separators) is skipped. For tables written by hand.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    const int v = hex_digit(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The same, as a byte vector.
inline std::vector<uint8_t> bytes_from_hex(std::string_view hex) {
  const std::string s = from_hex(hex);
  return {s.begin(), s.end()};
}

// Strict: an even number of hex digits and nothing else, as a tool reads its input. Nullopt
// otherwise.
inline std::optional<std::string> parse_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Bytes to "0A 01 61" (upper case, single spaces), the way the example tables write them.
inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Bytes to "0a0161" (lower case, no separators): the form of Python's bytes.hex(), which the
// tools print and the oracles read.
inline std::string compact_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
inline std::string compact_hex(std::string_view bytes) {
  return compact_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

inline std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace testsupport
