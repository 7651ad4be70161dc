// Quoting and UTF-8 decoding on arbitrary bytes. Invariants: the quoted form is valid UTF-8 with
// no raw control bytes, unquoting it gives back the input exactly, and valid_utf8 agrees with a
// walk of decode_rune.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace {

// Picks the length by range: 0xAD is below 0x800, so it becomes 0xC2 0xAD. Surrogates and values
// past 0x10FFFF are not refused here, so unquote() rules them out before calling.
void append_utf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Reads the first n characters without consuming them; the caller drops them. With n at most 8 the
// shifts fit in 32 bits: "1f" gives 1, then 1 << 4 | 15 = 31. On false, v may be unset or partial.
bool hex_digits(std::string_view s, size_t n, uint32_t& v) {
  if (s.size() < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;  // the quoted form uses lower case only
    else return false;
    v = v << 4 | d;
  }
  return true;
}

// Undoes quote(); false when `q` is not something quote() could have written.
bool unquote(std::string_view q, std::string& out) {
  // The size test comes first because a lone quote is both front and back, and size - 2 would
  // wrap.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  while (!q.empty()) {
    const char c = q[0];
    // The closing quote is already stripped, so one found here was left unescaped.
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      q.remove_prefix(1);
      continue;
    }
    if (q.size() < 2) return false;
    const char e = q[1];
    q.remove_prefix(2);
    uint32_t v;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
        // Yields one raw byte, not a code point: \xff gives back the single byte 0xFF, which
        // append_utf8 would turn into two.
        if (!hex_digits(q, 2, v)) return false;
        out.push_back(static_cast<char>(v));
        q.remove_prefix(2);
        break;
      case 'u':
        if (!hex_digits(q, 4, v) || text::is_print(v) || (v >= 0xD800 && v <= 0xDFFF)) return false;
        append_utf8(out, v);
        q.remove_prefix(4);
        break;
      case 'U':
        if (!hex_digits(q, 8, v) || v < 0x10000 || v > 0x10FFFF || text::is_print(v)) return false;
        append_utf8(out, v);
        q.remove_prefix(8);
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  bool all_valid = true;
  for (size_t i = 0; i < in.size();) {
    const text::DecodedRune r = text::decode_rune(in.substr(i));
    // A size of 0 would loop forever, and one past the end would carry i beyond the input.
    if (r.size == 0 || r.size > in.size() - i) std::abort();
    if (!r.valid) {
      // Validity is judged by the flag, since U+FFFD can also be correctly encoded in the input.
      if (r.size != 1 || r.rune != 0xFFFD) std::abort();
      all_valid = false;
    } else if (r.rune > 0x10FFFF || (r.rune >= 0xD800 && r.rune <= 0xDFFF)) {
      std::abort();
    }
    i += r.size;
  }
  if (all_valid != text::valid_utf8(in)) std::abort();

  const std::string q = text::quote(in);
  if (!text::valid_utf8(q)) std::abort();
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the < 0x20
  // test.
  for (unsigned char c : q)
    if (c < 0x20 || c == 0x7F) std::abort();
  std::string back;
  if (!unquote(q, back) || back != in) std::abort();
  return 0;
}
