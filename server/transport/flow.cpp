#include "server/transport/flow.h"

#include <algorithm>

namespace rpc::flow {
namespace {

// The estimator grows the window only when a sample fills at least this share of it.
constexpr double kGrowShare = 0.66;
// A sample holds at most 1.5 round trips' worth of data on a saturated link.
constexpr double kSampleRoundTrips = 1.5;
// Until this many samples the round-trip time is a plain mean; afterwards a moving average.
constexpr uint64_t kMeanSamples = 10;
constexpr double kRecentWeight = 0.9;

}  // namespace

uint32_t ConnectionReceive::on_data(uint32_t frame_length) {
  unacknowledged_ += frame_length;
  if (unacknowledged_ < limit_ / 4) return 0;
  return take_unacknowledged();
}

uint32_t ConnectionReceive::take_unacknowledged() {
  const uint32_t n = unacknowledged_;
  unacknowledged_ = 0;
  return n;
}

uint32_t ConnectionReceive::raise_limit(uint32_t n) {
  const uint32_t increment = n - limit_;
  limit_ = n;
  return increment;
}

bool StreamReceive::on_data(uint32_t frame_length) {
  if (frame_length == 0) return true;
  pending_data_ += frame_length;
  // limit + read-ahead stays within h2::kMaxWindowSize (before_read caps it), so it cannot wrap.
  return pending_data_ + pending_update_ <= limit_ + read_ahead_;
}

uint32_t StreamReceive::on_read(uint32_t n) {
  if (pending_data_ == 0) return 0;
  pending_data_ -= n;
  const uint32_t absorbed = std::min(n, read_ahead_);
  read_ahead_ -= absorbed;
  pending_update_ += n - absorbed;
  if (pending_update_ < limit_ / 4) return 0;
  const uint32_t increment = pending_update_;
  pending_update_ = 0;
  return increment;
}

uint32_t StreamReceive::before_read(uint32_t n) {
  n = std::min(n, h2::kMaxWindowSize);
  // What the client may still send without an update, and what it still has to send for this
  // read; either can be negative.
  const auto client_room = static_cast<int32_t>(limit_ - pending_data_ - pending_update_);
  const auto still_to_come = static_cast<int32_t>(n - pending_data_);
  if (still_to_come <= client_room) return 0;
  // The client's window must stay within h2::kMaxWindowSize (RFC 7540 section 6.9.1).
  if (uint64_t{limit_} + n > h2::kMaxWindowSize) {
    read_ahead_ = limit_ < h2::kMaxWindowSize ? h2::kMaxWindowSize - limit_ : 0;
  } else {
    read_ahead_ = n;
  }
  return read_ahead_;
}

bool BdpEstimator::offer(uint32_t frame_length) {
  if (estimate_ >= kMaxWindow) return false;
  if (outstanding_) {
    sample_ += frame_length;
    return false;
  }
  outstanding_ = true;
  written_ = false;
  sample_ = frame_length;
  ++sample_count_;
  return true;
}

void BdpEstimator::on_ping_written(TimePoint t) {
  written_at_ = t;
  written_ = true;
}

uint32_t BdpEstimator::on_ping_ack(TimePoint now) {
  // A client can send an ACK with our payload unasked; without a ping of ours on the wire there
  // is no round trip to measure.
  if (!outstanding_ || !written_) return 0;
  const double round_trip = std::chrono::duration<double>(now - written_at_).count();
  if (sample_count_ < kMeanSamples) {
    rtt_ += (round_trip - rtt_) / static_cast<double>(sample_count_);
  } else {
    rtt_ += kRecentWeight * (round_trip - rtt_);
  }
  outstanding_ = false;
  written_ = false;
  const double sample = static_cast<double>(sample_);
  const double bandwidth = sample / (kSampleRoundTrips * rtt_);
  max_bandwidth_ = std::max(max_bandwidth_, bandwidth);
  if (sample >= kGrowShare * static_cast<double>(estimate_) && bandwidth == max_bandwidth_ &&
      estimate_ < kMaxWindow) {
    estimate_ = static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{sample_}, kMaxWindow));
    return estimate_;
  }
  return 0;
}

ConnectionDataActions receive_connection_data(ConnectionReceive& conn, BdpEstimator& bdp, uint32_t frame_length) {
  ConnectionDataActions actions{0, bdp.offer(frame_length)};
  actions.window_update = conn.on_data(frame_length);
  // The ping measures a round trip; the client must not be waiting on our update meanwhile.
  if (actions.ping && actions.window_update == 0) actions.window_update = conn.take_unacknowledged();
  return actions;
}

StreamDataActions receive_stream_data(StreamReceive& stream, uint32_t frame_length, uint32_t data_length) {
  if (!stream.on_data(frame_length)) return {true, 0};
  if (frame_length > data_length) return {false, stream.on_read(frame_length - data_length)};
  return {false, 0};
}

bool WriteQuota::try_take(int32_t n) {
  if (n < 0) return false;
  int32_t current = value_.load(std::memory_order_acquire);
  // current > 0 and n >= 0, so current - n cannot overflow.
  while (current > 0) {
    if (value_.compare_exchange_weak(current, current - n, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
  return false;
}

bool WriteQuota::give_back(int32_t n) {
  const int32_t before = value_.fetch_add(n, std::memory_order_acq_rel);
  return before <= 0 && int64_t{before} + n > 0;
}

}  // namespace rpc::flow
