#pragma once
// Receive-side flow control (RFC 7540 section 6.9): when to send WINDOW_UPDATE for the connection
// and for each stream, the bandwidth-delay estimator that raises the windows, and the per-stream
// write quota. Everything but the write quota is a plain value owned by one thread (the
// connection's reader and its call receives run together); counts are unsigned 32-bit and wrap
// as such.
#include <array>
#include <atomic>
#include <cstdint>

#include "lib/http2/frame.h"
#include "lib/base/clock.h"

namespace rpc::flow {

// The window every connection and stream starts with (RFC 7540 section 6.9.2).
inline constexpr uint32_t kInitialWindow = 65535;
// The estimator never raises a window above this: 16 MiB covers a fast long-haul link.
inline constexpr uint32_t kMaxWindow = 16777216;
// What a call may queue ahead of the writer before it has to wait.
inline constexpr int32_t kInitialWriteQuota = 65536;

// The connection's receive accounting. The connection window is not enforced: the count only
// decides when stream 0 gets a WINDOW_UPDATE.
class ConnectionReceive {
 public:
  // Adds a DATA frame's length (padding included). Returns the stream-0 WINDOW_UPDATE increment
  // to send now (the whole unacknowledged count, once it reaches limit/4), or 0.
  uint32_t on_data(uint32_t frame_length);
  // Returns and clears the unacknowledged count (sent just before an estimator ping).
  uint32_t take_unacknowledged();
  // Sets the limit to n and returns n minus the old limit: the increment to announce.
  uint32_t raise_limit(uint32_t n);

  uint32_t limit() const { return limit_; }
  uint32_t unacknowledged() const { return unacknowledged_; }

 private:
  uint32_t limit_ = kInitialWindow;
  uint32_t unacknowledged_ = 0;
};

// One stream's receive accounting.
class StreamReceive {
 public:
  explicit StreamReceive(uint32_t limit = kInitialWindow) : limit_(limit) {}

  // Adds a non-empty frame's length to the pending data. False on an overrun: the pending data and
  // pending update together exceed the limit plus the read-ahead credit (the caller resets the
  // stream with FLOW_CONTROL_ERROR). An empty frame changes nothing and is never an overrun.
  bool on_data(uint32_t frame_length);
  // Credits n bytes taken by a read (or a frame's padding). The read-ahead credit absorbs what it
  // can; the rest waits in the pending update until it reaches limit/4. Returns the stream's
  // WINDOW_UPDATE increment to send now, or 0. Nothing happens while no data is pending.
  uint32_t on_read(uint32_t n);
  // Before a read of n bytes: when the client cannot send n bytes within its current window, grants
  // read-ahead credit for all n (at most what keeps the window within h2::kMaxWindowSize). Returns the
  // increment to send now, or 0.
  uint32_t before_read(uint32_t n);
  // The estimator's new limit; no WINDOW_UPDATE is due for it.
  void set_limit(uint32_t n) { limit_ = n; }

  uint32_t limit() const { return limit_; }
  uint32_t pending_data() const { return pending_data_; }
  uint32_t pending_update() const { return pending_update_; }
  uint32_t read_ahead() const { return read_ahead_; }

 private:
  uint32_t limit_;
  uint32_t pending_data_ = 0;    // received, not yet read
  uint32_t pending_update_ = 0;  // read, not yet acknowledged
  uint32_t read_ahead_ = 0;      // granted beyond the limit for a large read
};

// The bandwidth-delay estimator: one sample per ping round trip; when a sample shows the link can
// carry more than the window, the windows double (up to kMaxWindow). Time is passed in.
class BdpEstimator {
 public:
  // The payload that marks a PING (and its ACK) as the estimator's own.
  static constexpr std::array<uint8_t, 8> kPingPayload{0x02, 0x04, 0x10, 0x10, 0x09, 0x0E, 0x07, 0x07};

  // Counts a received DATA frame's length. True when an estimator ping should be queued now.
  bool offer(uint32_t frame_length);
  // The writer wrote the estimator ping at t.
  void on_ping_written(TimePoint t);
  // An ACK carrying kPingPayload arrived at `now`. Returns the new window n when the estimate grew
  // (the caller sets every stream's limit and the initial stream window to n, raises the
  // connection limit, and queues its WINDOW_UPDATE and SETTINGS_INITIAL_WINDOW_SIZE = n), else 0.
  // An ACK with no estimator ping written and outstanding is ignored.
  uint32_t on_ping_ack(TimePoint now);

  uint32_t estimate() const { return estimate_; }
  // The smoothed round-trip time, in seconds.
  double rtt() const { return rtt_; }
  uint32_t sample() const { return sample_; }
  bool ping_outstanding() const { return outstanding_; }

 private:
  uint32_t estimate_ = kInitialWindow;
  uint32_t sample_ = 0;
  bool outstanding_ = false;
  bool written_ = false;
  TimePoint written_at_{};
  uint64_t sample_count_ = 0;
  double rtt_ = 0;
  double max_bandwidth_ = 0;  // bytes per second
};

// What one received DATA frame asks of the connection (steps before the stream is looked up):
// a stream-0 WINDOW_UPDATE first (0: none), then the estimator ping.
struct ConnectionDataActions {
  uint32_t window_update;
  bool ping;
};
// Offers the frame to the estimator and the connection accounting, in that order.
ConnectionDataActions receive_connection_data(ConnectionReceive& conn, BdpEstimator& bdp, uint32_t frame_length);

// What one received DATA frame on an active stream asks of it.
struct StreamDataActions {
  bool overrun;            // reset the stream with FLOW_CONTROL_ERROR; nothing else applies
  uint32_t window_update;  // the stream's WINDOW_UPDATE for the padding credit, or 0
};
// Counts a frame of frame_length bytes carrying data_length bytes of data (the rest padding).
StreamDataActions receive_stream_data(StreamReceive& stream, uint32_t frame_length, uint32_t data_length);

// The connection's send window: what the client lets the server send on all streams together
// (RFC 7540 section 6.9.1). Its WINDOW_UPDATEs add up to at most h2::kMaxWindowSize: beyond that
// they are clamped, not refused, since a client that overflows its own window only limits itself.
class SendWindow {
 public:
  uint32_t size() const { return size_; }
  // Adds a WINDOW_UPDATE increment, clamped at h2::kMaxWindowSize.
  void grow(uint32_t increment) {
    const uint64_t grown = uint64_t{size_} + increment;
    size_ = grown < h2::kMaxWindowSize ? static_cast<uint32_t>(grown) : h2::kMaxWindowSize;
  }
  // Takes n <= size() bytes of DATA.
  void take(uint32_t n) { size_ -= n; }

 private:
  uint32_t size_ = kInitialWindow;
};

// A stream's write quota: the call takes from it before queueing a message, the writer gives back
// as DATA goes out. The two sides run on different threads, hence the atomic.
class WriteQuota {
 public:
  explicit WriteQuota(int32_t initial = kInitialWriteQuota) : value_(initial) {}

  // Succeeds while the quota is above 0, subtracting n (it may go negative). False when it is 0
  // or below (the caller waits for a give_back) or n is negative.
  bool try_take(int32_t n);
  // Adds n. True when this lifted the quota from 0 or below to above 0: the caller wakes the
  // waiting sender.
  bool give_back(int32_t n);

  int32_t value() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> value_;
};

}  // namespace rpc::flow
