/*
 * Builds the quoted form in one left-to-right pass over the bytes. Runs of ordinary ASCII are
 * copied whole, and other bytes below 0x80 are escaped one at a time. From 0x80 up, decode_rune
 * and is_print decide between copying the sequence and writing a hex escape.
 */
#include "lib/text/quote.h"

#include <cstdint>

#include "lib/text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the most significant digit first, zero-padded to `digits`: v = 7 with two digits shifts
// by 4, then by 0, and gives \x07.
void append_hex(std::string& out, char lead, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(lead);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The one-letter escapes, indexed by the control character they stand for.
char short_escape(char32_t r) {
  switch (r) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  // Room for both quotes and an input without escapes; escapes make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_ascii(c)) {
      // Copy a whole run of ordinary ASCII at once.
      size_t j = i + 1;
      while (j < s.size() && plain_ascii(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (char e = short_escape(c)) {
        out.push_back('\\');
        out.push_back(e);
      } else {
        append_hex(out, 'x', c, 2);
      }
      ++i;
      continue;
    }
    const DecodedRune r = decode_rune(s.substr(i));
    // Only one byte is consumed, so scanning resumes at the next: a cut-off E2 82 becomes
    // \xe2\x82.
    if (!r.valid) {
      append_hex(out, 'x', c, 2);
      ++i;
      continue;
    }
    if (is_print(r.rune)) {
      out.append(s.data() + i, r.size);
    } else if (r.rune <= 0xFFFF) {
      append_hex(out, 'u', r.rune, 4);
    } else {
      append_hex(out, 'U', r.rune, 8);
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace text
