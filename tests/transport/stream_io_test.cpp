// A stream's I/O driven without sockets: a read waiting past its call's deadline, receive-side
// flow control (the first DATA frames, padding, large reads, overruns, the window estimator), the
// response throttle that stops reading while replies wait, and the queue's bounds under floods of
// control frames.
#include "server/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/transport/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using rpc::ReadResult;
using srvtest::ack_of;
using srvtest::ClientFrames;
using srvtest::Frame;
using srvtest::grpc_request;
using srvtest::kEstimatorPing;
using srvtest::kInitialWindowSize;
using srvtest::payload_of;
using srvtest::TestStream;
using srvtest::TransportHarness;

// ---------------------------------------------------------------------------------------------
// Call deadlines while a read waits

TEST(TransportDeadline, ReadWaitingPastTheDeadlineEnds) {
  TransportHarness h;
  h.handshake();
  const rpc::TimePoint t = h.clock.now();
  TestStream* s = h.open(1, false, grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "100m"}}));
  ASSERT_NE(s, nullptr);
  const size_t told = h.deadline_changed_calls;
  EXPECT_FALSE(h.read_into(*s, 5));
  EXPECT_EQ(h.transport.next_deadline(), t + 100ms);
  EXPECT_GT(h.deadline_changed_calls, told) << "the socket layer must re-arm its timer";
  h.clock.advance(100ms - 1ns);
  h.transport.on_timer();
  EXPECT_THAT(s->reads, IsEmpty());
  h.clock.advance(1ns);
  h.transport.on_timer();
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
  EXPECT_EQ(s->ctx->done_status().code, static_cast<uint32_t>(rpc::Code::DeadlineExceeded));
  EXPECT_EQ(h.transport.next_deadline(), t + 2h);
  // The call still ends normally.
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status(rpc::Code::DeadlineExceeded, "context deadline exceeded")));
  const std::vector<std::string> out = h.write_summaries();
  EXPECT_THAT(out, ElementsAre("HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"));
}

// ---------------------------------------------------------------------------------------------
// Receive-side flow control

TEST(TransportFlow, FirstDataFramesOfAConnection) {
  ClientFrames c;
  const struct {
    const char* name;
    bool open_stream;
    std::string frames;
    std::vector<std::string> expect;
  } rows[] = {
      {"25 bytes on an open stream", true, c.data_of(1, 25).take(), {"WINDOW_UPDATE s=0 +25", kEstimatorPing}},
      {"25 bytes on a stream never opened", false, c.data_of(1, 25).take(), {"WINDOW_UPDATE s=0 +25", kEstimatorPing}},
      {"empty DATA", true, c.data(1, "").take(), {kEstimatorPing}},
      {"empty DATA on a stream never opened", false, c.data(1, "").take(), {kEstimatorPing}},
      {"padding counts: 1 + 3 + 10", true, c.padded_data(1, "abc", 10).take(), {"WINDOW_UPDATE s=0 +14", kEstimatorPing}},
      {"a quarter window at once", true, c.data_of(1, 16383).take(), {"WINDOW_UPDATE s=0 +16383", kEstimatorPing}},
      {"later frames wait for the quarter", true, c.data_of(1, 1).data_of(1, 10000).data_of(1, 6382).take(),
       {"WINDOW_UPDATE s=0 +1", kEstimatorPing}},
      {"quarter reached across frames", true, c.data_of(1, 1).data_of(1, 10000).data_of(1, 6382).data_of(1, 1).take(),
       {"WINDOW_UPDATE s=0 +1", kEstimatorPing, "WINDOW_UPDATE s=0 +16383"}},
      {"padded frames reach the quarter", false,
       c.data(3, "").padded_data(3, "", 255).padded_data(3, std::string(16127, 'p'), 0).take(),
       {kEstimatorPing, "WINDOW_UPDATE s=0 +16384"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    if (row.open_stream) {
      ASSERT_NE(h.open(1), nullptr);
    }
    h.client.raw(row.frames);
    h.send();
    EXPECT_THAT(h.write_summaries(), ElementsAreArray(row.expect));
    EXPECT_FALSE(h.transport.closed());
  }
}

TEST(TransportFlow, PaddingIsCreditedToTheStreamAtOnce) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  // 63 frames of 256 bytes, all padding, then one of 255: the stream's pending update reaches
  // a quarter of its window, 16383, with the last.
  for (int i = 0; i < 64; ++i) {
    h.client.padded_data(1, "", i < 63 ? 255 : 254);
    h.send();
    std::vector<std::string> stream_updates;
    for (const Frame& f : h.write())
      if (f.type == srvtest::kWindowUpdate && f.stream == 1) stream_updates.push_back(f.summary());
    if (i < 63) {
      EXPECT_THAT(stream_updates, IsEmpty()) << i;
    } else {
      EXPECT_THAT(stream_updates, ElementsAre("WINDOW_UPDATE s=1 +16383"));
    }
  }
  EXPECT_EQ(h.streams[0]->recv.pending_data(), 0u);
}

TEST(TransportFlow, LargeReadGrantsTheWholeMessageAtOnce) {
  TransportHarness h;
  h.handshake();
  const std::string message = TransportHarness::framed_message(100000, 'm');
  // Like a call: the prefix first, then the payload from inside the prefix's completion.
  h.on_open = [&](TestStream& s) {
    s.on_read = [&](TestStream& st, ReadResult r) {
      if (r == ReadResult::kOk && st.reads.size() == 1) {
        EXPECT_FALSE(h.read_into(st, 100000));
      }
    };
    EXPECT_FALSE(h.read_into(s, 5));
  };
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(h.write_summaries(), IsEmpty()) << "five bytes fit the window";
  h.client.data(1, message.substr(0, 16384));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +16384", kEstimatorPing, "WINDOW_UPDATE s=1 +100000"));
  for (size_t off = 16384; off < message.size(); off += 16384) h.client.data(1, message.substr(off, 16384));
  h.send();
  EXPECT_FALSE(h.transport.closed());
  std::vector<std::string> out = h.write_summaries();
  for (const std::string& f : out) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM"))) << "no overrun";
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kOk, ReadResult::kOk));
  EXPECT_EQ(s->buffer, message.substr(5));
}

TEST(TransportFlow, SmallReadOnAFreshStreamSendsNoUpdate) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.read_into(*s, 65535));
  EXPECT_THAT(h.write_summaries(), IsEmpty());
}

TEST(TransportFlow, OverrunResetsTheStreamWithFlowControlError) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(h.open(3), nullptr);
  for (int i = 0; i < 3; ++i) h.client.data_of(1, 16384);
  h.client.data_of(1, 16383);
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  EXPECT_FALSE(s->ctx->done());
  h.client.data_of(1, 1);
  h.send();
  const std::vector<std::string> out = h.write_summaries();
  EXPECT_THAT(out, ElementsAre("RST_STREAM s=1 FLOW_CONTROL_ERROR"));
  EXPECT_TRUE(s->ctx->done());
  EXPECT_EQ(h.transport.active_streams(), 1u);
  // Later DATA for it is only counted for the connection.
  h.client.data_of(1, 100);
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  EXPECT_FALSE(h.transport.closed());
}

TEST(TransportFlow, DataAfterEndStreamIsCountedAndDiscarded) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.read_into(*s, 10));
  h.client.data(1, "hello", true);
  h.send();
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kUnexpectedEndOfStream));
  EXPECT_EQ(s->buffer.substr(0, 5), "hello");
  EXPECT_EQ(s->state, rpc::StreamState::kHalfClosedRemote);
  h.write();
  h.client.data(1, "late bytes").data_of(1, 65520);  // 10 + 65520 + the 5 read = the window
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  EXPECT_EQ(s->recv.pending_data(), 65530u);
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kUnexpectedEndOfStream)) << "nothing delivered";
  EXPECT_EQ(h.read_into(*s, 3), ReadResult::kUnexpectedEndOfStream) << "reads keep failing the same way";
  // It still counts against the window: one byte more is an overrun.
  h.client.data_of(1, 1);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 FLOW_CONTROL_ERROR"));
}

TEST(TransportFlow, EndStreamEndsAWaitingRead) {
  const struct {
    const char* name;
    std::string data;
    ReadResult expect;
  } rows[] = {
      {"before any byte", "", ReadResult::kEndOfStream},
      {"inside the read", "ab", ReadResult::kUnexpectedEndOfStream},
      {"with the last byte", "abcde", ReadResult::kOk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(h.read_into(*s, 5));
    h.client.data(1, row.data, true);
    h.send();
    ASSERT_EQ(s->reads.size(), 1u);
    EXPECT_EQ(s->reads[0], row.expect);
    EXPECT_EQ(h.read_into(*s, 1), row.expect == ReadResult::kOk ? ReadResult::kEndOfStream : row.expect);
  }
  // END_STREAM on the request's HEADERS: no data will come.
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(h.read_into(*s, 5), ReadResult::kEndOfStream);
}

TEST(TransportFlow, EstimatorRaisesTheWindowsAfterItsAck) {
  TransportHarness h;
  h.handshake();
  TestStream* s1 = h.open(1);
  ASSERT_NE(s1, nullptr);
  // A sample of 49152 bytes while the estimator's ping is out: more than 0.66 of 65535.
  h.client.data_of(1, 16384);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +16384", kEstimatorPing));
  h.client.data_of(1, 16384).data_of(1, 16384);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +16384", "WINDOW_UPDATE s=0 +16384"));
  h.clock.advance(10ms);
  h.client.ping({2, 4, 16, 16, 9, 14, 7, 7}, true);
  h.send();
  EXPECT_THAT(h.write_summaries(),
              ElementsAre("WINDOW_UPDATE s=0 +" + std::to_string(98304 - 65535), "SETTINGS INITIAL_WINDOW_SIZE=98304"));
  EXPECT_EQ(h.transport.estimator().estimate(), 98304u);
  EXPECT_NEAR(h.transport.estimator().rtt(), 0.010, 1e-9);
  EXPECT_EQ(s1->recv.limit(), 98304u) << "active streams are raised, without an update of their own";
  EXPECT_EQ(h.transport.stream_initial_window(), 98304u);
  TestStream* s3 = h.open(3);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->recv.limit(), 98304u);
  // The raised window is enforced as the limit: 98304 bytes fit, one more does not.
  for (int i = 0; i < 6; ++i) h.client.data_of(3, 16384);
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  h.client.data_of(3, 1);
  h.send();
  const std::vector<std::string> out = h.write_summaries();
  EXPECT_NE(std::find(out.begin(), out.end(), "RST_STREAM s=3 FLOW_CONTROL_ERROR"), out.end());
}

TEST(TransportFlow, SmallSampleLeavesTheWindows) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  h.client.data_of(1, 1000);
  h.send();
  h.write();
  h.clock.advance(10ms);
  h.client.ping({2, 4, 16, 16, 9, 14, 7, 7}, true);
  h.send();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_EQ(h.transport.stream_initial_window(), 65535u);
  // The next DATA starts the next sample.
  h.client.data_of(1, 10);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +10", kEstimatorPing));
}

// ---------------------------------------------------------------------------------------------
// The response throttle

TEST(TransportThrottle, StopsReadingWhileFiftyResponsesWait) {
  ClientFrames c;
  std::string settings_burst, fault_burst;
  for (int i = 0; i < 60; ++i) settings_burst += c.settings().take();
  for (uint32_t i = 0; i < 60; ++i) fault_burst += c.window_update(2 * i + 1, 0).take();
  const struct {
    const char* name;
    std::string burst;
    size_t frame_size;
    std::string answer_prefix;
  } rows[] = {
      {"SETTINGS", settings_burst, 9, "SETTINGS ACK"},
      {"stream faults", fault_burst, 13, "RST_STREAM"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    EXPECT_EQ(h.feed(row.burst), 50 * row.frame_size);
    EXPECT_FALSE(h.transport.wants_input());
    EXPECT_EQ(h.feed_held(), 0u) << "no room, no reading";
    std::vector<std::string> out = h.write_summaries();
    EXPECT_EQ(out.size(), 50u);
    for (const std::string& f : out) EXPECT_THAT(f, StartsWith(row.answer_prefix));
    EXPECT_TRUE(h.transport.wants_input());
    EXPECT_EQ(h.feed_held(), 10 * row.frame_size);
    EXPECT_EQ(h.write_summaries().size(), 10u);
  }
}

// A trailer block the client could not have asked for faster than it reads counts toward the
// throttle only when the server's RST_STREAM follows it (the client has not ended its side).
TEST(TransportThrottle, TrailersCountOnlyWhenAResetFollowsThem) {
  const struct {
    const char* name;
    bool end_stream;
    bool throttled;
  } rows[] = {
      {"client still sending: trailers and RST_STREAM", false, true},
      {"client done: trailers alone", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    for (uint32_t id = 1; id < 100; id += 2) {
      TestStream* s = h.open(id, row.end_stream);
      ASSERT_NE(s, nullptr) << "stream " << id;
      ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    }
    EXPECT_EQ(h.transport.wants_input(), !row.throttled);
    EXPECT_EQ(h.open(101, row.end_stream) != nullptr, !row.throttled);
    EXPECT_EQ(h.write_summaries().size(), row.throttled ? 100u : 50u);  // stream 101 sent nothing yet
    EXPECT_TRUE(h.transport.wants_input());
  }
}

TEST(TransportThrottle, PingsThatNeverStrikeAreThrottledToo) {
  TransportHarness h;
  h.handshake();
  ClientFrames c;
  for (uint8_t i = 1; i <= 50; ++i) {
    h.clock.advance(2h);
    EXPECT_EQ(h.feed(c.ping(payload_of(i)).take()), 17u) << int(i);
  }
  h.clock.advance(2h);
  EXPECT_EQ(h.feed(c.ping(payload_of(51)).take()), 0u);
  EXPECT_EQ(h.held(), 17u);
  const std::vector<std::string> out = h.write_summaries();
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out.front(), ack_of(1));
  EXPECT_EQ(out.back(), ack_of(50));
  EXPECT_EQ(h.feed_held(), 17u);
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(51)));
}

// ---------------------------------------------------------------------------------------------
// Memory bounds

// What one response-causing frame of each kind costs the client: 9 to 17 bytes. The queue
// must not grow with the flood while nothing is written.
std::string control_flood(size_t frames, bool with_pings) {
  ClientFrames c;
  for (size_t i = 0; i < frames; ++i) {
    switch (i % 3) {
      case 0:
        c.settings();
        break;
      case 1:
        c.window_update(static_cast<uint32_t>(2 * i + 1), 0);  // a stream fault on an idle stream
        break;
      case 2:
        if (with_pings) {
          c.ping(payload_of(static_cast<uint8_t>(i)));
        } else {
          c.settings({{kInitialWindowSize, 65535}});
        }
        break;
    }
  }
  return c.take();
}

TEST(TransportMemory, ControlFloodWithNoWriterStopsAtTheThrottle) {
  TransportHarness h;
  h.handshake();
  const std::string flood = control_flood(30000, true);
  size_t taken = 0;
  for (size_t off = 0; off < flood.size(); off += 32768) taken += h.feed(flood.substr(off, 32768));
  // 50 answers wait; the pings' strikes add a GOAWAY item for each ping past the third.
  EXPECT_LE(h.transport.writer().queued(), 2 * rpc::Writer::kMaxResponseItems);
  EXPECT_LE(taken, 60u * 17u);
  EXPECT_FALSE(h.transport.wants_input());
}

TEST(TransportMemory, ControlFloodWithASlowWriterStaysWithinTheThrottle) {
  TransportHarness h;
  h.handshake();
  constexpr size_t kFrames = 30000;
  const std::string flood = control_flood(kFrames, false);
  size_t offered = 0, max_queued = 0, answers = 0;
  for (int round = 0; round < 100000 && (offered < flood.size() || h.held() > 0); ++round) {
    // The socket layer reads 32768 bytes at a time while the transport wants input.
    if (offered < flood.size() && h.transport.wants_input()) {
      const size_t n = std::min<size_t>(32768, flood.size() - offered);
      h.feed(flood.substr(offered, n));
      offered += n;
    } else {
      h.feed_held();
    }
    max_queued = std::max(max_queued, h.transport.writer().queued());
    if (round % 4 == 3) answers += h.write().size();  // the writer runs now and then
  }
  answers += h.write().size();
  EXPECT_EQ(h.held(), 0u);
  EXPECT_EQ(answers, kFrames) << "every frame answered once";
  EXPECT_LE(max_queued, rpc::Writer::kMaxResponseItems);
  EXPECT_FALSE(h.transport.closed());
}

// WINDOW_UPDATE frames need no answer, so the response throttle does not count them; a client
// that stops reading (so the writer cannot run) and sends them without end must still not make
// the queue grow with its input.
TEST(TransportMemory, WindowUpdateFloodWithNoWriterStaysBounded) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  h.write();
  ClientFrames c;
  constexpr size_t kFrames = 3 * rpc::Writer::kMaxQueuedItems;
  for (size_t i = 0; i < kFrames; ++i) c.window_update(i % 2 ? 1 : 0, 1);
  const std::string flood = c.take();
  size_t taken = 0;
  for (size_t off = 0; off < flood.size(); off += 32768) taken += h.feed(flood.substr(off, 32768));
  EXPECT_LE(h.transport.writer().queued(), rpc::Writer::kMaxQueuedItems);
  EXPECT_LT(taken, flood.size());
  EXPECT_FALSE(h.transport.wants_input());
  // Once the writer runs, reading goes on and every increment arrives.
  for (int round = 0; round < 10 && h.held() > 0; ++round) {
    h.write();
    h.feed_held();
  }
  EXPECT_EQ(h.held(), 0u);
  h.write();
  EXPECT_EQ(h.transport.writer().connection_send_window(), 65535u + kFrames / 2);
}

}  // namespace
