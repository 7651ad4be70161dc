// The loop's graveyard: ended connections let go of their memory a bounded amount per loop
// round, oldest first, and the loop's other work (here a posted function and a timer, standing
// for other connections' I/O) runs between the slices rather than after all of them.
#include "server/io/graveyard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/io/loop.h"

namespace {

using namespace std::chrono_literals;
using rpc::io::Graveyard;
using rpc::io::Loop;

// A loop's threads live as long as the process, so a loop is never destroyed.
Loop& new_loop() {
  static std::atomic<int> next{100};
  auto* loop = new Loop(next++);
  loop->start();
  return *loop;
}

// Runs fn on the loop thread and waits for it.
void run_on(Loop& loop, std::function<void()> fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  loop.post([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
}

// `work` units to let go of; records what each reap() was given and spent.
class Dead final : public rpc::io::Reapable {
 public:
  explicit Dead(size_t work) : left(work) {}
  bool reap(size_t& budget) override {
    given.push_back(budget);
    size_t take = std::min(budget, left);
    left -= take;
    budget -= take;
    spent.push_back(take);
    return left == 0;
  }
  void reaped() override { ++reaped_calls; }

  size_t left;
  std::vector<size_t> given;
  std::vector<size_t> spent;
  int reaped_calls = 0;
};

// Every round gives the dead no more than kWorkPerRound between them, oldest first, and each is
// told once that it is done.
TEST(Graveyard, EachRoundSpendsAtMostItsShare) {
  Loop& loop = new_loop();
  Dead first(10 * Graveyard::kWorkPerRound + 7);
  Dead second(Graveyard::kWorkPerRound / 2);
  Dead third(3);
  bool all_done = false;
  size_t rounds = 0;
  run_on(loop, [&] {
    Graveyard& g = loop.graveyard();
    g.add(&first);
    g.add(&second);
    g.add(&third);
  });
  for (int i = 0; i < 1000 && !all_done; ++i) {
    run_on(loop, [&] {
      all_done = loop.graveyard().empty();
      rounds = loop.graveyard().rounds();
    });
  }
  ASSERT_TRUE(all_done);
  EXPECT_EQ(first.left + second.left + third.left, 0u);
  EXPECT_EQ(first.reaped_calls + second.reaped_calls + third.reaped_calls, 3);
  // 11 rounds for the first; the second and third share its last round and the one after.
  EXPECT_GE(rounds, 11u);
  for (size_t b : first.given) EXPECT_EQ(b, Graveyard::kWorkPerRound);
  // Whatever the first left of its last round went to the next ones.
  ASSERT_FALSE(second.given.empty());
  EXPECT_EQ(second.given.front(), Graveyard::kWorkPerRound - 7);
}

// A posted function and a due timer run while a long teardown is still under way.
TEST(Graveyard, OtherWorkRunsBetweenSlices) {
  Loop& loop = new_loop();
  constexpr size_t kRounds = 2000;
  Dead big(kRounds * Graveyard::kWorkPerRound);

  class Timer final : public rpc::io::Pollable {
   public:
    void on_events(uint32_t) override {}
    void on_timer() override { fired_at_round = graveyard->rounds(); }
    void on_deferred() override {}
    Graveyard* graveyard = nullptr;
    size_t fired_at_round = SIZE_MAX;
  } timer;

  size_t posted_at_round = SIZE_MAX;
  run_on(loop, [&] {
    timer.graveyard = &loop.graveyard();
    loop.graveyard().add(&big);
    loop.set_timer(&timer, loop.clock().now());
    // Posted from the loop itself: it waits in the inbox like another thread's post.
    loop.post([&] { posted_at_round = loop.graveyard().rounds(); });
  });
  for (int i = 0; i < 10000; ++i) {
    bool done = false;
    run_on(loop, [&] { done = loop.graveyard().empty(); });
    if (done) break;
  }
  run_on(loop, [&] { loop.forget(&timer); });
  EXPECT_EQ(big.left, 0u);
  EXPECT_LE(timer.fired_at_round, 2u) << "the timer waited for the teardown";
  EXPECT_LE(posted_at_round, 2u) << "the posted function waited for the teardown";
  EXPECT_GE(big.given.size(), kRounds);
}

}  // namespace
