#include "server/transport/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/transport/support/transport_harness.h"

namespace {

using rpc::TimePoint;
using rpc::flow::BdpEstimator;
using rpc::flow::ConnectionReceive;
using rpc::flow::SendWindow;
using rpc::flow::StreamReceive;
using rpc::flow::WriteQuota;
using namespace std::chrono_literals;

constexpr TimePoint kStart{std::chrono::hours(1000)};

// ---- Connection window ----

TEST(ConnectionFlow, FirstDataIsAcknowledgedBeforeTheEstimatorPing) {
  ConnectionReceive conn;
  BdpEstimator bdp;
  const auto first = rpc::flow::receive_connection_data(conn, bdp, 25);
  EXPECT_EQ(first.window_update, 25u);
  EXPECT_TRUE(first.ping);
  EXPECT_EQ(conn.unacknowledged(), 0u);
  // While the ping is out, later frames only add to the sample and the count.
  const auto second = rpc::flow::receive_connection_data(conn, bdp, 100);
  EXPECT_EQ(second.window_update, 0u);
  EXPECT_FALSE(second.ping);
  EXPECT_EQ(conn.unacknowledged(), 100u);
  EXPECT_EQ(bdp.sample(), 125u);
}

TEST(ConnectionFlow, EmptyDataOnAFreshConnectionAsksOnlyForThePing) {
  ConnectionReceive conn;
  BdpEstimator bdp;
  const auto actions = rpc::flow::receive_connection_data(conn, bdp, 0);
  EXPECT_EQ(actions.window_update, 0u);
  EXPECT_TRUE(actions.ping);
}

TEST(ConnectionFlow, QuarterWindowUpdates) {
  const struct {
    const char* name;
    uint32_t limit;
    std::vector<uint32_t> frames;
    std::vector<uint32_t> updates;  // per frame
  } rows[] = {
      {"16383 in one frame", 65535, {16383}, {16383}},
      {"one short of a quarter", 65535, {16382}, {0}},
      {"quarter reached over frames", 65535, {10000, 6382, 1}, {0, 0, 16383}},
      {"overshoot sends the whole count", 65535, {16000, 16384, 5}, {0, 32384, 0}},
      {"empty frames add nothing", 65535, {0, 16383, 0}, {0, 16383, 0}},
      {"raised limit", 1u << 20, {262143, 1}, {0, 262144}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionReceive conn;
    if (row.limit != conn.limit()) conn.raise_limit(row.limit);
    for (size_t i = 0; i < row.frames.size(); ++i) EXPECT_EQ(conn.on_data(row.frames[i]), row.updates[i]) << i;
  }
}

TEST(ConnectionFlow, TakeAndRaise) {
  ConnectionReceive conn;
  EXPECT_EQ(conn.on_data(700), 0u);
  EXPECT_EQ(conn.take_unacknowledged(), 700u);
  EXPECT_EQ(conn.take_unacknowledged(), 0u);
  EXPECT_EQ(conn.raise_limit(100000), 100000u - 65535u);
  EXPECT_EQ(conn.limit(), 100000u);
  EXPECT_EQ(conn.raise_limit(rpc::flow::kMaxWindow), rpc::flow::kMaxWindow - 100000u);
  // The window is not enforced: far more than the limit is only counted.
  ConnectionReceive flood;
  uint32_t acknowledged = 0;
  for (int i = 0; i < 1000; ++i) acknowledged += flood.on_data(16384);
  EXPECT_EQ(acknowledged + flood.unacknowledged(), 1000u * 16384u);
}

// ---- Connection send window ----

TEST(SendWindow, GrowsByIncrementsUpToTheLargestWindowAndNoFurther) {
  constexpr uint32_t kLargest = 2147483647;  // 2^31-1, RFC 7540 section 6.9.1
  const struct {
    uint32_t before;
    uint32_t increment;
    uint32_t after;
  } rows[] = {
      {65535, 1, 65536},
      {65535, kLargest - 65535 - 1, kLargest - 1},  // just below
      {65535, kLargest - 65535, kLargest},          // exactly at
      {65535, kLargest - 65535 + 1, kLargest},      // just above: clamped
      {kLargest, 1, kLargest},
      {kLargest, kLargest, kLargest},  // the largest increment on the largest window
      {0, kLargest, kLargest},
      {0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.before << " + " << row.increment);
    SendWindow w;
    ASSERT_EQ(w.size(), 65535u) << "every connection starts with the RFC's initial window";
    w.take(65535);
    w.grow(row.before);
    ASSERT_EQ(w.size(), row.before);
    w.grow(row.increment);
    EXPECT_EQ(w.size(), row.after);
  }
}

TEST(SendWindow, DataTakesFromItDownToZero) {
  SendWindow w;
  w.take(65000);
  EXPECT_EQ(w.size(), 535u);
  w.take(535);
  EXPECT_EQ(w.size(), 0u);
  w.grow(10);
  EXPECT_EQ(w.size(), 10u);
}

// ---- Stream window ----

// A stream with the given state: pending data and pending update reached through received frames
// and reads, as the reader loop and the call would.
StreamReceive stream_with(uint32_t limit, uint32_t pending_data, uint32_t pending_update) {
  StreamReceive s(limit);
  s.on_data(pending_data + pending_update);
  if (pending_update) s.on_read(pending_update);
  EXPECT_EQ(s.pending_data(), pending_data);
  EXPECT_EQ(s.pending_update(), pending_update);
  return s;
}

TEST(StreamFlow, QuarterWindowUpdateOnRead) {
  StreamReceive s;
  ASSERT_TRUE(s.on_data(20000));
  EXPECT_EQ(s.on_read(16382), 0u);
  EXPECT_EQ(s.pending_update(), 16382u);
  EXPECT_EQ(s.on_read(1), 16383u);
  EXPECT_EQ(s.pending_update(), 0u);
  EXPECT_EQ(s.pending_data(), 20000u - 16383u);
  EXPECT_EQ(s.on_read(3617), 0u);
  EXPECT_EQ(s.pending_data(), 0u);
  // With nothing pending a read credits nothing at all.
  EXPECT_EQ(s.on_read(50000), 0u);
  EXPECT_EQ(s.pending_data(), 0u);
  EXPECT_EQ(s.pending_update(), 3617u);
}

TEST(StreamFlow, Overrun) {
  const struct {
    const char* name;
    uint32_t pending_data, pending_update, frame;
    bool ok;
  } rows[] = {
      {"fills the window exactly", 0, 0, 65535, true},
      {"one byte over", 0, 0, 65536, false},
      {"one byte over after a full window", 65535, 0, 1, false},
      {"read but unacknowledged bytes still count", 10000, 10000, 45535, true},
      {"and one more is too many", 10000, 10000, 45536, false},
      {"empty frame on a full window", 65535, 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamReceive s = stream_with(65535, row.pending_data, row.pending_update);
    EXPECT_EQ(s.on_data(row.frame), row.ok);
  }
}

TEST(StreamFlow, ReadAheadCredit) {
  const struct {
    const char* name;
    uint32_t limit, pending_data, pending_update, n;
    uint32_t increment;
  } rows[] = {
      {"fits the window", 65535, 0, 0, 65535, 0},
      {"small read", 65535, 0, 0, 5, 0},
      {"one byte more than the window", 65535, 0, 0, 65536, 65536},
      {"used-up window, 100000-byte message", 65535, 65535, 0, 100000, 100000},
      {"already received more than asked", 65535, 60000, 0, 100, 0},
      {"unacknowledged reads shrink the client's room", 65535, 49535, 16000, 49536, 49536},
      {"and without them it fits", 65535, 49535, 0, 49536, 0},
      {"client beyond the limit (negative room)", 65535, 65535, 0, 65536, 65536},
      {"largest read that fits under 2^31-1", 65535, 0, 0, 2147418112, 2147418112},
      {"one more hits the ceiling", 65535, 0, 0, 2147418113, 2147418112},
      {"capped at 2^31-1 first", 65535, 0, 0, 0xFFFFFFFF, 2147418112},
      {"ceiling with a raised limit", 16777216, 0, 0, 2147483647, 2147483647 - 16777216},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamReceive s = stream_with(row.limit, row.pending_data, row.pending_update);
    EXPECT_EQ(s.before_read(row.n), row.increment);
    EXPECT_EQ(s.read_ahead(), row.increment);
  }
}

// The call reads the 5-byte prefix, then asks for a 100000-byte body on a window the client has
// already used up: one update for the whole body, and the client may then send all of it.
TEST(StreamFlow, LargeMessageThroughReadAhead) {
  StreamReceive s;
  for (uint32_t frame : {16384u, 16384u, 16384u, 16383u}) ASSERT_TRUE(s.on_data(frame));
  EXPECT_EQ(s.before_read(5), 0u);
  EXPECT_EQ(s.on_read(5), 0u);
  EXPECT_EQ(s.before_read(100000), 100000u);
  // The rest of the message arrives: 100005 bytes in all, beyond the plain window.
  EXPECT_TRUE(s.on_data(16384));
  EXPECT_TRUE(s.on_data(100005 - 65535 - 16384));
  EXPECT_EQ(s.pending_data(), 100000u);
  // One byte more than the credit allows is an overrun.
  StreamReceive over = s;
  EXPECT_FALSE(over.on_data(65535 - 5 + 1));
  // Reads use up the read-ahead credit before they count towards the next update.
  EXPECT_EQ(s.on_read(60000), 0u);
  EXPECT_EQ(s.read_ahead(), 40000u);
  EXPECT_EQ(s.pending_update(), 5u);
  EXPECT_EQ(s.on_read(40000), 0u);
  EXPECT_EQ(s.read_ahead(), 0u);
  EXPECT_EQ(s.pending_update(), 5u);
  EXPECT_EQ(s.pending_data(), 0u);
}

TEST(StreamFlow, ReadAbsorbedPartlyByTheCredit) {
  StreamReceive s = stream_with(65535, 65535, 0);
  ASSERT_EQ(s.before_read(70000), 70000u);
  ASSERT_TRUE(s.on_data(4465));
  EXPECT_EQ(s.on_read(50000), 0u);  // all absorbed
  EXPECT_EQ(s.read_ahead(), 20000u);
  EXPECT_EQ(s.on_read(20000 + 16383), 16383u);  // the credit runs out; the rest reaches a quarter
  EXPECT_EQ(s.read_ahead(), 0u);
  EXPECT_EQ(s.pending_update(), 0u);
}

TEST(StreamFlow, PaddingIsCreditedAtOnce) {
  const struct {
    const char* name;
    uint32_t frame, data;
    bool overrun;
    uint32_t update, pending_data, pending_update;
  } rows[] = {
      {"unpadded", 1000, 1000, false, 0, 1000, 0},
      {"padded, data kept pending", 1000, 500, false, 0, 500, 500},
      {"only padding", 256, 0, false, 0, 0, 256},
      {"padding reaches a quarter", 16384, 0, false, 16384, 0, 0},
      {"padding alongside data reaches a quarter", 20000, 3000, false, 17000, 3000, 0},
      {"padded overrun", 65536, 10, true, 0, 65536, 0},
      {"empty frame", 0, 0, false, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamReceive s;
    const auto actions = rpc::flow::receive_stream_data(s, row.frame, row.data);
    EXPECT_EQ(actions.overrun, row.overrun);
    EXPECT_EQ(actions.window_update, row.update);
    EXPECT_EQ(s.pending_data(), row.pending_data);
    EXPECT_EQ(s.pending_update(), row.pending_update);
  }
}

TEST(StreamFlow, RaisedLimitMovesTheQuarter) {
  StreamReceive s;
  s.set_limit(1u << 20);
  ASSERT_TRUE(s.on_data(300000));  // over the old window, within the new one
  EXPECT_EQ(s.on_read(262143), 0u);
  EXPECT_EQ(s.on_read(1), 262144u);
}

// ---- Bandwidth-delay estimator ----

// One sample: offer `bytes` (first frame asks for the ping), write the ping at t, ACK after rtt.
uint32_t round_trip(BdpEstimator& bdp, uint32_t bytes, TimePoint t, std::chrono::nanoseconds rtt) {
  EXPECT_TRUE(bdp.offer(bytes));
  bdp.on_ping_written(t);
  return bdp.on_ping_ack(t + rtt);
}

TEST(Estimator, GrowsTheWindowAfterAFullSample) {
  BdpEstimator bdp;
  ConnectionReceive conn;
  ASSERT_TRUE(bdp.offer(16384));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(bdp.offer(16384));  // 49152 bytes during the round trip
  bdp.on_ping_written(kStart);
  const uint32_t n = bdp.on_ping_ack(kStart + 100ms);
  EXPECT_EQ(n, 98304u);
  EXPECT_EQ(bdp.estimate(), 98304u);
  EXPECT_DOUBLE_EQ(bdp.rtt(), 0.1);
  EXPECT_FALSE(bdp.ping_outstanding());
  // The caller raises the connection window by the difference.
  EXPECT_EQ(conn.raise_limit(n), 98304u - 65535u);
}

TEST(Estimator, TwoThirdsRule) {
  // 0.66 x 65535 = 43253.1: a sample must reach it.
  const struct {
    uint32_t sample;
    uint32_t grown;
  } rows[] = {{43253, 0}, {43254, 86508}, {65535, 131070}, {0, 0}, {25, 0}};
  for (const auto& row : rows) {
    BdpEstimator bdp;
    EXPECT_EQ(round_trip(bdp, row.sample, kStart, 50ms), row.grown) << row.sample;
    EXPECT_EQ(bdp.estimate(), row.grown ? row.grown : 65535u);
  }
}

TEST(Estimator, GrowsOnlyAtTheHighestBandwidth) {
  BdpEstimator bdp;
  // A small sample over a short round trip sets a high bandwidth mark, without growth.
  EXPECT_EQ(round_trip(bdp, 40000, kStart, 10ms), 0u);
  // A larger sample but a slower link: below the mark, so no growth although it fills 2/3.
  EXPECT_EQ(round_trip(bdp, 50000, kStart + 1s, 100ms), 0u);
  EXPECT_DOUBLE_EQ(bdp.rtt(), 0.01 + (0.1 - 0.01) / 2);
  // A sample that beats the mark grows the window: rtt is now (0.01 + 0.1 + 0.001) / 3.
  EXPECT_EQ(round_trip(bdp, 200000, kStart + 2s, 1ms), 400000u);
  EXPECT_DOUBLE_EQ(bdp.rtt(), 0.037);
}

TEST(Estimator, RoundTripAveraging) {
  BdpEstimator bdp;
  double want = 0;
  for (int k = 1; k <= 14; ++k) {
    const auto rtt = std::chrono::milliseconds(10 * k);
    round_trip(bdp, 1, kStart + std::chrono::seconds(k), rtt);
    const double x = 0.01 * k;
    // A plain mean over the first nine samples, then a moving average that weighs the latest 0.9.
    if (k < 10) want += (x - want) / k;
    else want += 0.9 * (x - want);
    EXPECT_NEAR(bdp.rtt(), want, 1e-12) << k;
    if (k == 9) {
      EXPECT_NEAR(bdp.rtt(), 0.05, 1e-12);  // the mean of 10..90 ms
    }
    if (k == 10) {
      EXPECT_NEAR(bdp.rtt(), 0.05 + 0.9 * 0.05, 1e-12);
    }
  }
}

TEST(Estimator, DoublesUpToTheCeilingThenStopsSampling) {
  BdpEstimator bdp;
  std::vector<uint32_t> grown;
  for (int k = 0; k < 12 && bdp.estimate() < rpc::flow::kMaxWindow; ++k)
    grown.push_back(round_trip(bdp, bdp.estimate(), kStart + std::chrono::seconds(k), 20ms));
  const std::vector<uint32_t> want = {131070, 262140, 524280, 1048560, 2097120, 4194240, 8388480, 16776960, 16777216};
  EXPECT_EQ(grown, want);
  EXPECT_FALSE(bdp.offer(1 << 20));
  EXPECT_FALSE(bdp.ping_outstanding());
}

TEST(Estimator, HugeSampleIsCapped) {
  BdpEstimator bdp;
  EXPECT_EQ(round_trip(bdp, 0xFFFFFFFFu, kStart, 1ms), rpc::flow::kMaxWindow);
}

TEST(Estimator, AckWithoutOurPingIsIgnored) {
  BdpEstimator bdp;
  EXPECT_EQ(bdp.on_ping_ack(kStart), 0u);  // nothing outstanding
  EXPECT_EQ(bdp.rtt(), 0.0);
  ASSERT_TRUE(bdp.offer(60000));
  EXPECT_EQ(bdp.on_ping_ack(kStart), 0u);  // outstanding but not yet written
  EXPECT_TRUE(bdp.ping_outstanding());
  bdp.on_ping_written(kStart + 1s);
  EXPECT_EQ(bdp.on_ping_ack(kStart + 1s + 30ms), 120000u);
  EXPECT_DOUBLE_EQ(bdp.rtt(), 0.03);
  EXPECT_EQ(bdp.on_ping_ack(kStart + 2s), 0u);  // a second ACK for the same ping
  EXPECT_DOUBLE_EQ(bdp.rtt(), 0.03);
}

// On a connection: the estimator's PING is told apart from every other PING by its payload, so
// only the client's ACK that echoes that payload ends the sample. The payload is taken from the
// server's own output here, not from the code.
struct EstimatorConversation {
  srvtest::TransportHarness h;
  std::array<uint8_t, 8> payload{};  // of the estimator PING the server wrote

  // Opens a stream and sends 60000 bytes on it: more than 0.66 of the window, so the sample
  // grows the window once it is acknowledged.
  EstimatorConversation() {
    h.handshake();
    EXPECT_NE(h.open(1), nullptr);
    h.client.data_of(1, 60000);
    h.send();
    int pings = 0;
    for (const srvtest::Frame& f : h.write()) {
      if (f.type != srvtest::kPing) continue;
      ++pings;
      EXPECT_FALSE(f.has(srvtest::kFlagAck));
      EXPECT_EQ(f.payload.size(), 8u);
      std::copy_n(f.payload.begin(), std::min<size_t>(8, f.payload.size()), payload.begin());
    }
    EXPECT_EQ(pings, 1);
    EXPECT_TRUE(h.transport.estimator().ping_outstanding());
  }

  // The client sends a PING (an ACK unless `ack` is false) with `data`; returns what the server wrote.
  std::vector<std::string> answer(const std::array<uint8_t, 8>& data, bool ack = true) {
    h.clock.advance(10ms);
    h.client.ping(data, ack);
    h.send();
    return h.write_summaries();
  }
};

TEST(Estimator, OnlyTheAckOfItsOwnPingEndsTheSample) {
  EstimatorConversation c;
  // The keepalive PING's payload differs from the estimator's: the two are never confused.
  EXPECT_NE(c.payload, (std::array<uint8_t, 8>{})) << "the keepalive PING carries zeros";
  std::vector<std::array<uint8_t, 8>> others = {{}};
  for (size_t i = 0; i < 8; ++i) {
    std::array<uint8_t, 8> one_off = c.payload;
    one_off[i] ^= 0x01;
    others.push_back(one_off);
  }
  for (const auto& other : others) {
    SCOPED_TRACE(testsupport::compact_hex(other));
    EXPECT_THAT(c.answer(other), ::testing::IsEmpty());
    EXPECT_TRUE(c.h.transport.estimator().ping_outstanding());
    EXPECT_EQ(c.h.transport.stream_initial_window(), 65535u);
  }
  // A client's own PING (not an ACK) with the estimator's payload is only answered.
  EXPECT_THAT(c.answer(c.payload, false), ::testing::ElementsAre("PING ACK " + testsupport::compact_hex(c.payload)));
  EXPECT_TRUE(c.h.transport.estimator().ping_outstanding());
  // The echo of the estimator's PING ends the sample, which raises the windows.
  EXPECT_THAT(c.answer(c.payload), ::testing::Contains("SETTINGS INITIAL_WINDOW_SIZE=120000"));
  EXPECT_FALSE(c.h.transport.estimator().ping_outstanding());
  EXPECT_EQ(c.h.transport.stream_initial_window(), 120000u);
  EXPECT_NEAR(c.h.transport.estimator().rtt(), 0.01 * 11, 1e-9) << "timed from the write of the PING";
  // A second echo of the same PING finds no sample open and changes nothing.
  EXPECT_THAT(c.answer(c.payload), ::testing::IsEmpty());
  EXPECT_EQ(c.h.transport.stream_initial_window(), 120000u);
}

TEST(Estimator, EverySampleSendsTheSamePayload) {
  EstimatorConversation c;
  const std::array<uint8_t, 8> first = c.payload;
  c.answer(first);
  // The next DATA starts the next sample: its PING carries the same payload, so one ACK rule
  // serves every sample of the connection.
  c.h.client.data_of(1, 10);
  c.h.send();
  EXPECT_THAT(c.h.write_summaries(), ::testing::Contains("PING " + testsupport::compact_hex(first)));
  EXPECT_TRUE(c.h.transport.estimator().ping_outstanding());
}

// ---- Write quota ----

TEST(WriteQuota, TakeAndWake) {
  WriteQuota q;
  EXPECT_EQ(q.value(), 65536);
  EXPECT_TRUE(q.try_take(65536));
  EXPECT_EQ(q.value(), 0);
  EXPECT_FALSE(q.try_take(1));       // at 0 the sender waits
  EXPECT_TRUE(q.give_back(1));       // 0 -> 1 wakes it
  EXPECT_TRUE(q.try_take(100000));   // above 0: taken even though it goes negative
  EXPECT_EQ(q.value(), -99999);
  EXPECT_FALSE(q.try_take(1));
  EXPECT_FALSE(q.give_back(50000));  // still below 0
  EXPECT_FALSE(q.give_back(49999));  // exactly 0 is not above 0
  EXPECT_TRUE(q.give_back(1));
  EXPECT_FALSE(q.give_back(10));     // already above 0: nobody waits
  EXPECT_EQ(q.value(), 11);
  EXPECT_FALSE(q.try_take(-1));
  EXPECT_TRUE(q.try_take(0));
  WriteQuota empty(0);
  EXPECT_FALSE(empty.give_back(0));
  EXPECT_FALSE(empty.try_take(0));
}

// One call task sends 2000 messages of 1000 bytes through a quota the writer drains concurrently;
// the sender sleeps whenever the quota is used up and is woken only by give_back's signal. It must
// never hang, and the quota must end where it began.
TEST(WriteQuota, SenderAndWriterOnTwoThreads) {
  constexpr int kMessages = 2000;
  constexpr int32_t kSize = 1000;
  WriteQuota q(4096);
  std::counting_semaphore<> wake(0);
  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int written = 0;
    while (written < kMessages) {
      if (queued.load(std::memory_order_acquire) > written) {
        ++written;
        if (q.give_back(kSize)) wake.release();
      } else {
        std::this_thread::yield();
      }
    }
    done = true;
  });
  for (int i = 0; i < kMessages; ++i) {
    while (!q.try_take(kSize)) ASSERT_TRUE(wake.try_acquire_for(5s)) << "sender never woken at " << i;
    queued.fetch_add(1, std::memory_order_release);
  }
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(q.value(), 4096);
}

TEST(WriteQuota, ConcurrentTakesAndGivesKeepTheSum) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  WriteQuota q(1 << 20);
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int32_t n = 1 + (t * 7 + i) % 64;
        if (q.try_take(n)) taken += n;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) q.give_back(3);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(int64_t{q.value()}, (1 << 20) + int64_t{kThreads} * kRounds * 3 - taken.load());
}

}  // namespace
