#pragma once
// The "grpc-message" value form: printable ASCII as it is, everything else percent-escaped per
// UTF-8 byte, and bytes that are not UTF-8 replaced by the escaped U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace rpc {

// True when `msg` goes on the wire unchanged: every byte in 0x20..0x7E and none is "%".
bool status_message_is_plain(std::string_view msg);
// The length of the encoded form of `msg`.
size_t encoded_status_message_size(std::string_view msg);
// Writes the encoded form of `msg` at `dst` (encoded_status_message_size(msg) bytes); returns
// the end of what it wrote.
char* write_status_message(std::string_view msg, char* dst);
// Appends the encoded form of `msg` to `out`.
void append_status_message(std::string_view msg, std::string& out);
std::string encode_status_message(std::string_view msg);

// Percent-decodes a received "grpc-message" value: each "%" followed by two hexadecimal digits
// (either case) becomes that byte; any other "%" stays as it is. Never fails.
std::string decode_status_message(std::string_view value);

}  // namespace rpc
