#pragma once
// Table-driven merging and unknown-field discarding.
#include "lib/proto/message_info.h"

namespace proto {

// Merges `src` into `dst`, both of the type `info` describes: a non-empty source string replaces
// the destination's; a present source message merges into the destination's (created empty when
// absent); source list elements are appended, each message as a copy; source unknown bytes are
// appended to the destination's. Merging a message into itself is allowed.
void merge(const MessageInfo& info, Message& dst, const Message& src);

// Empties the unknown bytes of `m` and of every message nested in it.
void discard_unknown(const MessageInfo& info, Message& m);

}  // namespace proto
