// The connection's fixed bounds, each pinned at its edge: the last value inside the bound is
// accepted and the first one past it is not, so moving a bound by one fails a test here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transport/support/transport_harness.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using srvtest::ClientFrames;
using srvtest::Fields;
using srvtest::grpc_request;
using srvtest::kInitialWindowSize;
using srvtest::TestStream;
using srvtest::TransportHarness;

constexpr uint32_t kMaxWindow = 2147483647;  // 2^31-1, RFC 7540 section 6.9.1
constexpr size_t kHeaderFieldOverhead = 32;   // RFC 7541 section 4.1

// ---------------------------------------------------------------------------------------------
// Replies blocked by the client's flow control

// A call on `id` whose reply cannot leave: the client's initial stream window is 0, so its one
// message waits in the writer. Returns whether the stream was admitted.
bool open_blocked_call(TransportHarness& h, uint32_t id) {
  TestStream* s = h.open(id, true);
  if (s == nullptr) return false;
  EXPECT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(0)));
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
  h.write();
  return true;
}

TEST(Limits, NewStreamsAreRefusedOnceTheBlockedRepliesReachTheBound) {
  constexpr size_t kBound = 1024;
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 0}});
  uint32_t id = 1;
  for (size_t i = 0; i + 1 < kBound; ++i, id += 2) ASSERT_TRUE(open_blocked_call(h, id)) << "stream " << id;
  ASSERT_EQ(h.transport.writer().pending_messages(), kBound - 1);

  // One below the bound: the stream is admitted, and its blocked reply fills the bound.
  ASSERT_TRUE(open_blocked_call(h, id)) << "stream " << id << " with " << kBound - 1 << " replies blocked";
  EXPECT_EQ(h.transport.writer().pending_messages(), kBound);
  id += 2;

  // At the bound: refused, and the connection goes on.
  EXPECT_EQ(h.open(id, true), nullptr);
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=" + std::to_string(id) + " REFUSED_STREAM"));
  EXPECT_FALSE(h.transport.closed());
  id += 2;

  // The client opens the first stream's window: that reply leaves, and the next stream is admitted.
  h.client.window_update(1, 5);
  h.send();
  std::vector<std::string> out = h.write_summaries();
  EXPECT_THAT(out, Contains("DATA s=1 len=5"));
  EXPECT_EQ(h.transport.writer().pending_messages(), kBound - 1);
  EXPECT_NE(h.open(id, true), nullptr) << "a reply left, so the bound has room again";
}

// ---------------------------------------------------------------------------------------------
// Header work per turn

// A request whose header list (names, values and 32 bytes per field) is exactly `list_size`.
Fields request_of_list_size(size_t list_size) {
  Fields fields = grpc_request();
  size_t base = 0;
  for (const auto& [name, value] : fields) base += name.size() + value.size() + kHeaderFieldOverhead;
  const std::string name = "x-pad";
  const size_t fixed = base + name.size() + kHeaderFieldOverhead;
  EXPECT_GT(list_size, fixed);
  fields.emplace_back(name, std::string(list_size - fixed, 'a'));
  return fields;
}

// One header block of `list_size` bytes on stream 1, cut into a HEADERS frame and CONTINUATION
// frames of at most 16384 bytes, followed by a PING.
std::string big_block_then_ping(ClientFrames& c, size_t list_size) {
  const std::string block = c.encode_block(request_of_list_size(list_size));
  constexpr size_t kChunk = 16384;
  c.headers_raw(1, block.substr(0, kChunk), block.size() <= kChunk ? 0x5 : 0x1);  // END_STREAM, END_HEADERS
  for (size_t off = kChunk; off < block.size(); off += kChunk)
    c.continuation(1, block.substr(off, kChunk), off + kChunk >= block.size());
  c.ping({1, 2, 3, 4, 5, 6, 7, 8});
  return c.take();
}

TEST(Limits, OneTurnDecodesAtMostItsShareOfHeaders) {
  constexpr size_t kWork = rpc::Transport::kHeaderWorkPerTurn;
  const struct {
    size_t list_size;
    bool yields;
  } rows[] = {{kWork - 1, false}, {kWork, false}, {kWork + 1, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list_size);
    TransportHarness h;
    h.handshake();
    const std::string bytes = big_block_then_ping(h.client, row.list_size);
    const size_t taken = h.feed_turn(bytes);
    ASSERT_EQ(h.streams.size(), 1u) << "the block is decoded and its stream admitted either way";
    EXPECT_EQ(h.transport.yielded(), row.yields);
    if (row.yields) {
      // The turn ends right after the frame that went past the budget: the PING waits.
      EXPECT_EQ(taken, bytes.size() - 17);
      EXPECT_THAT(h.write_summaries(), IsEmpty());
      EXPECT_EQ(h.feed_turn({}), 17u);
      EXPECT_FALSE(h.transport.yielded()) << "the next turn starts with a fresh budget";
    } else {
      EXPECT_EQ(taken, bytes.size());
    }
    EXPECT_THAT(h.write_summaries(), ElementsAre("PING ACK 0102030405060708"));
  }
}

// A turn also ends after kStreamsPerTurn new streams (each starts a call) or kFramesPerTurn
// frames, whatever they cost: a client that opens and resets streams, or floods small frames,
// gets no longer turns than the others of its loop.
TEST(Limits, OneTurnTakesAtMostItsShareOfStreamsAndFrames) {
  const struct {
    const char* what;
    int streams;   // HEADERS + RST_STREAM pairs
    int updates;   // then WINDOW_UPDATE frames (no answer: the response throttle does not stop them)
    size_t turn_streams;  // streams admitted by the first turn
  } rows[] = {
      {"streams up to the bound", rpc::Transport::kStreamsPerTurn - 1, 0, rpc::Transport::kStreamsPerTurn - 1},
      {"streams past the bound", rpc::Transport::kStreamsPerTurn + 10, 0, rpc::Transport::kStreamsPerTurn},
      {"frames past the bound", 0, rpc::Transport::kFramesPerTurn + 10, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TransportHarness h;
    h.handshake();
    h.hold_calls = false;
    for (int i = 0; i < row.streams; ++i) h.client.headers(2 * i + 1, grpc_request()).rst_stream(2 * i + 1);
    for (int i = 0; i < row.updates; ++i) h.client.window_update(0, 1);
    const std::string bytes = h.client.take();
    h.feed_turn(bytes);
    EXPECT_EQ(h.streams.size(), row.turn_streams);
    const bool past = row.streams > rpc::Transport::kStreamsPerTurn || row.updates > rpc::Transport::kFramesPerTurn;
    EXPECT_EQ(h.transport.yielded(), past);
    EXPECT_EQ(h.held() > 0, past);
    h.write();
    h.feed({});  // the following turns take the rest
    EXPECT_EQ(h.held(), 0u);
    EXPECT_EQ(h.streams.size(), static_cast<size_t>(row.streams));
  }
}

// ---------------------------------------------------------------------------------------------
// Decoded request headers held by one connection's streams

// Sends a request on `id` whose "x-pad" metadata value is `pad` bytes long, its header block cut
// into a HEADERS frame and CONTINUATION frames of at most 16384 bytes, and returns the stream
// admitted for it (null when none was).
TestStream* open_padded(TransportHarness& h, uint32_t id, size_t pad) {
  Fields fields = grpc_request();
  fields.emplace_back("x-pad", std::string(pad, 'a'));
  const std::string block = h.client.encode_block(fields);
  constexpr size_t kChunk = 16384;
  h.client.headers_raw(id, block.substr(0, kChunk), block.size() <= kChunk ? 0x5 : 0x1);  // END_STREAM, END_HEADERS
  for (size_t off = kChunk; off < block.size(); off += kChunk)
    h.client.continuation(id, block.substr(off, kChunk), off + kChunk >= block.size());
  const size_t before = h.streams.size();
  h.send();
  while (h.transport.yielded()) h.feed_held();  // the block spans several turns of header work
  if (h.streams.size() == before || h.streams.back()->id != id) return nullptr;
  return h.streams.back();
}

TEST(Limits, StreamsOfOneConnectionHoldAtMostSixtyFourMebibytesOfRequestHeaders) {
  constexpr size_t kBound = size_t{64} << 20;
  // Four requests of this much metadata stay under the bound (each list under its 16 MiB limit);
  // a fifth one fills the rest exactly, or goes one byte past it.
  constexpr size_t kPad = size_t{15} << 20;
  const struct {
    const char* name;
    size_t total;
    bool admitted;
  } rows[] = {{"the fifth request reaches the bound", kBound, true},
              {"the fifth request goes one byte past it", kBound + 1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Room to spare in the memory budget and the connection's share: only the header bound refuses.
    rpc::MemoryBudget budget(size_t{4} << 30, size_t{2} << 30);
    TransportHarness h(budget);
    h.handshake();
    size_t held = 0;
    uint32_t id = 1;
    for (int i = 0; i < 4; ++i, id += 2) {
      TestStream* s = open_padded(h, id, kPad);
      ASSERT_NE(s, nullptr) << "stream " << id;
      held += s->header_bytes;
    }
    // A stream holds its method and metadata: a fixed part and the pad.
    const size_t fixed = h.streams[0]->header_bytes - kPad;
    ASSERT_LT(held + fixed, row.total);
    TestStream* last = open_padded(h, id, row.total - held - fixed);
    EXPECT_FALSE(h.transport.closed());
    if (row.admitted) {
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(held + last->header_bytes, kBound);
      EXPECT_THAT(h.write_summaries(), IsEmpty());
      continue;
    }
    EXPECT_EQ(last, nullptr);
    EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=" + std::to_string(id) + " ENHANCE_YOUR_CALM"));
    // A call that ends gives its headers back: the same request now fits.
    TestStream* first = h.streams[0];
    EXPECT_FALSE(h.transport.send_status(*first, rpc::Status()));
    h.write();
    h.end_call(*first);
    EXPECT_NE(open_padded(h, id + 2, row.total - held - fixed), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The connection send window's ceiling

TEST(Limits, ConnectionSendWindowStopsAtTheLargestWindow) {
  TransportHarness h;
  h.handshake();
  ASSERT_EQ(h.transport.writer().connection_send_window(), 65535u);

  // Up to exactly 2^31-1: taken as it is.
  h.client.window_update(0, kMaxWindow - 65535 - 1);
  h.send();
  h.write();
  EXPECT_EQ(h.transport.writer().connection_send_window(), kMaxWindow - 1);
  h.client.window_update(0, 1);
  h.send();
  h.write();
  EXPECT_EQ(h.transport.writer().connection_send_window(), kMaxWindow);

  // One more, and the largest increment there is: the window stays at 2^31-1, the connection
  // stays open and nothing is sent for it.
  h.client.window_update(0, 1).window_update(0, kMaxWindow);
  h.send();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_EQ(h.transport.writer().connection_send_window(), kMaxWindow);
  EXPECT_FALSE(h.transport.closed());

  // Replies still go out, and are counted down from the ceiling.
  TestStream* s = h.open(1, true);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(95)));
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
  EXPECT_THAT(h.write_summaries(), Contains("DATA s=1 len=100"));
  EXPECT_EQ(h.transport.writer().connection_send_window(), kMaxWindow - 100);
}

}  // namespace
