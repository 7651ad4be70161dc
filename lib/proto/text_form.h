#pragma once
// The compact text form of a message (what String() returns): `kind:"a" id:"b" `.
#include <string>
#include <string_view>

#include "lib/proto/message_info.h"

namespace proto {

// The text of an absent message.
inline constexpr std::string_view kNilText = "<nil>";

// Appends the entries of `m`: known fields in field-number order ("name:value "), a message value
// as "<entries>", then the unknown fields. Every entry ends with one space.
void append_text(const MessageInfo& info, const Message& m, std::string& out);

// Appends a string field's value: double-quoted, byte by byte; \n \r \t \" \\ escaped, other bytes
// outside 0x20..0x7E as a backslash and three octal digits.
void append_quoted_string(std::string& out, std::string_view s);

// Appends the unknown fields held in `unknown`, by wire type: "5:150 " for a varint, the
// little-endian value for fixed64 and fixed32, the quoted bytes for length-delimited fields (see
// append_quoted_unknown) and "3 { ... } " for a group. A flat scan, so groups of any depth print
// without recursion. Bytes that do not parse (only possible if set by hand) end the text with
// "/* unexpected EOF */ ".
void append_unknown_text(std::string& out, std::string_view unknown);

// Appends a length-delimited unknown value: double-quoted, character by character; the double
// quote and the backslash escaped with a backslash; printable characters as themselves (non-ASCII
// included); \a \b \f \n \r \t \v; other characters below 0x20 and bytes outside valid UTF-8 as
// \xNN; any other character as \uNNNN, or \UNNNNNNNN above U+FFFF (hex in lower case).
void append_quoted_unknown(std::string& out, std::string_view s);

}  // namespace proto
