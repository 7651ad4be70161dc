// grpc-timeout parsing on arbitrary bytes, checked against strtoll on the digits: a value is
// accepted exactly when it is 2..9 bytes, ends in a unit letter and the rest is an optionally
// signed run of digits; the duration is then the count times the unit, or saturated for hours
// beyond the 64-bit nanosecond range.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "server/wire/timeout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  rpc::Duration got(-12345);
  bool ok = rpc::parse_timeout(in, got);

  bool want_ok = in.size() >= 2 && in.size() <= 9;
  int64_t unit = 0;
  if (want_ok) {
    switch (in.back()) {
      case 'H': unit = 3600'000'000'000; break;
      case 'M': unit = 60'000'000'000; break;
      case 'S': unit = 1'000'000'000; break;
      case 'm': unit = 1'000'000; break;
      case 'u': unit = 1'000; break;
      case 'n': unit = 1; break;
      default: want_ok = false;
    }
  }
  std::string digits(want_ok ? in.substr(0, in.size() - 1) : std::string_view());
  if (want_ok) {
    size_t start = !digits.empty() && (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    want_ok = digits.size() > start;
    for (size_t i = start; i < digits.size() && want_ok; ++i) want_ok = digits[i] >= '0' && digits[i] <= '9';
  }
  if (ok != want_ok) abort();
  if (!ok) {
    if (got.count() != -12345) abort();  // left alone
    return 0;
  }
  long long count = std::strtoll(digits.c_str(), nullptr, 10);
  int64_t want;
  if (unit == 3600'000'000'000 && count > rpc::kMaxTimeoutHours) {
    want = std::numeric_limits<int64_t>::max();
  } else if (unit == 3600'000'000'000 && count < -rpc::kMaxTimeoutHours) {
    want = std::numeric_limits<int64_t>::min();
  } else if (__builtin_mul_overflow(static_cast<int64_t>(count), unit, &want)) {
    abort();  // only hours may overflow, and they saturate
  }
  if (got.count() != want) abort();
  return 0;
}
