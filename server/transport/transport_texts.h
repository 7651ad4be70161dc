#pragma once
// The one text more than one of the transport's files builds: a connection error, as set-up
// failures and the stream operations of a closing connection report it.
#include <string>
#include <string_view>

#include "lib/text/quote.h"

namespace rpc {

inline std::string connection_error(std::string_view desc) { return "connection error: desc = " + text::quote(desc); }

}  // namespace rpc
