#pragma once
// The server's time types: a steady-clock time point and a duration, both in nanoseconds.
// Wire rules (grpc-timeout) speak in them; a Clock (clock.h) reads them.
#include <chrono>

namespace rpc {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

}  // namespace rpc
