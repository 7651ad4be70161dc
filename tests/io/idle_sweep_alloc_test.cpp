// The time a connection lets go of its last request is one more deadline of its own loop timer.
// Arming it happens where a call ends (Transport::release, which must not throw), and there it
// only moves a timer the connection holds already: it allocates nothing, so no allocation can
// fail there, and a call that ends is always released. Nor does the loop allocate when a
// source re-arms its timer as it fires.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/clock.h"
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

using namespace std::chrono_literals;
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
// to pay its way. Letting go of the last request (IdleRetention) is what brings a connection that
// served calls back to it.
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

TEST(IdleRetentionTimer, ACallThatEndsArmsTheConnectionsTimerWithoutAllocating) {
  Loop loop(0);  // never started: its state is only touched here
  Quiet self;
  rpc::MemoryBudget budget(size_t{1} << 20, size_t{1} << 20);
  {
    srvtest::TransportHarness h(budget);
    h.hold_calls = false;
    rpc::Transport& t = h.transport;
    // As SocketConnection: every deadline change re-sets the connection's one loop timer, here
    // with the next allocation set to fail.
    bool failing = false;
    int moves = 0;
    h.on_deadline_changed = [&] {
      const std::optional<rpc::TimePoint> next = t.next_deadline();
      if (!next) return;
      g_fail_next = failing;  // were the move to allocate, it would throw
      loop.set_timer(&self, *next);
      g_fail_next = false;
      ++moves;
    };
    h.deadline_changed();  // as the connection starts: its timer is listed from then on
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
    failing = true;
    const int before = moves;
    h.clock.advance(3ms);
    bool threw = false;
    try {
      t.release(s);  // the call ends, as UnaryCall::end_call does
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    failing = false;
    EXPECT_FALSE(threw) << "release() let an allocation failure escape";
    EXPECT_EQ(moves, before + 1) << "the call's end moved the timer once";
    EXPECT_TRUE(t.keeps_last_request()) << "kept for the next call";
    EXPECT_EQ(t.next_deadline(), h.clock.now() + rpc::IdleRetention::kIdle);
    EXPECT_EQ(t.live_streams(), 0u);
    EXPECT_TRUE(s->deleted) << "the stream was never deleted";
    EXPECT_EQ(budget.used(), rpc::Transport::kHpackTablesCost) << "the stream's charge was never given back";
    h.clock.advance(rpc::IdleRetention::kIdle);
    t.on_timer();
    EXPECT_FALSE(t.keeps_last_request());
    EXPECT_EQ(budget.used(), rpc::Transport::kHpackTablesCost) << "what was kept was never charged";
    h.on_deadline_changed = nullptr;
  }
  loop.cancel_timer(&self);
}

// A source that re-arms its timer as it fires, with the re-arm's next allocation set to fail.
class Rearming final : public Quiet {
 public:
  Rearming(Loop& loop, const rpc::ManualClock& clock) : loop_(loop), clock_(clock) {}
  void on_timer() override {
    g_fail_next = true;
    try {
      loop_.set_timer(this, clock_.now() + 1s);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    g_fail_next = false;
    fired = true;
  }
  bool fired = false;
  bool failed = false;

 private:
  Loop& loop_;
  const rpc::ManualClock& clock_;
};

TEST(IdleRetentionTimer, ReArmingATimerAsItFiresDoesNotAllocate) {
  static rpc::ManualClock clock;
  auto* loop = new Loop(0, clock);  // its threads live as long as the process
  loop->start();
  static Rearming* source = new Rearming(*loop, clock);
  // Posted functions run on the loop's thread, where the source's state is.
  auto on_loop = [&](std::function<void()> fn) {
    std::atomic<bool> done{false};
    loop->post([&] {
      fn();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
  };
  on_loop([&] { loop->set_timer(source, clock.now() + 1s); });
  for (int round = 0; round < 3; ++round) {
    clock.advance(1s);
    // The round that reads the moved clock fires the timer; the posted look may come before it.
    bool fired = false, failed = false;
    for (auto give_up = std::chrono::steady_clock::now() + 10s; !fired && std::chrono::steady_clock::now() < give_up;) {
      on_loop([&] {
        fired = source->fired;
        failed = source->failed;
        source->fired = false;
      });
    }
    EXPECT_TRUE(fired) << round;
    EXPECT_FALSE(failed) << "the re-arm allocated, round " << round;
  }
  on_loop([&] { loop->forget(source); });
}

}  // namespace
