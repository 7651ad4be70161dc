/*
 * Converts bytes to base64 text and back through two constant tables, the decoding one derived
 * from the alphabet at compile time. The encoders are layered: the string-returning one calls the
 * appending one, which sizes the buffer and has the pointer writer fill it, so the size formula
 * and the writer must agree to the character. The decoder refuses impossible lengths first, then
 * sizes its output once and stops at the first bad character.
 */
#include "server/wire/base64.h"

#include <array>

namespace rpc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet maps to kInvalid, "=" included, so a misplaced "=" is reported
// like any other bad character.
constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

// The cast matters: where char is signed, a byte from 0x80 up would index before the table.
inline uint8_t sextet(char c) { return kDecode[static_cast<uint8_t>(c)]; }

}  // namespace

char* write_base64_unpadded(std::string_view bytes, char* dst) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  // Leftover bytes are filled up with zero bits: "M" gives 19, 16 or "TQ", and "Ma" gives 19, 22,
  // 4 or "TWE".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
  }
  return dst;
}

void append_base64_unpadded(std::string_view bytes, std::string& out) {
  size_t old = out.size();
  // The resize may move the string's buffer, so the write position is taken after it, and `bytes`
  // must not view `out`.
  out.resize(old + base64_unpadded_size(bytes.size()));
  write_base64_unpadded(bytes, out.data() + old);
}

std::string encode_binary_header(std::string_view bytes) {
  std::string out;
  append_base64_unpadded(bytes, out);
  return out;
}

size_t decode_base64(std::string_view text, Base64Padding padding, std::string& out) {
  out.clear();
  size_t n = text.size();
  size_t data_len = n;  // characters before any padding
  if (padding == Base64Padding::kPadded) {
    if (n % 4 != 0) return n - n % 4;  // the incomplete final quantum
    // At most two "=", and only at the very end (RFC 4648 §3.2, §4).
    if (n >= 1 && text[n - 1] == '=') {
      // "TQ==" leaves two data characters. In "T===" the second "=" stays in the data, and the
      // table lookup refuses it at offset 1.
      data_len = n - 1;
      if (n >= 2 && text[n - 2] == '=') data_len = n - 2;
    }
  } else if (n % 4 == 1) {
    return n - 1;  // one sextet cannot carry a byte
  }
  size_t rem = data_len % 4;  // 0, 2 or 3 here: one sextet alone was refused above
  out.resize(data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1));
  char* dst = out.data();
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint8_t a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
    // One test covers four characters; only a failed one pays for the scan that finds which came
    // first.
    if ((a | b | c | d) & 0xC0) {  // kInvalid has the high bits set; real sextets never do
      for (size_t k = 0; k < 4; ++k)
        if (sextet(text[i + k]) == kInvalid) return i + k;
    }
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8);
    *dst++ = static_cast<char>(v);
  }
  if (rem != 0) {
    uint32_t v = 0;
    for (size_t k = 0; k < rem; ++k) {
      uint8_t s = sextet(text[i + k]);
      if (s == kInvalid) return i + k;
      // Sextets land at shifts 18, 12 and 6, so the unused low bits fall below the bytes written:
      // "TQ" and "TR" both decode to "M".
      v |= uint32_t{s} << (18 - 6 * k);
    }
    *dst++ = static_cast<char>(v >> 16);
    if (rem == 3) *dst++ = static_cast<char>(v >> 8);
  }
  return kBase64Ok;
}

size_t decode_binary_value(std::string_view text, std::string& out) {
  // Padded mode accepts text without "=", so an unpadded value such as "TWFu" passes here too.
  return decode_base64(text, text.size() % 4 == 0 ? Base64Padding::kPadded : Base64Padding::kUnpadded, out);
}

std::string base64_error_text(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace rpc
