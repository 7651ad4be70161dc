// The ping rules alone, without a connection: hours of keepalive and the strike rules at their
// edges, on a clock that moves only when told to.
#include "server/transport/ping_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rpc::Duration;
using rpc::ManualClock;
using rpc::PingPolicy;
using rpc::TimePoint;
using Verdict = rpc::PingPolicy::PingVerdict;
using Action = rpc::PingPolicy::KeepaliveAction;

// ---------------------------------------------------------------------------------------------
// Keepalive

// The timer as the socket layer runs it: fired at every due time the policy names, until `until`.
// Returns the actions other than kNone with the times they were taken.
struct Fired {
  Action action;
  TimePoint at;
  bool operator==(const Fired&) const = default;
};
std::vector<Fired> run_timer(PingPolicy& p, ManualClock& clock, TimePoint until) {
  std::vector<Fired> out;
  while (p.keepalive_due() <= until) {
    const TimePoint due = p.keepalive_due();
    clock.set(due);
    const Action a = p.on_timer(clock.now());
    if (a != Action::kNone) out.push_back({a, clock.now()});
    if (a == Action::kClose) break;
    if (p.keepalive_due() <= due) {
      ADD_FAILURE() << "the timer fired at its due time and was not moved on";
      break;
    }
  }
  clock.set(until);
  return out;
}

TEST(PingPolicyKeepalive, SilentClientIsPingedAtTwoHoursAndClosedTwentySecondsLater) {
  ManualClock clock;
  PingPolicy p;
  const TimePoint t0 = clock.now();
  p.start(t0);
  EXPECT_EQ(p.keepalive_due(), t0 + 2h);

  // Early firings (a timer never fires late, but may fire early) decide nothing.
  EXPECT_EQ(p.on_timer(t0), Action::kNone);
  EXPECT_EQ(p.on_timer(t0 + 2h - 1ms), Action::kNone);
  EXPECT_FALSE(p.keepalive_outstanding());

  EXPECT_EQ(p.on_timer(t0 + 2h), Action::kSendPing);
  EXPECT_TRUE(p.keepalive_outstanding());
  EXPECT_EQ(p.keepalive_due(), t0 + 2h + 20s);
  EXPECT_EQ(p.on_timer(t0 + 2h + 20s - 1ms), Action::kNone);
  EXPECT_EQ(p.on_timer(t0 + 2h + 20s), Action::kClose);
}

TEST(PingPolicyKeepalive, AFrameEveryMinuteForTwoHoursSendsNoPing) {
  ManualClock clock;
  PingPolicy p;
  const TimePoint t0 = clock.now();
  p.start(t0);
  std::vector<Fired> fired;
  for (int minute = 1; minute <= 120; ++minute) {
    for (const Fired& f : run_timer(p, clock, t0 + minute * 1min)) fired.push_back(f);
    p.on_frame_read(clock.now());
  }
  EXPECT_TRUE(fired.empty());
  // The client falls silent after its frame at 2 h: the ping comes two hours after that frame.
  const TimePoint last = t0 + 2h;
  EXPECT_EQ(run_timer(p, clock, last + 5h),
            (std::vector<Fired>{{Action::kSendPing, last + 2h}, {Action::kClose, last + 2h + 20s}}));
}

TEST(PingPolicyKeepalive, AnyFrameBeforeTheTimeOutAnswersThePing) {
  const struct {
    const char* name;
    Duration read_after_ping;  // when the client's frame arrives, after the keepalive PING
    bool closed;
  } rows[] = {
      {"at once", 0ms, false},
      {"1 ms before the time-out", 20s - 1ms, false},
      // A frame read as the time-out fires is still in time: the read comes first.
      {"as the time-out fires", 20s, false},
      {"1 ms after the time-out", 20s + 1ms, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    PingPolicy p;
    const TimePoint t0 = clock.now();
    p.start(t0);
    ASSERT_EQ(p.on_timer(t0 + 2h), Action::kSendPing);
    const TimePoint read_at = t0 + 2h + row.read_after_ping;
    if (read_at <= p.keepalive_due()) p.on_frame_read(read_at);
    const Action at_timeout = p.on_timer(t0 + 2h + 20s);
    if (row.closed) {
      EXPECT_EQ(at_timeout, Action::kClose);
      continue;
    }
    EXPECT_EQ(at_timeout, Action::kNone);
    EXPECT_FALSE(p.keepalive_outstanding());
    // The next ping is due two hours after the answering frame, and the cycle starts over.
    EXPECT_EQ(p.keepalive_due(), read_at + 2h);
    EXPECT_EQ(p.on_timer(read_at + 2h - 1ms), Action::kNone);
    EXPECT_EQ(p.on_timer(read_at + 2h), Action::kSendPing);
    EXPECT_EQ(p.on_timer(read_at + 2h + 20s), Action::kClose);
  }
}

TEST(PingPolicyKeepalive, ReadsBeforeStartDoNotCount) {
  // The timer runs from the start of serving: the set-up's frames are not activity after it.
  PingPolicy p;
  const TimePoint t0 = ManualClock().now();
  p.on_frame_read(t0 - 1ms);
  p.start(t0);
  EXPECT_EQ(p.on_timer(t0 + 2h), Action::kSendPing);
}

// ---------------------------------------------------------------------------------------------
// Ping strikes

// The verdicts for pings `gap` apart (the first at t0) on a connection with or without calls.
std::vector<Verdict> pings(bool streams_active, Duration gap, int n) {
  PingPolicy p;
  TimePoint t = ManualClock().now();
  std::vector<Verdict> out;
  for (int i = 0; i < n; ++i, t += gap) out.push_back(p.on_ping(t, streams_active));
  return out;
}

TEST(PingPolicyStrikes, IntervalsAtTheirEdges) {
  constexpr Verdict A = Verdict::kAllowed, S = Verdict::kStrike, G = Verdict::kTooManyPings;
  const struct {
    const char* name;
    bool streams_active;
    Duration gap;
    std::vector<Verdict> want;
  } rows[] = {
      {"calls, 5 min apart", true, 5min, {A, A, A, A, A}},
      {"calls, 1 ms under 5 min", true, 5min - 1ms, {A, S, S, G, G}},
      {"calls, 1 ns under 5 min", true, 5min - 1ns, {A, S, S, G, G}},
      {"calls, all at once", true, 0ms, {A, S, S, G, G}},
      {"no call, 2 h apart", false, 2h, {A, A, A, A, A}},
      {"no call, 1 ms under 2 h", false, 2h - 1ms, {A, S, S, G, G}},
      {"no call, 5 min apart", false, 5min, {A, S, S, G, G}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pings(row.streams_active, row.gap, 5), row.want);
  }
}

TEST(PingPolicyStrikes, TheThirdStrikeIsTooMany) {
  PingPolicy p;
  const TimePoint t0 = ManualClock().now();
  EXPECT_EQ(p.on_ping(t0, true), Verdict::kAllowed);  // the first never strikes
  EXPECT_EQ(p.strikes(), 0);
  EXPECT_EQ(p.on_ping(t0 + 1min, true), Verdict::kStrike);
  EXPECT_EQ(p.on_ping(t0 + 2min, true), Verdict::kStrike);
  EXPECT_EQ(p.strikes(), PingPolicy::kMaxPingStrikes);
  EXPECT_EQ(p.on_ping(t0 + 3min, true), Verdict::kTooManyPings);
  EXPECT_EQ(p.strikes(), PingPolicy::kMaxPingStrikes + 1);
}

TEST(PingPolicyStrikes, AllowedPingsDoNotClearStrikesButOutputDoes) {
  PingPolicy p;
  TimePoint t = ManualClock().now();
  EXPECT_EQ(p.on_ping(t, true), Verdict::kAllowed);
  EXPECT_EQ(p.on_ping(t += 1min, true), Verdict::kStrike);
  EXPECT_EQ(p.on_ping(t += 1min, true), Verdict::kStrike);
  // A ping far enough apart is no strike, yet the strikes stay: the next close one is the third.
  EXPECT_EQ(p.on_ping(t += 5min, true), Verdict::kAllowed);
  EXPECT_EQ(p.strikes(), 2);
  EXPECT_EQ(p.on_ping(t += 1min, true), Verdict::kTooManyPings);

  // Server output: the next ping is allowed however close, and the count starts over.
  p.on_output_written();
  EXPECT_EQ(p.on_ping(t += 1ms, true), Verdict::kAllowed);
  EXPECT_EQ(p.strikes(), 0);
  // The reset is used up by that one ping, and the interval runs from it.
  EXPECT_EQ(p.on_ping(t += 1ms, true), Verdict::kStrike);
  p.on_output_written();
  p.on_output_written();  // several writes still excuse one ping
  EXPECT_EQ(p.on_ping(t += 1ms, false), Verdict::kAllowed);
  EXPECT_EQ(p.on_ping(t += 1ms, false), Verdict::kStrike);
  EXPECT_EQ(p.on_ping(t += 1ms, false), Verdict::kStrike);
  EXPECT_EQ(p.on_ping(t += 1ms, false), Verdict::kTooManyPings);
}

TEST(PingPolicyStrikes, AnExcusedPingStillStartsTheInterval) {
  // Output excuses the first ping, which still starts the interval: the next one close by strikes.
  PingPolicy p;
  const TimePoint t0 = ManualClock().now();
  p.on_output_written();
  EXPECT_EQ(p.on_ping(t0, true), Verdict::kAllowed);
  EXPECT_EQ(p.on_ping(t0 + 5min - 1ms, true), Verdict::kStrike);
  EXPECT_EQ(p.on_ping(t0 + 10min - 1ms, true), Verdict::kAllowed);
}

TEST(PingPolicyStrikes, StrikingPingsAreStillActivityForTheKeepalive) {
  // A client PING is a frame read like any other: striking ones postpone the keepalive too.
  PingPolicy p;
  const TimePoint t0 = ManualClock().now();
  p.start(t0);
  for (int i = 0; i < 3; ++i) {
    const TimePoint t = t0 + (i + 1) * 1min;
    p.on_frame_read(t);
    p.on_ping(t, false);
  }
  EXPECT_EQ(p.on_timer(t0 + 2h), Action::kNone);
  EXPECT_EQ(p.keepalive_due(), t0 + 3min + 2h);
}

}  // namespace
