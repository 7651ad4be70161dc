// When the monitor gives the allocator's free pages back: once the asks have been quiet for a
// moment, and in any case some time after the first, so that large requests given back every few
// milliseconds (each of which asks) cannot keep a teardown's memory resident for as long as they come.
#include "server/io/monitor.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using rpc::io::Monitor;

constexpr int64_t kMs = 1'000'000;

TEST(MonitorTrim, RipeWhenQuietOrAskedLongEnoughAgo) {
  const int64_t settle = Monitor::kTrimSettleNs, wait = Monitor::kTrimMaxWaitNs;
  ASSERT_LT(settle, wait);
  struct Case {
    const char* what;
    int64_t first, last, now;
    bool ripe;
  } cases[] = {
      {"nothing asked", 0, 0, 10'000 * kMs, false},
      {"one ask, just now", 1000 * kMs, 1000 * kMs, 1000 * kMs + settle - 1, false},
      {"one ask, quiet since", 1000 * kMs, 1000 * kMs, 1000 * kMs + settle, true},
      {"asks every 19 ms, under the wait", 1000 * kMs, 1000 * kMs + wait - 19 * kMs, 1000 * kMs + wait - 1, false},
      {"asks every 19 ms, past the wait", 1000 * kMs, 1000 * kMs + wait - 10 * kMs, 1000 * kMs + wait, true},
      {"an ask that came as the last trim cleared the first", 0, 1000 * kMs, 1000 * kMs + 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Monitor::trim_ripe(c.first, c.last, c.now), c.ripe) << c.what;
}

}  // namespace
