/*
 * Turns a grpc-timeout text into signed nanoseconds and adds such a duration to a start time,
 * clamping results at the 64-bit limits. The functions share no state, but a timeout saturated by
 * the first overflows again in the second for a positive start, giving the latest time point.
 */
#include "server/wire/timeout.h"

#include <limits>

namespace rpc {

bool parse_timeout(std::string_view text, Duration& out) {
  if (text.size() < kMinTimeoutLength || text.size() > kMaxTimeoutLength) return false;
  int64_t unit_ns;
  switch (text.back()) {
    case 'H': unit_ns = 3600LL * 1000 * 1000 * 1000; break;
    case 'M': unit_ns = 60LL * 1000 * 1000 * 1000; break;
    case 'S': unit_ns = 1000LL * 1000 * 1000; break;
    case 'm': unit_ns = 1000LL * 1000; break;
    case 'u': unit_ns = 1000; break;
    case 'n': unit_ns = 1; break;
    default: return false;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  bool negative = false;
  // The length check left at least one character before the unit, so digits[0] exists.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign, as in "+S", ends here.
  if (digits.empty()) return false;
  // At most 8 digits remain, so the count cannot overflow.
  int64_t count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    count = count * 10 + (c - '0');
  }
  if (negative) count = -count;
  if (unit_ns == 3600LL * 1000 * 1000 * 1000) {
    // 2562047 hours is about 9.223369e18 ns and fits; one more hour would pass 2^63 - 1.
    if (count > kMaxTimeoutHours) {
      out = Duration::max();
      return true;
    }
    if (count < -kMaxTimeoutHours) {
      out = Duration::min();
      return true;
    }
  }
  // Every other unit fits: 99999999 minutes is about 6.0e18 ns, below 2^63.
  out = Duration(count * unit_ns);
  return true;
}

TimePoint deadline_after(TimePoint start, Duration timeout) {
  int64_t s = start.time_since_epoch().count();
  int64_t t = timeout.count();
  int64_t sum;
  // Overflow needs operands of equal sign, so the sign of t picks the end.
  if (__builtin_add_overflow(s, t, &sum))
    sum = t > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return TimePoint(Duration(sum));
}

}  // namespace rpc
