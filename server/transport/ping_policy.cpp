#include "server/transport/ping_policy.h"

namespace rpc {

PingPolicy::PingVerdict PingPolicy::on_ping(TimePoint now, bool streams_active) {
  PingVerdict verdict = PingVerdict::kAllowed;
  if (strike_reset_) {
    // The server wrote something since the last ping: this one is an answer to it, not noise.
    strike_reset_ = false;
    strikes_ = 0;
  } else if (pinged_) {
    const Duration interval = streams_active ? kPingMinInterval : kPingIntervalWithoutCalls;
    if (last_ping_ + interval > now) {
      ++strikes_;
      verdict = strikes_ > kMaxPingStrikes ? PingVerdict::kTooManyPings : PingVerdict::kStrike;
    }
  }
  // Whatever the outcome, the next interval is measured from this ping.
  last_ping_ = now;
  pinged_ = true;
  return verdict;
}

PingPolicy::KeepaliveAction PingPolicy::on_timer(TimePoint now) {
  if (now < due_) return KeepaliveAction::kNone;
  if (last_read_ > seen_) {
    // The client was heard from since the timer was armed: count the interval from then.
    seen_ = last_read_;
    outstanding_ = false;
    due_ = last_read_ + kKeepaliveInterval;
    return KeepaliveAction::kNone;
  }
  if (!outstanding_) {
    outstanding_ = true;
    due_ = now + kKeepaliveTimeout;
    return KeepaliveAction::kSendPing;
  }
  return KeepaliveAction::kClose;
}

}  // namespace rpc
