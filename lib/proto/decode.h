#pragma once
// Table-driven decoding of the binary wire form into a message.
#include <cstdint>
#include <span>

#include "lib/proto/error.h"
#include "lib/proto/message_info.h"

namespace proto {

// Nested messages decode by recursion over the schema, one level per nesting level of the types.
// The Inventory schema nests one level; this bound only guards against a recursive schema, whose
// over-deep input then fails like truncated input, keeping the set of decode error texts fixed.
inline constexpr int kMaxMessageNesting = 100;

// Decodes `in` into `m`, whose type `info` describes, without clearing it first: strings are
// replaced (the last occurrence wins), lists appended to, a singular message merged into, unknown
// fields appended to the unknown bytes (key re-encoded shortest, value as received).
// Errors: "unexpected EOF" for malformed or truncated input; "proto: can't skip unknown wire type
// %d" for wire type 4, 6 or 7 outside a group; "proto: field %q contains invalid UTF-8" for the
// first invalid string of a message, reported once the message is fully read, unless a nested
// message fails first. Never reads outside `in`; allocates at most in proportion to `in`.
Error unmarshal(const MessageInfo& info, Message& m, std::span<const uint8_t> in);

}  // namespace proto
