#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace text {

// True when `s` is well-formed UTF-8 (the empty string is).
bool valid_utf8(std::string_view s);

struct DecodedRune {
  char32_t rune;  // U+FFFD when the bytes do not start a valid sequence
  size_t size;    // bytes taken: 1 for an invalid byte, else the sequence length
  bool valid;
};
// Decodes the first character of a non-empty `s`.
DecodedRune decode_rune(std::string_view s);

}  // namespace text
