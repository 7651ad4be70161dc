// grpc-timeout parsing: units, signs, lengths, hour saturation; and the saturating deadline.
#include "server/wire/timeout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace rpc {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Good {
  const char* text;
  Duration want;
};

TEST(ParseTimeout, AcceptsEveryUnitSignAndLength) {
  const Good rows[] = {
      {"1S", seconds(1)},
      {"100m", milliseconds(100)},
      {"1H", hours(1)},
      {"2M", minutes(2)},
      {"7u", microseconds(7)},
      {"9n", nanoseconds(9)},
      {"+5S", seconds(5)},
      {"-5S", seconds(-5)},
      {"0n", nanoseconds(0)},
      {"-0S", nanoseconds(0)},
      {"00000001S", seconds(1)},           // 9 characters, leading zeros
      {"99999999n", nanoseconds(99999999)},
      {"99999999S", seconds(99999999)},
      {"99999999M", minutes(99999999)},    // about 6.0e18 ns: still fits
      {"+9999999m", milliseconds(9999999)},
      {"-9999999u", microseconds(-9999999)},
      {"2562047H", hours(2562047)},        // the largest hour count that fits
      {"2562048H", Duration::max()},       // one more saturates
      {"99999999H", Duration::max()},
      {"+9999999H", Duration::max()},
      {"-2562047H", hours(-2562047)},
      {"-2562048H", Duration::min()},
      {"-9999999H", Duration::min()},
  };
  for (const Good& r : rows) {
    Duration got(12345);
    ASSERT_TRUE(parse_timeout(r.text, got)) << r.text;
    EXPECT_EQ(got.count(), r.want.count()) << r.text;
  }
}

TEST(ParseTimeout, RefusesBadValuesAndLeavesOutputAlone) {
  const char* rows[] = {
      "",          "S",          "1",          "1x",         "1.5S",       "1s",  // units are case-sensitive
      "1h",        "+S",         "-S",         "+-5S",       "--5S",       " 5S", "5 S",
      "5S ",       "0x5S",       "1e3S",       "1_000S",     "123456789S",  // 10 characters
      "+12345678S",  // sign plus 8 digits: 10 characters
      "1234567890H", "-",         "SS",         "５S",
  };
  for (const char* text : rows) {
    Duration got(12345);
    EXPECT_FALSE(parse_timeout(text, got)) << text;
    EXPECT_EQ(got.count(), 12345) << text;
  }
  // An embedded NUL is part of the value, not its end.
  Duration got(12345);
  EXPECT_FALSE(parse_timeout(std::string_view("1\0S", 3), got));
}

TEST(ParseTimeout, EveryLengthFromZeroToEleven) {
  for (size_t len = 0; len <= 11; ++len) {
    std::string text(len == 0 ? 0 : len - 1, '1');
    if (len > 0) text += 'n';
    Duration got(0);
    bool ok = parse_timeout(text, got);
    EXPECT_EQ(ok, len >= kMinTimeoutLength && len <= kMaxTimeoutLength) << text;
  }
}

TEST(DeadlineAfter, AddsAndSaturates) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    int64_t start, timeout, want;
  } rows[] = {
      {1000, 5, 1005},
      {1000, -5, 995},
      {1000, 0, 1000},
      {1000, kMax, kMax},
      {kMax - 1, 1, kMax},
      {kMax - 1, 2, kMax},
      {-1000, kMin, kMin},
      {kMin + 1, -2, kMin},
      {0, kMax, kMax},
  };
  for (const Row& r : rows) {
    TimePoint got = deadline_after(TimePoint(Duration(r.start)), Duration(r.timeout));
    EXPECT_EQ(got.time_since_epoch().count(), r.want) << r.start << " + " << r.timeout;
  }
}

}  // namespace
}  // namespace rpc
