// A connection that ends holding a great many streams must not hold its loop while it frees
// them: every call context is cancelled at once, as the connection closes, but the streams,
// their buffers and the writer's hold on them are let go of in slices of bounded work, and
// nothing let go of later still points into the connection (deadlines, the writer's lists).
// The work of each slice is counted, not timed, so the bounds hold on a busy machine and under
// the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/transport/transport.h"
#include "tests/server/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using rpc::ReadResult;
using rpc::Transport;
using srvtest::grpc_request;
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

}  // namespace
