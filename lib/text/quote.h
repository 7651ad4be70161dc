#pragma once
// Double-quoted string forms for messages and log lines (the %q of the message texts).
#include <string>
#include <string_view>

namespace text {

// Whether a character is printable: Unicode letters, marks, numbers, punctuation and symbols,
// and the ASCII space.
bool is_print(char32_t r);

// `s` between double quotes: \a \b \f \n \r \t \v, \\ and \" escaped; printable characters as
// themselves; other characters below U+0080 and bytes outside valid UTF-8 as \xNN (lower-case
// hex); other non-printable characters as \uNNNN, or \UNNNNNNNN above U+FFFF.
std::string quote(std::string_view s);
// Appends quote(s) to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace text
