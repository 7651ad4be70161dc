#pragma once
// The "grpc-timeout" value: 1 to 8 decimal digits (with an optional sign) and a unit letter.
#include <cstddef>
#include <string_view>

#include "lib/base/time.h"

namespace rpc {

// A value is 2..9 characters: at most 8 digits (a signed 64-bit count can hold any of them)
// and the unit.
inline constexpr size_t kMinTimeoutLength = 2;
inline constexpr size_t kMaxTimeoutLength = 9;
// Hour counts above this overflow a signed 64-bit nanosecond count; they give the largest one.
inline constexpr int64_t kMaxTimeoutHours = 2562047;

// Parses `text`. Units: H hours, M minutes, S seconds, m milliseconds, u microseconds,
// n nanoseconds. Hour counts beyond ±kMaxTimeoutHours saturate to the largest (smallest)
// Duration. Zero and negative values are valid: their deadline has passed on arrival.
// Returns false, leaving `out` alone, for a wrong length, a bad unit or a bad number.
bool parse_timeout(std::string_view text, Duration& out);

// `start` + `timeout`, saturating at the ends of the clock's range instead of wrapping.
TimePoint deadline_after(TimePoint start, Duration timeout);

}  // namespace rpc
