// Asking for the idle sweep may allocate (the loop's list of sources); re-arming it must not. An
// allocation that fails there must end at most a connection, never the process, and must not
// leave a stream half released.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "server/io/loop.h"
#include "server/io/socket_connection.h"
#include "server/memory/budget.h"
#include "server/transport/transport.h"
#include "tests/transport/support/transport_harness.h"

namespace {
thread_local bool g_fail_next = false;  // the next allocation on this thread fails
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  if (g_fail_next) {
    g_fail_next = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using rpc::io::Loop;
using rpc::io::Pollable;

class Quiet : public Pollable {
 public:
  void on_events(uint32_t) override {}
  void on_timer() override {}
  void on_deferred() override {}
};

using srvtest::TestStream;

// After the handshake a connection's heap is its SocketConnection (the Transport inside it) and
// its loop timer entry, nothing else (tests/transport/transport_test's TransportIdleMemory): this
// bound keeps an idle connection well under 1.5 KiB of memory, so every field added to either has
// to pay its way. The idle sweep is what brings a connection that served calls back to it.
static_assert(sizeof(rpc::io::SocketConnection) <= 1024, "an idle connection's object grew past 1 KiB");

std::string client_request() {
  std::string out(rpc::Transport::kClientPreface);
  h2::append_frame_header(out, {0, 4, 0, 0});
  const h2::HeaderField fields[] = {
      {":method", "POST"}, {":scheme", "http"}, {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
      {"content-type", "application/grpc"}, {"te", "trailers"},
  };
  h2::hpack::Encoder enc;
  std::string block;
  enc.encode_block(fields, block);
  h2::append_header_block(out, 1, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, true);
  return out;
}

void drain(rpc::Transport& t) {
  std::string out;
  while (t.write(out) == rpc::Writer::Outcome::kBatchFull) out.clear();
}

TEST(IdleSweepAlloc, ACallThatEndsWhileAskingForASweepFailsToAllocateIsStillReleased) {
  Loop loop(0);  // never started: its state is only touched here
  Quiet self;
  rpc::MemoryBudget budget(size_t{1} << 20, size_t{1} << 20);
  {
    srvtest::TransportHarness h(budget);
    h.hold_calls = false;
    // As SocketConnection: asks its loop for sweeps; the loop's first list slot fails to allocate.
    bool listed = true;
    h.answer_idle_sweep = [&] {
      g_fail_next = true;
      listed = loop.sweep_later(&self);
      return listed;
    };
    rpc::Transport& t = h.transport;
    std::string out;
    t.write(out);
    const std::string in = client_request();
    ASSERT_EQ(t.on_bytes({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), in.size());
    ASSERT_EQ(h.streams.size(), 1u);
    TestStream* s = h.streams[0];
    t.retain(s);  // the call's reference
    ASSERT_FALSE(t.send_status(*s, rpc::Status()));
    drain(t);
    ASSERT_EQ(t.live_streams(), 1u);
    bool threw = false;
    try {
      t.release(s);  // the call ends, as UnaryCall::end_call does (its caller catches bad_alloc)
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_FALSE(threw) << "release() let an allocation failure of the sweep request escape";
    EXPECT_FALSE(listed) << "the loop could not list the connection";
    EXPECT_FALSE(t.keeps_last_request()) << "unlisted, so nothing is kept for a sweep that will not come";
    EXPECT_EQ(t.live_streams(), 0u);
    EXPECT_TRUE(s->deleted) << "the stream was never deleted";
    EXPECT_EQ(budget.used(), rpc::Transport::kHpackTablesCost) << "the stream's charge was never given back";
  }
}

class Rearming final : public Quiet {
 public:
  bool on_idle_sweep() override {
    g_fail_next = true;  // were the re-arm to allocate, right after this returns, it would fail
    return true;
  }
};

TEST(IdleSweepAllocDeathTest, AFailedReArmOfTheSweepTimerDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* loop = new Loop(0);
        loop->start();
        auto* source = new Rearming;
        loop->post([loop, source] { loop->sweep_later(source); });
        std::this_thread::sleep_for(Loop::kIdleSweepPeriod * 2 + std::chrono::milliseconds(500));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the loop thread let bad_alloc escape from its idle sweep";
}

}  // namespace
