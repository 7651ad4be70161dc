#pragma once
// The socket around a ClientCall: one TCP connection, non-blocking, driven by poll() until the
// call ends or its deadline passes. Everything the call decides stays in the call; this only
// moves bytes and reports how the connection went.
#include <chrono>

#include "client/call/call.h"
#include "client/call/options.h"
#include "client/call/outcome.h"

namespace inventory_call {

using Clock = std::chrono::steady_clock;

// Connects to `address`, runs `call` (which must not have been started) and returns its result.
// A failed connect is kConnectFailed ("connection refused", or the system's text for others),
// a missing socket kLocalError; the deadline covers the connect as well as the call.
CallResult run_call(const Address& address, ClientCall& call, Clock::time_point deadline);

}  // namespace inventory_call
