#pragma once
// Table-driven size computation and encoding of a message into the binary wire form.
#include <cstddef>
#include <string>

#include "lib/proto/error.h"
#include "lib/proto/message_info.h"

namespace proto {

// The encoded size of `m`, whose type `info` describes. Stores it in the size cache of `m` and the
// sizes of nested messages in theirs (32-bit atomic stores), for marshal() to take lengths from.
size_t encoded_size(const MessageInfo& info, const Message& m);

// Appends the encoding of `m` to `out`: known fields in field-number order (empty strings and
// absent messages left out, empty list elements kept), then the unknown bytes as held. Nested
// lengths come from the size caches, so this must follow encoded_size() of the same, unchanged
// message. A string that is not valid UTF-8 is still written and encoding goes on; the result is
// then "proto: field %q contains invalid UTF-8" for the first such string in encoding order.
Error marshal(const MessageInfo& info, const Message& m, std::string& out);

}  // namespace proto
