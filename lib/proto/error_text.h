#pragma once
// The error values the wire runtime produces. The texts are part of the call layer's status
// messages, so they are fixed here in one place.
#include <cstdint>
#include <string_view>

#include "lib/proto/error.h"

namespace proto {

// Input ends inside a key, a length or a value; a length runs past its message; a malformed varint;
// an unknown group that is never closed.
Error unexpected_eof_error();
// A field of wire type 4, 6 or 7 where a value should start.
Error bad_wire_type_error(uint32_t wire_type);
// A string field that is not valid UTF-8; `full_field_name` is "<message full name>.<field name>".
Error invalid_utf8_error(std::string_view full_field_name);
// Encoding was asked for an absent message.
Error marshal_nil_error();
// Decoding was asked to fill an absent message.
Error unmarshal_nil_error();

}  // namespace proto
