#pragma once
// Watches every loop for a task that has run too long, and keeps the threads that loops are
// handed to. It ticks every millisecond while tasks have been seen lately and sleeps otherwise, so
// an idle server costs no wake-ups.
//
// The threads: one per loop to begin with, and at most spare_cap() more, made as stalls need them.
// A thread whose loop was taken while it ran a task finishes the task and parks; the next stall
// takes the thread parked last (its stack and allocator arena are the warmest). So a burst of
// slow handlers leaves at most the cap of threads behind, and later bursts reuse them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/base/clock.h"

namespace rpc::io {

class Loop;

// The time the stall guard runs on: a loop stamps each task's start with it, the monitor
// measures the task against it.
inline int64_t stall_clock_ns() { return SteadyClock::instance().now().time_since_epoch().count(); }

class Monitor {
 public:
  // A parked thread, on its own stack while it waits for a loop.
  struct Parked {
    std::condition_variable cv;
    Loop* loop = nullptr;
  };
  static Monitor& instance() {
    static Monitor* m = new Monitor();  // never destroyed: loops outlive static destruction
    return *m;
  }

  // Starts the loop on a thread of its own.
  void add(Loop* loop);

  // Called by a loop when it starts a task; cheap when the monitor is already awake.
  void note_task() {
    if (asleep_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mu_);
      asleep_.store(false, std::memory_order_relaxed);
      cv_.notify_one();
    }
  }

  size_t spare_cap();

  // A thread set aside for a stalled loop: a parked one, or the right to start one.
  struct Reservation {
    Parked* parked = nullptr;
    bool spawn = false;
    explicit operator bool() const { return parked != nullptr || spawn; }
  };
  // A thread for the loop while its current thread runs a heavy task; none while heavy tasks
  // already hold 1/kHeavyShareDivisor of the spare threads, so that an ordinary handler that
  // stalls always finds one.
  Reservation reserve_heavy();
  // Gives the loop to the reserved thread and lowers the caller's priority to the stalled
  // tasks' own for the heavy task it is about to run (restored before it serves a loop again).
  void hand_off_heavy(Reservation r, Loop* loop);
  // The heavy task that hand_off_heavy was called for has ended.
  void heavy_done();
  static constexpr size_t kHeavyShareDivisor = 2;
  // The CPU-bound part of a heavy task: as many run at once as there are loops (one per CPU the
  // server uses), the others wait in the order they asked. Without the bound, dozens of large
  // decodes on one CPU take turns holding the allocator's and the kernel's memory locks, and a
  // loop that needs one waits behind a thread that the scheduler runs a sixteenth of the time.
  void begin_heavy_work();
  void end_heavy_work();
  // Whether a heavy work asked for now would start at once (nobody waits, a place is free).
  bool heavy_work_free();

  void on_park(void (*release)());
  void on_sweep(bool (*sweep)());

  // A loop let go of a lot of memory: the monitor gives the allocator's free pages back, off the
  // loops' threads, once the asking has been quiet for kTrimSettleNs (a burst of closing
  // connections is still freeing what they held while it asks), or kTrimMaxWaitNs after the
  // first ask in any case: large requests given back every few milliseconds also ask, and must
  // not keep what a teardown freed resident for as long as they come.
  void request_trim();
  static constexpr int64_t kTrimSettleNs = 20'000'000;
  static constexpr int64_t kTrimMaxWaitNs = 500'000'000;
  // Whether asks for a trim, the first at `first` and the latest at `last` (0: none), are ripe at `now`.
  static constexpr bool trim_ripe(int64_t first, int64_t last, int64_t now) {
    return last != 0 && (now - last >= kTrimSettleNs || now - first >= kTrimMaxWaitNs);
  }

 private:

  Monitor() = default;
  size_t spare_cap_locked() const;
  // How many heavy works may run at once: one per loop.
  size_t heavy_width();
  Reservation reserve();
  void cancel(Reservation r);
  void dispatch(Reservation r, Loop* loop);
  // The body of every loop thread: serve a loop until it is taken away, then wait for another.
  void serve(Loop* loop);
  // At most one trim a second, whoever asks (a parking thread or a loop's teardown).
  bool trim_due(int64_t now);
  Loop* park();
  void run();

  std::mutex mu_;  // the loop list and the monitor's sleep
  std::condition_variable cv_;
  std::vector<Loop*> loops_;
  std::vector<bool (*)()> sweeps_;
  bool started_ = false;
  std::atomic<bool> asleep_{false};
  std::atomic<int64_t> trim_asked_ns_{0};  // when a trim was last asked for; 0: none waiting
  std::atomic<int64_t> trim_first_ns_{0};  // when the first ask still waiting came; 0: none

  std::mutex pool_mu_;  // the threads
  size_t loop_count_ = 0;
  size_t threads_ = 0;  // loop threads alive: serving a loop, in a stalled task, or parked
  std::vector<Parked*> parked_;
  std::vector<Loop*> orphans_;  // taken from a stalled thread, waiting for a thread to serve them
  size_t heavy_running_ = 0;    // threads in a heavy task they were handed off for

  std::mutex work_mu_;  // the heavy works
  std::condition_variable work_cv_;
  uint64_t work_asked_ = 0;  // tickets handed out, in order
  uint64_t work_done_ = 0;   // works ended: ticket t may start once t < work_done_ + loops
  std::vector<void (*)()> park_hooks_;
  int64_t last_trim_ns_ = 0;
  static constexpr int64_t kTrimIntervalNs = 1'000'000'000;
  // How much lower a thread left in a stalled task runs than the loops (nice values).
  static constexpr int kStalledNice = 10;
  int base_nice_ = 0;  // the loops' nice value, read when the first loop starts
};

}  // namespace rpc::io
