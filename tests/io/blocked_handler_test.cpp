// A handler that blocks on a real event loop: the loop is handed over, so the connection's next
// call is handled and answered meanwhile. Real UnaryCalls through the transport harness, serving
// the scripted Inventory service, on a loop whose threads the test waits for in real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "server/call/call.h"
#include "server/io/loop.h"
#include "tests/call/support/inventory_calls.h"

namespace {

using namespace std::chrono_literals;
using srvtest::grpc_request;
using srvtest::message;
using srvtest::Reply;
using srvtest::Seen;
using srvtest::seen;
using srvtest::Service;
using srvtest::TransportHarness;
using testing::ElementsAre;
namespace inv = srvtest::inv;

// A one-shot flag that other threads can wait for.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs fn on the loop's thread (whichever thread owns the loop now) and waits for it.
void run_on(rpc::io::Loop& loop, const std::function<void()>& fn) {
  Event done;
  loop.post([&] {
    fn();
    done.set();
  });
  ASSERT_TRUE(done.wait(10s));
}

TEST(CallOnLoop, BlockedHandlerDoesNotHoldUpTheNextCallOfItsLoop) {
  // A loop's threads live as long as the process: the loop is never destroyed.
  static rpc::io::Loop* loop = [] {
    auto* l = new rpc::io::Loop(0);
    l->start();
    return l;
  }();
  Service service;
  Event first_started, release_first, second_ran;
  service.impl->script = [&, calls = std::make_shared<std::atomic<int>>(0)](rpc::CallContext&) {
    if (calls->fetch_add(1) == 0) {
      first_started.set();
      release_first.wait(20s);
    } else {
      second_ran.set();
    }
    return Reply{std::make_unique<inv::GetEntityReply>(), rpc::Error()};
  };
  srvtest::RecordingDiagnostics call_log;
  rpc::UnaryCallFactory calls(service.registry(), *loop, call_log);
  std::unique_ptr<TransportHarness> h;
  run_on(*loop, [&] {
    h = std::make_unique<TransportHarness>();
    h->factory = &calls;
    h->handshake();
    // Both requests arrive in one event: both handlers are queued on the loop, the first first.
    for (uint32_t id : {1u, 3u}) {
      h->client.headers(id, grpc_request(), false);
      h->client.data(id, message(0, 0), true);
    }
    h->send();
  });
  EXPECT_TRUE(first_started.wait(10s));
  // The second call is handled and answered while the first handler still blocks.
  EXPECT_TRUE(second_ran.wait(10s));
  Seen second, first;
  for (int i = 0; i < 1000 && !second.status; ++i) {
    run_on(*loop, [&] {
      h->write();
      second = seen(*h, 3);
      first = seen(*h, 1);
    });
    if (!second.status) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(second.status, "0");
  EXPECT_THAT(second.data, ElementsAre(std::string(5, '\0')));
  EXPECT_TRUE(first.frames.empty());
  release_first.set();
  for (int i = 0; i < 1000 && !first.status; ++i) {
    run_on(*loop, [&] {
      h->write();
      first = seen(*h, 1);
    });
    if (!first.status) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(first.status, "0");
  EXPECT_THAT(first.data, ElementsAre(std::string(5, '\0')));
  run_on(*loop, [&] {
    EXPECT_EQ(h->transport.live_streams(), 0u);
    h.reset();
  });
}

}  // namespace
