// A connection that ends holding a great many streams must not hold its loop while it frees
// them: every call context is cancelled at once, as the connection closes, but the streams,
// their buffers and the writer's hold on them are let go of in slices of bounded work, and
// nothing let go of later still points into the connection (deadlines, the writer's lists).
// The work of each slice is counted, not timed, so the bounds hold on a busy machine and under
// the sanitizers. Then how single streams and the connection end: a close and what later sends
// get, read and write failures, a client's reset, trailers written, and many reset streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/transport/transport.h"
#include "tests/transport/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rpc::ReadResult;
using rpc::Transport;
using srvtest::Frame;
using srvtest::grpc_request;
using srvtest::kInitialWindowSize;
using srvtest::TestStream;
using srvtest::TransportHarness;

struct Row {
  const char* name;
  uint32_t streams;
  uint32_t read_size;  // the read each call waits in
  uint32_t received;   // request bytes that arrived for it
  bool deadline;       // the calls have a grpc-timeout
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Teardown : public ::testing::TestWithParam<Row> {};

TEST_P(Teardown, ClosingCancelsAtOnceAndFreesInBoundedSlices) {
  const Row& row = GetParam();
  // Room for every row's streams on one connection.
  rpc::MemoryBudget roomy(size_t{4} << 30, size_t{4} << 30);
  TransportHarness h(roomy);
  h.handshake();
  // One destination for every read: the transport copies what arrives into it.
  std::vector<uint8_t> sink(row.read_size);
  h.on_open = [&](TestStream& s) {
    s.on_read = [&h](TestStream& t, ReadResult) { h.end_call(t); };  // the call ends with its read
    ASSERT_FALSE(h.transport.read(s, sink.data(), row.read_size).has_value());
  };
  const srvtest::Fields fields = row.deadline ? grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "10S"}}) : grpc_request();
  for (uint32_t i = 0; i < row.streams; ++i) {
    const uint32_t id = 2 * i + 1;
    h.client.headers(id, fields);
    if (row.received > 0) h.client.data_of(id, row.received);
    if (i % 1024 == 1023 || i + 1 == row.streams) {
      // The reader stops while the writer is behind: let it catch up as a client's reads would.
      std::string bytes = h.client.take();
      size_t fed = 0;
      for (int guard = 0; fed < bytes.size() && guard < 1000; ++guard) {
        fed += h.feed(guard == 0 ? bytes : std::string());
        h.write();
        if (h.held() == 0) break;
      }
      ASSERT_EQ(h.held(), 0u);
    }
  }
  ASSERT_EQ(h.streams.size(), row.streams);
  ASSERT_EQ(h.transport.active_streams(), row.streams);
  const size_t cost = Transport::teardown_cost(*h.streams.back());

  h.eof();
  ASSERT_TRUE(h.transport.closed());
  // Cancelled at once, every one of them, with the cause as of the close.
  h.clock.advance(60s);
  size_t not_done = 0;
  for (TestStream* s : h.streams) {
    if (!s->ctx->done() || s->ctx->done_status().code != static_cast<uint32_t>(rpc::Code::Canceled)) ++not_done;
  }
  EXPECT_EQ(not_done, 0u) << "call contexts not cancelled by the close";
  // Nothing runs for a closed connection any more; what is left waits for the slices.
  EXPECT_EQ(h.transport.next_deadline(), std::nullopt);
  h.transport.on_timer();

  // The close did one slice; each later slice does at most its share. The writer's hold and the
  // table's are each charged, so a stream costs `cost` at least once before it can go.
  const size_t per_slice = Transport::kTeardownSlice / cost + 1;
  EXPECT_TRUE(h.transport.teardown_pending());
  EXPECT_LE(h.deleted, per_slice) << "the close freed more than one slice";
  size_t slices = 0;
  size_t largest = h.deleted;
  double slowest_ms = 0;
  while (h.transport.teardown_pending()) {
    const size_t before = h.deleted;
    size_t budget = Transport::kTeardownSlice;
    auto started = std::chrono::steady_clock::now();
    h.transport.release_some(budget);
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    largest = std::max(largest, h.deleted - before);
    ASSERT_LT(++slices, 10u * row.streams) << "teardown makes no progress";
  }
  std::printf("  %u streams (%zu units each): %zu slices, at most %zu streams and %.2f ms per slice\n", row.streams, cost,
              slices, largest, slowest_ms);
  EXPECT_LE(largest, per_slice);
  EXPECT_GE(slices, static_cast<size_t>(row.streams) * cost / Transport::kTeardownSlice / 2);

  // Every call saw its read end with the context, and every stream went.
  EXPECT_EQ(h.deleted, row.streams);
  EXPECT_EQ(h.transport.live_streams(), 0u);
  size_t wrong = 0;
  for (TestStream* s : h.streams) {
    if (s->reads != std::vector<ReadResult>{ReadResult::kContextDone} || !s->deleted) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  size_t budget = Transport::kTeardownSlice;
  EXPECT_TRUE(h.transport.release_some(budget));
  EXPECT_EQ(budget, Transport::kTeardownSlice) << "work done after the teardown ended";
}

INSTANTIATE_TEST_SUITE_P(Server, Teardown,
                         ::testing::Values(Row{"IdleStreams", 100000, 5, 0, false},
                                           Row{"IdleStreamsWithDeadlines", 30000, 5, 0, true},
                                           Row{"FourMiBRequestsHalfReceived", 400, 4u << 20, 60000, false}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A connection with few streams is gone within its close, as before: nothing is left for later.
TEST(Teardown, SmallConnectionIsFreedByTheClose) {
  TransportHarness h;
  h.handshake();
  for (uint32_t id = 1; id <= 99; id += 2) {
    TestStream* s = h.open(id);
    ASSERT_NE(s, nullptr);
    h.end_call(*s);
  }
  h.eof();
  EXPECT_FALSE(h.transport.teardown_pending());
  EXPECT_EQ(h.transport.live_streams(), 0u);
  EXPECT_EQ(h.deleted, 50u);
}

// A call that ends its own stream while the rest still wait (its handler finished late) is not
// released twice, and a call whose context was cancelled before the close keeps its own cause.
TEST(Teardown, CallsEndingDuringTheSlicesAreReleasedOnce) {
  TransportHarness h;
  h.handshake();
  std::vector<uint8_t> sink(5);
  const uint32_t n = 3 * Transport::kTeardownSlice;
  std::string bytes;
  for (uint32_t i = 0; i < n; ++i) h.client.headers(2 * i + 1, grpc_request());
  bytes = h.client.take();
  for (int guard = 0; guard < 1000; ++guard) {
    h.feed(guard == 0 ? bytes : std::string());
    h.write();
    if (h.held() == 0) break;
  }
  ASSERT_EQ(h.streams.size(), n);
  TestStream* early = h.streams.front();
  h.client.rst_stream(early->id);
  h.send();  // the client resets the first call before the close: its context is cancelled
  ASSERT_TRUE(early->ctx->done());
  h.eof();
  ASSERT_TRUE(h.transport.teardown_pending());
  // The last calls end now, before the slices reach them: their sends fail, the stream stays.
  for (uint32_t i = n - 10; i < n; ++i) {
    TestStream* s = h.streams[i];
    EXPECT_TRUE(h.transport.send_status(*s, rpc::Status()));
    h.end_call(*s);
    EXPECT_FALSE(s->deleted);
  }
  while (h.transport.teardown_pending()) {
    size_t budget = Transport::kTeardownSlice;
    h.transport.release_some(budget);
  }
  for (TestStream* s : h.streams) h.end_call(*s);
  EXPECT_EQ(h.deleted, n);
  EXPECT_EQ(h.transport.live_streams(), 0u);
}


// ---------------------------------------------------------------------------------------------
// Closing

TEST(TransportClose, CloseCancelsEveryCallAndLaterSendsFail) {
  TransportHarness h;
  h.handshake();
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  TestStream* s5 = h.open(5);
  ASSERT_TRUE(s1 && s3 && s5);
  EXPECT_FALSE(h.read_into(*s1, 5));
  ASSERT_FALSE(h.transport.send_headers(*s3));  // queued output is dropped with the connection
  const size_t told = h.deadline_changed_calls;
  h.transport.close();
  EXPECT_GT(h.deadline_changed_calls, told) << "the socket layer must drop its timer";
  EXPECT_TRUE(h.transport.closed());
  for (TestStream* s : {s1, s3, s5}) {
    EXPECT_TRUE(s->ctx->done());
    EXPECT_EQ(s->ctx->err().text(), "context canceled");
  }
  EXPECT_THAT(s1->reads, ElementsAre(ReadResult::kContextDone));
  const std::string closing = R"(connection error: desc = "transport is closing")";
  EXPECT_EQ(h.transport.send_status(*s1, rpc::Status()).text(), closing);
  EXPECT_EQ(h.transport.send_status(*s3, rpc::Status(rpc::Code::Internal, "x")).text(), closing);
  EXPECT_EQ(h.transport.send_message(*s5, TransportHarness::framed_message(0)).text(), closing);
  EXPECT_EQ(h.transport.send_headers(*s5).text(), closing);
  EXPECT_EQ(h.read_into(*s5, 5), ReadResult::kContextDone);
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_FALSE(h.transport.has_output());
  EXPECT_FALSE(h.transport.next_deadline());
  EXPECT_EQ(h.transport.active_streams(), 0u);
  h.transport.close();  // a second close does nothing
  h.client.ping();
  EXPECT_EQ(h.send(), 0u);
  EXPECT_THAT(h.setup_failures, IsEmpty());
  for (TestStream* s : h.streams) h.end_call(*s);
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

TEST(TransportClose, ReadAndWriteFailuresClose) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "EOF" : way == 1 ? "read error" : "write error");
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    if (way == 0) h.eof();
    if (way == 1) h.transport.on_read_error("read tcp 127.0.0.1:40000: connection reset by peer");
    if (way == 2) h.transport.on_write_error("write tcp 127.0.0.1:40000: broken pipe");
    EXPECT_TRUE(h.transport.closed());
    EXPECT_TRUE(s->ctx->done());
    EXPECT_THAT(h.setup_failures, IsEmpty());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

TEST(TransportClose, ClientResetStopsTheStreamsOutput) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 16384}});
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.read_into(*s, 5));
  ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(40000)));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_HEADERS", "DATA s=1 len=16384"));
  h.client.rst_stream(1, h2::ErrorCode::kCancel);
  h.send();
  EXPECT_TRUE(s->ctx->done());
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_THAT(h.write_summaries(), IsEmpty()) << "no RST_STREAM back";
  h.client.window_update(1, 100000).window_update(0, 100000);
  h.send();
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status())) << "a status for a reset stream is dropped quietly";
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  h.end_call(*s);
  EXPECT_EQ(h.transport.live_streams(), 0u);
  // The connection goes on.
  TestStream* s3 = h.open(3);
  ASSERT_NE(s3, nullptr);
  EXPECT_FALSE(h.transport.send_status(*s3, rpc::Status()));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=3 END_STREAM END_HEADERS", "RST_STREAM s=3 NO_ERROR"));
}

TEST(TransportClose, StreamsLeaveTheTableWhenTheirTrailersAreWritten) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  EXPECT_EQ(h.transport.active_streams(), 1u) << "until the writer reaches the trailers";
  EXPECT_FALSE(s->ctx->done());
  h.write();
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_TRUE(s->ctx->done());
  h.end_call(*s);
  EXPECT_TRUE(s->deleted);
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

TEST(TransportMemory, ManyResetStreamsLeaveNothingBehind) {
  TransportHarness h;
  h.handshake();
  // A call that reads its prefix and ends once the read ends badly, as the call layer does.
  h.on_open = [&](TestStream& s) {
    if (s.id % 6 == 5) return;  // these calls are busy in their handler: they read nothing
    s.on_read = [&](TestStream& st, ReadResult r) {
      if (r != ReadResult::kOk) {
        EXPECT_FALSE(h.transport.send_status(st, rpc::Status(rpc::Code::Canceled, "context canceled")));
        h.end_call(st);
      }
    };
    EXPECT_FALSE(h.read_into(s, 5));
  };
  constexpr uint32_t kStreams = 3000;
  size_t max_queued = 0;
  for (uint32_t i = 0; i < kStreams; ++i) {
    const uint32_t id = 2 * i + 1;  // i % 3 == 2 exactly when id % 6 == 5
    h.client.headers(id, grpc_request());
    switch (i % 3) {
      case 0:
        h.client.rst_stream(id);
        break;
      case 1:
        h.client.window_update(id, 0);  // a stream fault: the server resets it
        break;
      case 2:
        h.client.data_of(id, 65536);  // one byte over the window
        break;
    }
    h.send();
    ASSERT_FALSE(h.transport.closed()) << id;
    if (i % 3 == 2) {
      TestStream& s = *h.streams.back();
      ASSERT_EQ(s.id, id);
      EXPECT_TRUE(s.ctx->done());
      h.end_call(s);  // its handler returns
    }
    max_queued = std::max(max_queued, h.transport.writer().queued());
    if (i % 50 == 49) h.write();
  }
  h.write();
  size_t protocol_resets = 0, flow_resets = 0;
  for (const Frame& f : h.server.frames()) {
    EXPECT_NE(f.type, srvtest::kHeaders) << "no call got a response";
    if (f.type != srvtest::kRstStream) continue;
    if (f.summary() == "RST_STREAM s=" + std::to_string(f.stream) + " PROTOCOL_ERROR" && f.stream % 6 == 3) ++protocol_resets;
    if (f.summary() == "RST_STREAM s=" + std::to_string(f.stream) + " FLOW_CONTROL_ERROR" && f.stream % 6 == 5) ++flow_resets;
  }
  EXPECT_EQ(protocol_resets, kStreams / 3);
  EXPECT_EQ(flow_resets, kStreams / 3);
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_EQ(h.transport.live_streams(), 0u);
  EXPECT_EQ(h.deleted, kStreams);
  EXPECT_EQ(h.transport.writer().queued(), 0u);
  EXPECT_LT(max_queued, 500u);
}

}  // namespace
