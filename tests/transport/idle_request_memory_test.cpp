// What a connection keeps of its last request once the call has ended is memory that request
// made the process hold, no longer charged: only a small request is kept for the next call, a
// large one goes with its call.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/http2/frame.h"
#include "server/memory/budget.h"
#include "tests/transport/support/transport_harness.h"

namespace {
using namespace srvtest;

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A call whose header block carries `metadata_bytes` of metadata, sent as HEADERS and
// CONTINUATION frames of at most 16384 bytes; it is answered and ended at once.
bool large_call(TransportHarness& h, uint32_t id, size_t metadata_bytes, char fill) {
  const std::string block = h.client.encode_block(grpc_request(kGetEntityPath, {{"x-big", std::string(metadata_bytes, fill)}}));
  constexpr size_t kFrame = 16384;
  const uint8_t end_headers = block.size() <= kFrame ? h2::flags::kEndHeaders : 0;
  h.client.headers_raw(id, std::string_view(block).substr(0, kFrame), h2::flags::kEndStream | end_headers);
  for (size_t off = kFrame; off < block.size(); off += kFrame) {
    h.client.continuation(id, std::string_view(block).substr(off, kFrame), off + kFrame >= block.size());
  }
  const size_t before = h.streams.size();
  h.send();
  if (h.streams.size() == before) return false;
  TestStream* s = h.streams.back();
  if (h.transport.send_status(*s, rpc::Status())) return false;
  h.write();
  h.end_call(*s);
  // The harness keeps deleted streams: what a deleted one held goes with it here, so that only
  // the transport's own references remain.
  s->method.clear();
  s->ctx.reset();
  return true;
}

TEST(IdleRequestMemory, WhatAnIdleConnectionKeepsOfItsLastRequestIsCharged) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Room for one such call at a time: its 2 MiB header block passes the open blocks' part of the
  // budget (a quarter of its limit).
  rpc::MemoryBudget budget(10 * kMiB, 10 * kMiB);
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<TransportHarness>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<TransportHarness>(budget));
    conns.back()->handshake();
  }
  const size_t base = heap_in_use();
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(large_call(*conns[i], 1, 2 * kMiB, static_cast<char>('a' + i))) << i;
  }
  const size_t held_idle = heap_in_use() - base;
  const size_t charged_idle = budget.used();
  // A whole idle period after the calls ended.
  for (auto& c : conns) {
    c->clock.advance(rpc::IdleRetention::kIdle);
    c->transport.on_timer();
  }
  const size_t held_swept = heap_in_use() - base;
  const size_t charged_swept = budget.used();
  const size_t freed_by_sweep = held_idle - held_swept;
  std::printf("idle: held %zu charged %zu; after the sweeps: held %zu charged %zu\n", held_idle, charged_idle,
              held_swept, charged_swept);
  // Every budget admitted each call (each ended before the next began), yet the idle
  // connections together keep several times the whole budget, none of it charged.
  EXPECT_LE(freed_by_sweep, charged_idle - charged_swept + kMiB)
      << "idle connections kept " << freed_by_sweep << " bytes of ended requests, uncharged, against a budget of "
      << budget.limit();
  for (auto& c : conns) EXPECT_FALSE(c->transport.keeps_last_request());
}

// Where the line runs: a request of ordinary size is kept across the idle gap, one whose
// metadata alone passes what an idle connection may keep is not.
TEST(IdleRequestMemory, OnlyASmallLastRequestIsKeptAcrossTheIdleGap) {
  struct Case {
    size_t metadata_bytes;
    bool kept;
  } cases[] = {{16, true}, {1000, true}, {rpc::LastRequest::kMaxKeptBytes, false}, {64 * 1024, false}};
  for (const Case& c : cases) {
    TransportHarness h;
    h.handshake();
    const std::optional<rpc::TimePoint> keepalive = h.transport.next_deadline();
    ASSERT_TRUE(large_call(h, 1, c.metadata_bytes, 'm')) << c.metadata_bytes;
    EXPECT_EQ(h.transport.keeps_last_request(), c.kept) << c.metadata_bytes;
    // Only what is kept is timed.
    EXPECT_EQ(h.transport.next_deadline() != keepalive, c.kept) << c.metadata_bytes;
  }
}

// A large request goes with its block even while other calls keep the connection busy: a call
// held open must not keep a large block that ended beside it, uncharged, for as long as it runs.
TEST(IdleRequestMemory, ALargeRequestIsNotKeptWhileOtherCallsRun) {
  struct Case {
    size_t metadata_bytes;
    bool kept;
  } cases[] = {{1000, true}, {64 * 1024, false}, {2 * 1024 * 1024, false}};
  for (const Case& c : cases) {
    TransportHarness h;
    h.handshake();
    ASSERT_NE(h.open(1), nullptr);  // held open throughout
    const size_t base = heap_in_use();
    ASSERT_TRUE(large_call(h, 3, c.metadata_bytes, 'm')) << c.metadata_bytes;
    EXPECT_EQ(h.transport.live_streams(), 1u);
    EXPECT_EQ(h.transport.keeps_last_request(), c.kept) << c.metadata_bytes;
    const size_t held = heap_in_use() - base;
    EXPECT_LT(held, rpc::LastRequest::kMaxKeptBytes + 64 * 1024)
        << c.metadata_bytes << " bytes of metadata left " << held << " bytes held beside the open call";
  }
}

}  // namespace
