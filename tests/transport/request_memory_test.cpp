// What the connection does at the edges of the request memory budget (streams refused, payload
// charges refused, open header blocks that would take too much end their connection, memory taken
// back while it is short), with small budgets built for the test. The budget's own accounting is
// tested in tests/memory/budget_test.
#include "server/memory/budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/support/transport_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rpc::ChargeKind;
using rpc::MemoryBudget;
using rpc::ReadResult;
using rpc::Transport;
using srvtest::Fields;
using srvtest::grpc_request;
using srvtest::TestStream;
using srvtest::TransportHarness;

constexpr size_t kMiB = size_t{1} << 20;

// An HPACK integer (RFC 7541 §5.1) with `prefix_bits` bits in its first byte, `first` holding
// the representation's pattern bits.
std::string hpack_int(uint8_t first, int prefix_bits, uint32_t value) {
  const uint32_t max = (1u << prefix_bits) - 1;
  std::string out;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// What one ordinary stream costs the connection.
// What admission charges: a connection's first stream (with the HPACK tables, counted once)
// and every later one.
struct StreamCosts {
  size_t first;
  size_t later;
};
StreamCosts stream_costs() {
  MemoryBudget b(64 * kMiB);
  TransportHarness h(b);
  h.handshake();
  EXPECT_NE(h.open(1), nullptr);
  const size_t first = b.used();
  EXPECT_NE(h.open(3), nullptr);
  EXPECT_EQ(first, b.used() - first + Transport::kHpackTablesCost);
  EXPECT_GE(b.used() - first, Transport::kStreamRecordCost);
  return {first, b.used() - first};
}

// Opens streams from `id` until one is refused; returns how many were admitted and what the
// refusal was.
std::pair<uint32_t, std::vector<std::string>> open_until_refused(TransportHarness& h, uint32_t& id) {
  uint32_t opened = 0;
  for (; opened < 10000; ++opened, id += 2) {
    if (h.open(id) == nullptr) {
      id += 2;
      break;
    }
  }
  return {opened, h.write_summaries()};
}

TEST(TransportBudget, StreamsPastTheShareAreToldToCalmDownAndPastTheBudgetRefused) {
  const StreamCosts cost = stream_costs();
  // A share of 70 streams is more than MemoryBudget::kLargeHolder: connections that fill it hold
  // much. The budget's limit (seven eighths of it) is about 130 streams.
  ASSERT_GT(70 * cost.later, MemoryBudget::kLargeHolder);
  MemoryBudget b(150 * cost.later, 70 * cost.later);
  TransportHarness greedy(b), filler(b), light(b);
  greedy.handshake();
  filler.handshake();
  light.handshake();
  uint32_t g = 1, f = 1, l = 1;
  auto [greedy_opened, greedy_said] = open_until_refused(greedy, g);
  EXPECT_EQ(greedy_opened, 1 + (70 * cost.later - cost.first) / cost.later);
  EXPECT_THAT(greedy_said, ElementsAre(testing::EndsWith("ENHANCE_YOUR_CALM"))) << "past its share";
  auto [filler_opened, filler_said] = open_until_refused(filler, f);
  EXPECT_THAT(filler_said, ElementsAre(testing::EndsWith("REFUSED_STREAM"))) << "past the budget";
  EXPECT_GE(b.used() + cost.later, b.limit());
  // The budget is full, and the two that filled it hold much; a connection holding little is
  // still served, from the reserve.
  for (int i = 0; i < 5; ++i, l += 2) {
    ASSERT_NE(light.open(l), nullptr) << i << " used " << b.used() << " of " << b.limit() << "/" << b.hard_limit()
                                      << ", cost " << cost.later << ", fair " << b.fair_share();
  }
  EXPECT_GT(b.used(), b.limit());
  EXPECT_LE(b.used(), b.hard_limit());
  EXPECT_EQ(filler.open(f), nullptr) << "the reserve is not for those holding more than their part";
  EXPECT_THAT(filler.write_summaries(), ElementsAre(testing::EndsWith("REFUSED_STREAM")));
  EXPECT_FALSE(greedy.transport.closed());
  EXPECT_FALSE(filler.transport.closed());

  // A call that ends gives its memory back; a refused id was not used up.
  TestStream& done = *greedy.streams.front();
  const size_t before = b.used();
  EXPECT_FALSE(greedy.transport.send_status(done, rpc::Status()));
  greedy.end_call(done);
  greedy.write();
  EXPECT_EQ(b.used(), before - cost.later) << "its record goes; the HPACK tables stay with the connection";
}

// A status message can quote a long request path, up to four bytes for each of its bytes: large
// trailers count against the connection until they go, so unread replies cannot pile up
// uncounted, and new streams are told to calm down meanwhile.
TEST(TransportBudget, LargeTrailersAreChargedUntilTheyGo) {
  MemoryBudget b(64 * kMiB, 16 * kMiB);
  TransportHarness h(b);
  h.handshake();
  TestStream* small = h.open(1);
  TestStream* large = h.open(3);
  ASSERT_TRUE(small && large);
  const size_t streams = b.used();
  EXPECT_FALSE(h.transport.send_status(*small, rpc::Status(rpc::Code::NotFound, std::string(100, 'n'))));
  EXPECT_EQ(b.used(), streams) << "small trailers are inside the stream record's cost";
  EXPECT_FALSE(h.transport.send_status(*large, rpc::Status(rpc::Code::NotFound, std::string(16 * kMiB, 'l'))));
  EXPECT_GE(b.used(), streams + 16 * kMiB) << "while the trailers wait to be written";
  h.end_call(*small);
  h.end_call(*large);
  EXPECT_EQ(h.open(5), nullptr) << "past the connection's share while they wait";
  h.write();
  EXPECT_TRUE(large->deleted);
  EXPECT_EQ(b.used(), Transport::kHpackTablesCost) << "written, they are charged no more";
  EXPECT_NE(h.open(7), nullptr);
}

TEST(TransportBudget, PayloadChargesStayWithinTheShareAndGoWithTheStream) {
  MemoryBudget b(64 * kMiB, 16 * kMiB);
  {
    TransportHarness h(b);
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    const size_t record = b.used();
    EXPECT_TRUE(h.transport.charge(*s, 8 * kMiB, ChargeKind::kRequest));
    EXPECT_FALSE(h.transport.charge(*s, 8 * kMiB, ChargeKind::kRequest)) << "past the connection's share";
    EXPECT_TRUE(h.transport.charge(*s, 4 * kMiB, ChargeKind::kRequest));
    EXPECT_EQ(b.used(), record + 12 * kMiB);
    h.transport.uncharge(*s, 4 * kMiB);
    EXPECT_EQ(b.used(), record + 8 * kMiB);
    // A reset stream whose call ends gives back everything it still held.
    h.client.rst_stream(1);
    h.send();
    h.end_call(*s);
    h.write();
    EXPECT_TRUE(s->deleted);
    EXPECT_EQ(b.used(), Transport::kHpackTablesCost) << "all but the connection's HPACK tables";
  }
  EXPECT_EQ(b.used(), 0u);
}

// A read of 4 MiB credits the client's window for all of it at once, but the buffer holds only
// what has arrived (doubling as it grows, never past the read).
TEST(TransportBudget, GrowingReadsHoldWhatArrivedNotWhatWasAnnounced) {
  MemoryBudget b(64 * kMiB);
  TransportHarness h(b);
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  constexpr uint32_t kWant = 4 * 1024 * 1024;
  std::vector<uint8_t> buf;
  EXPECT_FALSE(h.transport.read(*s, buf, kWant));
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=1 +4194304"));
  EXPECT_EQ(buf.capacity(), 0u);
  h.client.data_of(1, 16384);
  h.send();
  EXPECT_EQ(buf.size(), 16384u);
  EXPECT_LE(buf.capacity(), 32768u);
  for (uint32_t sent = 16384; sent < kWant; sent += 16384) {
    h.client.data_of(1, 16384, sent + 16384 == kWant);
    h.send();
    EXPECT_LE(buf.capacity(), std::max<size_t>(2 * buf.size(), 16384)) << sent;
  }
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kOk));
  EXPECT_EQ(buf.size(), kWant);
  EXPECT_EQ(buf.capacity(), kWant) << "never more than the read asked for";
  EXPECT_EQ(buf[0], 'd');
}

// A header block that never ends, holding one field of 2 MiB in CONTINUATION frames: counted
// as it grows, it ends the connection once it passes the budget, and gives back what it held.
TEST(TransportBudget, AnOpenHeaderBlockPastTheBudgetEndsItsConnection) {
  MemoryBudget b(1 * kMiB);
  TransportHarness h(b);
  h.handshake();
  // A literal field without indexing, new name "x-big", value of 2 MiB (no Huffman).
  const std::string field = std::string("\x00\x05x-big", 7) + hpack_int(0, 7, 2 * 1024 * 1024);
  h.client.headers_raw(1, field, 0);
  size_t peak = 0, sent = 0;
  while (sent < 2 * kMiB && !h.transport.closed()) {
    h.client.continuation(1, std::string(16384, 'v'), false);
    h.send();
    sent += 16384;
    peak = std::max(peak, b.used());
  }
  EXPECT_TRUE(h.transport.closed());
  EXPECT_LE(sent, b.limit() / MemoryBudget::kOpenBlockDivisor) << "closed once it passed the open blocks' part of the budget";
  EXPECT_GT(peak, kMiB / 8) << "the unfinished field was counted as it grew";
  EXPECT_EQ(b.used(), 0u);

  // A smaller open block is counted while it is open, and the count goes when it ends.
  MemoryBudget roomy(64 * kMiB);
  TransportHarness ok(roomy);
  ok.handshake();
  ok.client.headers(1, grpc_request(srvtest::kGetEntityPath, {{"x-pad", std::string(60000, 'p')}}));
  const std::string block = ok.client.take().substr(9);  // the HEADERS frame's block
  ASSERT_GT(block.size(), 2u * 16384);
  ok.client.headers_raw(1, block.substr(0, 16384), 0).continuation(1, block.substr(16384, 16384), false);
  ok.send();
  EXPECT_GT(roomy.used(), 16384u) << "an open block is counted";
  for (size_t off = 2 * 16384; off < block.size(); off += 16384) {
    ok.client.continuation(1, block.substr(off, 16384), off + 16384 >= block.size());
  }
  ok.send();
  ASSERT_EQ(ok.streams.size(), 1u);
  EXPECT_EQ(roomy.used(), ok.streams[0]->charged + Transport::kHpackTablesCost) << "only the stream's own count is left";
  EXPECT_LT(roomy.used(), Transport::kStreamRecordCost + Transport::kHpackTablesCost + 70000);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

// Bytes the allocator has handed out, from its heaps and mapped directly.
size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A refused header block of 4 MiB (one literal field, no content type) leaves no buffer of its
// size with the connection. (An amplifying block never gets this far: its decoding overdraws the
// connection's work account first.)
TEST(TransportBudget, ARefusedLargeBlockLeavesNoCapacityBehind) {
#ifdef SANITIZED_BUILD
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);  // the connection's ordinary buffers exist
  h.write();
  const size_t before = heap_in_use();
  // :method, :scheme, :path from the static table; then "x-a" with a 4 MiB value, a literal
  // without indexing: 4 MiB of header list that took 4 MiB of frames.
  {
    std::string block("\x83\x86\x84\x00\x03x-a", 8);
    block += hpack_int(0, 7, 4u << 20) + std::string(4u << 20, 'a');
    for (size_t off = 0; off < block.size(); off += 16384) {
      bool last = off + 16384 >= block.size();
      if (off == 0) {
        h.client.headers_raw(3, block.substr(0, 16384), last ? 0x4 : 0);
      } else {
        h.client.continuation(3, block.substr(off, 16384), last);
      }
    }
    h.send();  // the test's own copies of the block are gone after this scope
  }
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=3 INTERNAL_ERROR"));
  const size_t after = heap_in_use();
  EXPECT_LT(after, before + 256 * 1024) << "kept " << (after - before) << " bytes";
  EXPECT_FALSE(h.transport.closed());
}

}  // namespace

namespace {

// While memory is short, a connection gives back what its requests hold that made no progress:
// stalled ones first (the stall the loop asks for), then, once the budget is over its limit, the
// requests that came least far until it holds no more than its fair part. Each ends its read
// with kMemoryRefused and says why; a request that keeps sending keeps its memory.
TEST(TransportBudget, MemoryPressureTakesBackFromTheRequestsThatProgressedLeast) {
  MemoryBudget b(256 * kMiB);
  std::vector<uint8_t> bufs[4];  // outlive the connection, whose close ends the reads still waiting
  TransportHarness h(b);
  h.handshake();
  constexpr uint32_t kWant = 4 * 1024 * 1024;
  std::vector<TestStream*> s;
  for (uint32_t i = 0; i < 4; ++i) {
    s.push_back(h.open(2 * i + 1));
    ASSERT_NE(s.back(), nullptr);
    // As a call does: a read that ends lets go of its buffer and the buffer's charge.
    s.back()->on_read = [&h, buf = &bufs[i]](TestStream& t, ReadResult) {
      h.transport.uncharge_read_buffer(t, buf->capacity());
      std::vector<uint8_t>().swap(*buf);
    };
    ASSERT_FALSE(h.transport.read(*s.back(), bufs[i], kWant));
  }
  h.write();
  // Stream 1 sends 1 MiB, 3 sends 512 KiB, 5 and 7 a frame each; then only 5 and 7 go on.
  const uint32_t sent[] = {1024 * 1024, 512 * 1024, 16384, 16384};
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t off = 0; off < sent[i]; off += 16384) h.client.data_of(2 * i + 1, 16384);
  h.send();
  h.clock.advance(std::chrono::milliseconds(1500));
  h.client.data_of(5, 16384).data_of(7, 16384 * 3);
  h.send();

  const size_t before = h.transport.memory_held();
  const size_t given = h.transport.reclaim({std::chrono::seconds(1), SIZE_MAX});
  EXPECT_THAT(s[0]->reads, ElementsAre(ReadResult::kMemoryRefused));
  EXPECT_EQ(s[0]->refusal, rpc::MemoryRefusal::kStalled);
  EXPECT_THAT(s[1]->reads, ElementsAre(ReadResult::kMemoryRefused));
  EXPECT_THAT(s[2]->reads, IsEmpty()) << "it made progress";
  EXPECT_THAT(s[3]->reads, IsEmpty());
  EXPECT_GE(given, 1536u * 1024) << "their buffers' charges went with their reads";
  EXPECT_EQ(h.transport.memory_held(), before - given);

  // Over its fair part: the request that came least far (stream 5) goes first, and that is
  // enough here.
  const size_t fair = h.transport.memory_held() - 1;
  h.transport.reclaim({std::chrono::hours(1), fair});
  EXPECT_THAT(s[2]->reads, ElementsAre(ReadResult::kMemoryRefused));
  EXPECT_EQ(s[2]->refusal, rpc::MemoryRefusal::kOverShare);
  EXPECT_THAT(s[3]->reads, IsEmpty());
  EXPECT_LE(h.transport.memory_held(), fair);
  // Nothing is due once pressure asks for nothing.
  h.transport.reclaim(Transport::reclaim_for(rpc::Pressure::kNone, 0));
  EXPECT_THAT(s[3]->reads, IsEmpty());
}

// An open header block counted against the budget that stops growing while memory is short ends
// its connection: the HPACK table cannot skip it.
TEST(TransportBudget, AStalledOpenHeaderBlockEndsItsConnectionWhileMemoryIsShort) {
  MemoryBudget b(256 * kMiB);
  TransportHarness h(b);
  h.handshake();
  const std::string field = std::string("\x00\x05x-big", 7) + hpack_int(0, 7, 1024 * 1024);
  h.client.headers_raw(1, field, 0);
  for (int i = 0; i < 4; ++i) h.client.continuation(1, std::string(16384, 'v'), false);
  h.send();
  ASSERT_GT(h.transport.memory_held(), Transport::kOpenBlockFree);
  h.transport.reclaim({std::chrono::seconds(1), SIZE_MAX});
  EXPECT_FALSE(h.transport.closed()) << "it is still growing";
  h.clock.advance(std::chrono::seconds(2));
  h.transport.reclaim({std::chrono::seconds(1), SIZE_MAX});
  EXPECT_TRUE(h.transport.closed());
  EXPECT_EQ(b.used(), 0u);
}

}  // namespace
