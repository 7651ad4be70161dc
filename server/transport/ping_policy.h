#pragma once
// The connection's ping rules as a state machine of its own: how often a client may ping before
// its pings count as strikes, and the keepalive that pings a silent client and gives up on it.
// It is fed what happened (a PING read, any frame read, server output written, the timer) with
// the injected clock's time and answers with a decision; the transport writes the frames and
// the log lines that follow from it.
#include <cstdint>

#include "lib/base/clock.h"

namespace rpc {

class PingPolicy {
 public:
  // A keepalive PING goes out after this long without a frame from the client...
  static constexpr Duration kKeepaliveInterval = std::chrono::hours(2);
  // ...and the connection is closed when nothing has been read this long after it.
  static constexpr Duration kKeepaliveTimeout = std::chrono::seconds(20);
  // Client pings closer together than this strike: kPingMinInterval while calls are active,
  // kPingIntervalWithoutCalls while none is.
  static constexpr Duration kPingMinInterval = std::chrono::minutes(5);
  static constexpr Duration kPingIntervalWithoutCalls = std::chrono::hours(2);
  // Strikes beyond this end the connection.
  static constexpr int kMaxPingStrikes = 2;

  enum class PingVerdict : uint8_t {
    kAllowed,       // no strike (the first ping, a ping far enough apart, or one after output)
    kStrike,        // a strike, still within the allowance
    kTooManyPings,  // a strike past the allowance: GOAWAY ENHANCE_YOUR_CALM "too_many_pings"
  };
  enum class KeepaliveAction : uint8_t {
    kNone,      // nothing to send (not due yet, or the client was heard from: the timer moved)
    kSendPing,  // send the keepalive PING (8 zero bytes); the timer now waits kKeepaliveTimeout
    kClose,     // the keepalive PING went unanswered: close the connection without GOAWAY
  };

  // ---- Ping strikes ----
  // A PING without ACK arrived at `now`, with or without active streams.
  PingVerdict on_ping(TimePoint now, bool streams_active);
  // A header block or a DATA frame was written: the next ping is allowed and clears the strikes.
  void on_output_written() { strike_reset_ = true; }
  uint8_t strikes() const { return strikes_; }

  // ---- Keepalive ----
  // The connection begins serving at `now`: the keepalive timer starts.
  void start(TimePoint now) {
    seen_ = now;
    due_ = now + kKeepaliveInterval;
  }
  // A frame from the client was read at `now` (any frame answers the keepalive PING).
  void on_frame_read(TimePoint now) { last_read_ = now; }
  // When on_timer() next has something to decide.
  TimePoint keepalive_due() const { return due_; }
  // The timer fired at `now`.
  KeepaliveAction on_timer(TimePoint now);
  bool keepalive_outstanding() const { return outstanding_; }

 private:
  TimePoint last_read_{};
  TimePoint seen_{};  // the last read time the keepalive has taken into account
  TimePoint due_{};
  TimePoint last_ping_{};  // of the client's last PING, when pinged_
  uint8_t strikes_ = 0;
  bool pinged_ = false;  // a first PING was seen: the first never strikes
  bool strike_reset_ = false;
  bool outstanding_ = false;  // the keepalive PING was sent and nothing has been read since
};

}  // namespace rpc
