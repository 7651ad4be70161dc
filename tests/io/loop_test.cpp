// The event loop's stall hand-over: a task that blocks must not hold up the loop's other tasks,
// posted functions or timers, and its completion still runs on the loop. Stalls take real time
// (the monitor reads the steady clock), so the bounds are generous against a 300 ms stall: a loop
// that waited for the stalled task would miss them by far. Timers run on a loop's own clock: a
// ManualClock moves them without waiting.
#include "server/io/loop.h"

#include <dirent.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rpc::io::Loop;
using Clock = std::chrono::steady_clock;

constexpr auto kStall = 300ms;
// How late work may start while another task stalls: far below kStall, far above the
// monitor's millisecond tick, so a busy machine does not make the test flaky.
constexpr auto kPromptly = 100ms;
constexpr auto kGiveUp = 5s;

// A loop's threads live as long as the process, so a loop is never destroyed (nor its clock).
// Every loop of this binary is made here, so loops_made() is the monitor's count of loops.
std::mutex loops_mu;
std::vector<Loop*> loops;
Loop& new_loop(const rpc::Clock& clock = rpc::SteadyClock::instance()) {
  std::lock_guard<std::mutex> lock(loops_mu);
  loops.push_back(new Loop(static_cast<int>(loops.size()), clock));
  loops.back()->start();
  return *loops.back();
}
size_t loops_made() {
  std::lock_guard<std::mutex> lock(loops_mu);
  return loops.size();
}

// A one-shot flag with a time stamp that other threads can wait for.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) return;
    set_ = true;
    at_ = Clock::now();
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGiveUp, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  Clock::time_point at() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  Clock::time_point at_{};
};

// Runs fn on the loop and waits for it.
void run_on(Loop& loop, std::function<void()> fn) {
  Event done;
  loop.post([&] {
    fn();
    done.set();
  });
  ASSERT_TRUE(done.wait());
}

// Returns once a whole round of the loop has run after the call began: one that read the clock
// after it (and so fired every timer due by then). A posted function runs in one of the two
// looks at the inbox of a round, before its timers: the third one posted in a row runs after the
// timers of a round that began after the first was posted.
void settle(Loop& loop) {
  for (int i = 0; i < 3; ++i) run_on(loop, [] {});
}

// The kernel ids of the process's threads now.
std::set<pid_t> live_threads() {
  std::set<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
  return out;
}

class RecordingTask final : public rpc::io::Task {
 public:
  RecordingTask(Loop& loop, std::chrono::milliseconds block) : loop_(loop), block_(block) {}

  void run() override {
    run_tid = gettid();
    run_thread = std::this_thread::get_id();
    ran_on_loop = loop_.on_loop_thread();
    started.set();
    if (block_.count() > 0) std::this_thread::sleep_for(block_);
    finished.set();
  }
  void complete() override {
    complete_on_loop = loop_.on_loop_thread();
    complete_thread = std::this_thread::get_id();
    complete_after_run = finished.is_set();
    completed.set();
  }

  Event started, finished, completed;
  std::thread::id run_thread, complete_thread;
  pid_t run_tid = 0;
  bool ran_on_loop = false;
  bool complete_on_loop = false;
  bool complete_after_run = false;

 private:
  Loop& loop_;
  std::chrono::milliseconds block_;
};

TEST(Loop, StalledTaskDoesNotHoldUpTheNextTask) {
  Loop& loop = new_loop();
  RecordingTask stall(loop, std::chrono::duration_cast<std::chrono::milliseconds>(kStall));
  RecordingTask quick(loop, 0ms);
  const auto t0 = Clock::now();
  loop.post([&] {
    loop.enqueue_task(&stall);
    loop.enqueue_task(&quick);
  });
  ASSERT_TRUE(quick.completed.wait());
  EXPECT_LT(quick.started.at() - t0, kPromptly);
  RecordProperty("handover_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(quick.started.at() - t0).count()));
  EXPECT_FALSE(stall.finished.is_set()) << "the quick task ran while the other one still blocked";
  EXPECT_TRUE(quick.ran_on_loop);
  EXPECT_TRUE(quick.complete_on_loop);
  ASSERT_TRUE(stall.started.wait());  // its fields are written before it signals
  EXPECT_NE(quick.run_thread, stall.run_thread) << "the loop moved to a fresh thread";

  // The stalled task's completion comes back to the loop, after its run.
  ASSERT_TRUE(stall.completed.wait());
  EXPECT_TRUE(stall.ran_on_loop);
  EXPECT_TRUE(stall.complete_on_loop);
  EXPECT_TRUE(stall.complete_after_run);
  EXPECT_NE(stall.complete_thread, stall.run_thread);
  EXPECT_GE(stall.completed.at() - stall.started.at(), kStall);
}

TEST(Loop, PostedFunctionRunsWhileATaskStalls) {
  Loop& loop = new_loop();
  RecordingTask stall(loop, std::chrono::duration_cast<std::chrono::milliseconds>(kStall));
  loop.post([&] { loop.enqueue_task(&stall); });
  ASSERT_TRUE(stall.started.wait());
  std::this_thread::sleep_for(20ms);  // well into the stall
  Event ran;
  bool on_loop = false;
  const auto posted = Clock::now();
  loop.post([&] {
    on_loop = loop.on_loop_thread();
    ran.set();
  });
  ASSERT_TRUE(ran.wait());
  EXPECT_LT(ran.at() - posted, kPromptly);
  RecordProperty("posted_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(ran.at() - posted).count()));
  EXPECT_FALSE(stall.finished.is_set());
  EXPECT_TRUE(on_loop);
  ASSERT_TRUE(stall.completed.wait());
  EXPECT_TRUE(stall.complete_on_loop);
}

TEST(Loop, EachStallIsHandedOverInTurn) {
  Loop& loop = new_loop();
  const auto block = std::chrono::duration_cast<std::chrono::milliseconds>(kStall);
  RecordingTask first(loop, block), second(loop, block), quick(loop, 0ms);
  const auto t0 = Clock::now();
  loop.post([&] {
    loop.enqueue_task(&first);
    loop.enqueue_task(&second);
    loop.enqueue_task(&quick);
  });
  ASSERT_TRUE(quick.completed.wait());
  EXPECT_LT(quick.started.at() - t0, kPromptly);
  EXPECT_LT(second.started.at() - t0, kPromptly);
  ASSERT_TRUE(first.completed.wait());
  ASSERT_TRUE(second.completed.wait());
  for (RecordingTask* t : {&first, &second}) {
    EXPECT_TRUE(t->complete_on_loop);
    EXPECT_TRUE(t->complete_after_run);
  }
  // The loop still serves after both stalls.
  RecordingTask after(loop, 0ms);
  run_on(loop, [&] { loop.enqueue_task(&after); });
  ASSERT_TRUE(after.completed.wait());
  EXPECT_TRUE(after.complete_on_loop);
}

TEST(Loop, ThreadsLeftByStallsTakeOverLaterOnes) {
  // Three stalls in a row hand the loop over three times. Once they are done, the threads they
  // used park; the next three stalls run on those threads, none on a new one.
  Loop& loop = new_loop();
  const auto block = 100ms;
  auto burst = [&](std::vector<std::unique_ptr<RecordingTask>>& tasks) {
    for (int i = 0; i < 3; ++i) tasks.push_back(std::make_unique<RecordingTask>(loop, block));
    loop.post([&] {
      for (auto& t : tasks) loop.enqueue_task(t.get());
    });
    for (auto& t : tasks) ASSERT_TRUE(t->completed.wait());
  };
  std::vector<std::unique_ptr<RecordingTask>> first, second;
  burst(first);
  std::this_thread::sleep_for(20ms);  // the stalled threads park after their completions are posted
  const std::set<pid_t> before = live_threads();
  burst(second);
  for (auto& t : second) {
    EXPECT_TRUE(before.count(t->run_tid)) << "a stall ran on a thread made after the first burst";
    EXPECT_TRUE(t->complete_on_loop);
  }
  EXPECT_LE(live_threads().size(), before.size());
  EXPECT_GE(Loop::spare_thread_cap(), Loop::kMinSpareThreads);
}

class TimerProbe final : public rpc::io::Pollable {
 public:
  using Firings = std::vector<std::pair<int, rpc::TimePoint>>;
  TimerProbe(int id, const Loop& loop, std::mutex& mu, Firings& fired, Event& enough, size_t want)
      : id_(id), loop_(loop), mu_(mu), fired_(fired), enough_(enough), want_(want) {}
  void on_events(uint32_t) override {}
  void on_deferred() override {}
  void on_timer() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The loop's own time of the round, so that "early" is exact.
    fired_.emplace_back(id_, loop_.clock().now());
    if (fired_.size() >= want_) enough_.set();
  }

 private:
  int id_;
  const Loop& loop_;
  std::mutex& mu_;
  Firings& fired_;
  Event& enough_;
  size_t want_;
};

// On a ManualClock moved a millisecond at a time, each step given a round of its own: every
// timer fires in the round of the step it is due at, in order, and none twice.
TEST(Loop, TimersFireInOrderAtTheirTimeOnTheLoopsClock) {
  static rpc::ManualClock clock;
  Loop& loop = new_loop(clock);
  std::mutex mu;
  TimerProbe::Firings fired;
  Event five;
  std::vector<std::unique_ptr<TimerProbe>> probes;
  for (int i = 0; i < 6; ++i) probes.push_back(std::make_unique<TimerProbe>(i, loop, mu, fired, five, 5));
  const rpc::TimePoint base = clock.now();
  run_on(loop, [&] {
    loop.set_timer(probes[0].get(), base + 30ms);
    loop.set_timer(probes[5].get(), base + 11ms);  // close behind another: not fired with it
    loop.set_timer(probes[1].get(), base + 10ms);
    loop.set_timer(probes[2].get(), base + 20ms);
    loop.set_timer(probes[3].get(), base + 5ms);   // replaced below: fires once, at 40 ms
    loop.set_timer(probes[3].get(), base + 40ms);
    loop.set_timer(probes[4].get(), base + 15ms);  // cancelled below
    loop.cancel_timer(probes[4].get());
  });
  for (int ms = 1; ms <= 60; ++ms) {
    clock.set(base + std::chrono::milliseconds(ms));
    settle(loop);
  }
  TimerProbe::Firings got;
  {
    std::lock_guard<std::mutex> lock(mu);
    got = fired;
  }
  ASSERT_EQ(got.size(), 5u);
  const int order[] = {1, 5, 2, 0, 3};
  const std::chrono::milliseconds due[] = {10ms, 11ms, 20ms, 30ms, 40ms};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, order[i]) << i;
    EXPECT_EQ(got[i].second, base + due[i]) << "not fired in the round of its time: " << i;
  }
  run_on(loop, [&] {
    for (auto& p : probes) loop.forget(p.get());
  });
}

// The stalled thread's loop goes on firing timers: moved past a timer's time while a task
// blocks, the loop's clock fires it on the thread that took the loop over.
TEST(Loop, TimerFiresWhileATaskStalls) {
  static rpc::ManualClock clock;
  Loop& loop = new_loop(clock);
  std::mutex mu;
  TimerProbe::Firings fired;
  Event one;
  TimerProbe probe(7, loop, mu, fired, one, 1);
  RecordingTask stall(loop, std::chrono::duration_cast<std::chrono::milliseconds>(kStall));
  const rpc::TimePoint set_at = clock.now();
  run_on(loop, [&] {
    loop.set_timer(&probe, set_at + 50ms);
    loop.enqueue_task(&stall);
  });
  ASSERT_TRUE(stall.started.wait());
  clock.set(set_at + 50ms - 1ns);
  settle(loop);
  EXPECT_FALSE(one.is_set()) << "fired early";
  clock.set(set_at + 50ms);
  settle(loop);
  EXPECT_TRUE(one.is_set());
  EXPECT_FALSE(stall.finished.is_set()) << "the timer waited for the stalled task";
  ASSERT_TRUE(stall.completed.wait());
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].second, set_at + 50ms);
  }
  run_on(loop, [&] { loop.forget(&probe); });
}

// What a connection retires from its deferred work (say, after writing its closing GOAWAY) is
// deleted in the same round, with nothing else to wake the loop: a loop left waiting for an event
// would keep every such connection, and all it holds, for as long as it stays idle.
class RetiredFromDeferredWork final : public rpc::io::Pollable {
 public:
  RetiredFromDeferredWork(Loop& loop, Event& deleted) : loop_(loop), deleted_(deleted) {}
  ~RetiredFromDeferredWork() override { deleted_.set(); }
  void on_events(uint32_t) override {}
  void on_timer() override {}
  void on_deferred() override { loop_.retire(this); }

 private:
  Loop& loop_;
  Event& deleted_;
};

TEST(Loop, WhatDeferredWorkRetiresIsDeletedWithoutAnotherEvent) {
  Loop& loop = new_loop();
  Event deleted;
  loop.post([&] { loop.defer(new RetiredFromDeferredWork(loop, deleted)); });
  EXPECT_TRUE(deleted.wait()) << "the retired object is still waiting for the loop's next event";
}


// What a monitor sweep holds keeps the monitor ticking until the sweep has given it all back;
// then the monitor sleeps (no more calls), and wake_monitor_sweeps() starts it again.
std::atomic<int> sweep_calls{0};
std::atomic<bool> sweep_holds{false};

TEST(Loop, MonitorSweepsRunWhileTheyHoldMemoryAndTheMonitorSleepsAfterwards) {
  new_loop();
  static bool registered = [] {
    Loop::on_monitor_sweep([] {
      sweep_calls.fetch_add(1);
      return sweep_holds.load();
    });
    return true;
  }();
  (void)registered;
  sweep_holds = true;
  Loop::wake_monitor_sweeps();
  // Longer than the monitor stays awake with nothing to do (a thousand ticks).
  std::this_thread::sleep_for(1500ms);
  int before = sweep_calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(sweep_calls.load(), before) << "the monitor fell asleep while the sweep held memory";

  sweep_holds = false;
  auto quiet_since = Clock::now();
  int last = sweep_calls.load();
  // The monitor sleeps after a thousand quiet ticks: seconds, on a loaded machine under a
  // sanitizer. The wait ends as soon as it is quiet.
  for (auto end = Clock::now() + 60s; Clock::now() < end && Clock::now() - quiet_since < 300ms;) {
    std::this_thread::sleep_for(10ms);
    if (int now = sweep_calls.load(); now != last) {
      last = now;
      quiet_since = Clock::now();
    }
  }
  EXPECT_GE(Clock::now() - quiet_since, 300ms) << "the monitor kept sweeping with nothing held";

  sweep_holds = true;
  Loop::wake_monitor_sweeps();
  bool woke = false;
  for (auto end = Clock::now() + kGiveUp; Clock::now() < end && !woke;) {
    std::this_thread::sleep_for(5ms);
    woke = sweep_calls.load() > last;
  }
  EXPECT_TRUE(woke) << "wake_monitor_sweeps() did not wake the monitor";
  sweep_holds = false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The busy lane

// A source with endless work: each turn spins for `turn` and asks for another.
class Hog final : public rpc::io::Pollable {
 public:
  Hog(Loop& loop, std::chrono::microseconds turn) : loop_(loop), turn_(turn) {}
  void on_events(uint32_t) override {}
  void on_timer() override {}
  void on_deferred() override {}
  void on_busy() override {
    turns.fetch_add(1, std::memory_order_relaxed);
    const auto until = Clock::now() + turn_;
    while (Clock::now() < until) {
    }
    if (!stop.load(std::memory_order_relaxed)) loop_.make_busy(this);
  }
  std::atomic<int> turns{0};
  std::atomic<bool> stop{false};

 private:
  Loop& loop_;
  const std::chrono::microseconds turn_;
};

// A socket whose readable event records when it was handled.
class Listener final : public rpc::io::Pollable {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  void on_events(uint32_t) override {
    char b[64];
    while (::read(fd_, b, sizeof b) > 0) {
    }
    handled.set();
  }
  void on_timer() override {}
  void on_deferred() override {}
  Event handled;

 private:
  int fd_;
};

// Sources that always have more work take turns in a slice of each round: an event of a source
// that is not behind is handled within about a slice, not after every one of them has had a turn.
TEST(LoopBusyLane, AnEventIsNotHeldBehindTheSourcesThatAreBehind) {
  Loop& loop = new_loop();
  constexpr int kHogs = 200;
  constexpr auto kTurn = 500us;  // a round of every hog would take 100 ms
  std::vector<std::unique_ptr<Hog>> hogs;
  for (int i = 0; i < kHogs; ++i) hogs.push_back(std::make_unique<Hog>(loop, kTurn));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Listener light(fds[0]);
  run_on(loop, [&] {
    loop.add_fd(fds[0], EPOLLIN | EPOLLET, &light);
    for (auto& h : hogs) loop.make_busy(h.get());
  });
  std::this_thread::sleep_for(50ms);  // the hogs are well into their turns
  const auto sent = Clock::now();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(light.handled.wait());
  const auto waited = light.handled.at() - sent;
  EXPECT_LT(waited, 25ms) << "the event waited behind the busy sources";
  // And the busy sources take their turns in order: within two rounds of them, each had one.
  std::this_thread::sleep_for(2 * kHogs * kTurn);
  int least = INT32_MAX;
  for (auto& h : hogs) least = std::min(least, h->turns.load());
  EXPECT_GE(least, 1) << "a busy source was passed over";
  run_on(loop, [&] {
    for (auto& h : hogs) {
      h->stop = true;
      loop.forget(h.get());
    }
    loop.remove_fd(fds[0]);
    loop.forget(&light);
  });
  ::close(fds[0]);
  ::close(fds[1]);
}

// Threads that take `count` places at the heavy works and hold them until let go, one by one
// (release(i)) or all at once (the destructor).
class HeavyPlaceHolders {
 public:
  HeavyPlaceHolders(Loop& loop, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      releases_.push_back(std::make_unique<Event>());
      threads_.emplace_back([this, &loop, release = releases_.back().get()] {
        loop.begin_heavy_work();
        ++held_;
        release->wait();
        loop.end_heavy_work();
      });
    }
    while (held_.load() < static_cast<int>(count)) std::this_thread::sleep_for(1ms);
  }
  ~HeavyPlaceHolders() {
    for (auto& r : releases_) r->set();
    for (auto& t : threads_) t.join();
  }
  void release(size_t i) { releases_[i]->set(); }

 private:
  std::vector<std::unique_ptr<Event>> releases_;
  std::vector<std::thread> threads_;
  std::atomic<int> held_{0};
};

// A heavy task (a large request's handler) whose work may start at once runs on its loop's
// thread, with no hand-off, and the loop goes on on another thread once it runs long. One that
// would wait for its turn at the heavy works never holds its loop, not even for the moment the
// monitor needs to notice a stall: the loop goes to another thread before the task starts.
TEST(LoopHeavyTasks, AHeavyTaskRunsOnItsLoopUnlessItWouldWaitForItsTurn) {
  for (const bool places_taken : {false, true}) {
    SCOPED_TRACE(places_taken ? "every place at the heavy works taken" : "a place free");
    Loop& loop = new_loop();
    std::optional<HeavyPlaceHolders> holders;
    if (places_taken) holders.emplace(loop, loops_made());
    RecordingTask heavy(loop, std::chrono::duration_cast<std::chrono::milliseconds>(kStall));
    loop.post([&] { loop.enqueue_heavy_task(&heavy); });
    ASSERT_TRUE(heavy.started.wait());
    EXPECT_EQ(heavy.ran_on_loop, !places_taken);
    Event ran;
    std::thread::id ran_on;
    const auto posted = Clock::now();
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      ran.set();
    });
    ASSERT_TRUE(ran.wait());
    EXPECT_LT(ran.at() - posted, kPromptly);
    EXPECT_NE(ran_on, heavy.run_thread);
    EXPECT_FALSE(heavy.finished.is_set());
    ASSERT_TRUE(heavy.completed.wait());
    EXPECT_TRUE(heavy.complete_on_loop);
    EXPECT_TRUE(heavy.complete_after_run);
  }
}

// The CPU-bound parts of heavy tasks run at most one per loop at a time, whoever asks, and in
// the order they asked: a crowd of large decodes on a few CPUs waits instead of taking turns on
// them with the loops.
TEST(LoopHeavyTasks, HeavyWorkRunsAtMostOnePerLoopInTheOrderAsked) {
  Loop& loop = new_loop();
  const size_t width = loops_made();
  std::atomic<int> inside{0}, most{0};
  auto work = [&] {
    loop.begin_heavy_work();
    const int now = ++inside;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --inside;
    loop.end_heavy_work();
  };
  std::vector<std::thread> crowd;
  for (size_t i = 0; i < 3 * width; ++i) crowd.emplace_back(work);
  for (auto& t : crowd) t.join();
  EXPECT_EQ(most.load(), static_cast<int>(width)) << "heavy works at once, with " << width << " loops";

  // Order: with every place taken, the one who asked first takes the first place given back.
  HeavyPlaceHolders holders(loop, width);
  std::mutex order_mu;
  std::vector<int> order;
  auto waiter = [&](int who) {
    loop.begin_heavy_work();
    {
      std::lock_guard<std::mutex> lock(order_mu);
      order.push_back(who);
    }
    loop.end_heavy_work();
  };
  std::thread first(waiter, 1);
  std::this_thread::sleep_for(30ms);  // well after the first has asked
  std::thread second(waiter, 2);
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> lock(order_mu);
    EXPECT_TRUE(order.empty()) << "a heavy work started while every place was taken";
  }
  holders.release(0);  // one place: the first waiter's, then (when it ends) the second's
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
