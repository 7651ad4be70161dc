#include "server/io/monitor.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>

#include <chrono>
#include <system_error>
#include <thread>

#include "server/io/loop.h"

namespace rpc::io {

void Monitor::add(Loop* loop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    loops_.push_back(loop);
    if (!started_) {
      started_ = true;
      base_nice_ = getpriority(PRIO_PROCESS, 0);
      std::thread([this] { run(); }).detach();
    }
  }
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    ++loop_count_;
    ++threads_;
  }
  std::thread([this, loop] { serve(loop); }).detach();
}

size_t Monitor::spare_cap() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  return spare_cap_locked();
}

void Monitor::on_park(void (*release)()) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  park_hooks_.push_back(release);
}

void Monitor::on_sweep(bool (*sweep)()) {
  std::lock_guard<std::mutex> lock(mu_);
  sweeps_.push_back(sweep);
}

void Monitor::request_trim() {
  const int64_t now = stall_clock_ns();
  int64_t none = 0;
  trim_first_ns_.compare_exchange_strong(none, now, std::memory_order_relaxed);
  trim_asked_ns_.store(now, std::memory_order_relaxed);
  note_task();
}

size_t Monitor::spare_cap_locked() const {
  // With 4 loops this is 16, so the minimum of 32 applies; with 10 loops it is 40, allowing 50
  // threads in all.
  size_t per_loop = Loop::kSpareThreadsPerLoop * loop_count_;
  return per_loop > Loop::kMinSpareThreads ? per_loop : Loop::kMinSpareThreads;
}

Monitor::Reservation Monitor::reserve() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  Reservation r;
  if (!parked_.empty()) {
    r.parked = parked_.back();
    parked_.pop_back();
  } else if (threads_ < loop_count_ + spare_cap_locked()) {
    ++threads_;
    r.spawn = true;
  }
  return r;
}

Monitor::Reservation Monitor::reserve_heavy() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (heavy_running_ >= spare_cap_locked() / kHeavyShareDivisor) return {};
    ++heavy_running_;
  }
  Reservation r = reserve();
  if (!r) heavy_done();
  return r;
}

void Monitor::hand_off_heavy(Reservation r, Loop* loop) {
  dispatch(r, loop);
  (void)setpriority(PRIO_PROCESS, 0, base_nice_ + kStalledNice);
}

void Monitor::heavy_done() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  --heavy_running_;
}

size_t Monitor::heavy_width() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  return loop_count_ > 0 ? loop_count_ : 1;
}

void Monitor::begin_heavy_work() {
  const size_t width = heavy_width();
  std::unique_lock<std::mutex> lock(work_mu_);
  const uint64_t ticket = work_asked_++;
  work_cv_.wait(lock, [&] { return ticket < work_done_ + width; });
}

bool Monitor::heavy_work_free() {
  const size_t width = heavy_width();
  std::lock_guard<std::mutex> lock(work_mu_);
  return work_asked_ < work_done_ + width;
}

void Monitor::end_heavy_work() {
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    ++work_done_;
  }
  work_cv_.notify_all();
}

void Monitor::cancel(Reservation r) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (r.parked != nullptr) parked_.push_back(r.parked);
  if (r.spawn) --threads_;
}

void Monitor::dispatch(Reservation r, Loop* loop) {
  if (r.spawn) {
    try {
      std::thread([this, loop] { serve(loop); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (the system's limit): the next thread to park takes the loop.
      std::lock_guard<std::mutex> lock(pool_mu_);
      --threads_;
      orphans_.push_back(loop);
    }
    return;
  }
  // Setting the loop and notifying under the lock keep the Parked alive: it sits on the waiting
  // thread's stack, and park() cannot return before the lock is released.
  std::lock_guard<std::mutex> lock(pool_mu_);
  r.parked->loop = loop;
  r.parked->cv.notify_one();
}

void Monitor::serve(Loop* loop) {
  while (loop != nullptr) {
    loop->run_here();
    // Taken away while in a task, which has ended now: back to the loops' priority before this
    // thread may serve a loop again. A thread that may not raise its priority again (without
    // CAP_SYS_NICE, nice values only go up) ends instead of waiting as a spare.
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != base_nice_ && setpriority(PRIO_PROCESS, 0, base_nice_) != 0) {
      std::lock_guard<std::mutex> lock(pool_mu_);
      --threads_;
      return;
    }
    loop = park();
  }
}

bool Monitor::trim_due(int64_t now) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (now - last_trim_ns_ <= kTrimIntervalNs) return false;
  last_trim_ns_ = now;
  return true;
}

Loop* Monitor::park() {
  std::vector<void (*)()> hooks;
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    hooks = park_hooks_;
    // The last thread of a burst to park (every other spare thread is parked), or the first
    // in a while during a long run of stalls, gives the allocator's free pages back.
    int64_t now = stall_clock_ns();
    // Example: with 4 loops and 7 threads, the third spare thread finds 2 parked, and 2 + 1 + 4
    // equals 7.
    if (parked_.size() + 1 + loop_count_ == threads_ || now - last_trim_ns_ > kTrimIntervalNs) {
      trim = true;
      last_trim_ns_ = now;
    }
  }
  // The hooks and the trim run unlocked, and before this thread is listed as parked, so no loop is
  // given to it while it is still busy.
  for (auto* release : hooks) release();
  if (trim) malloc_trim(0);
  Parked me;
  std::unique_lock<std::mutex> lock(pool_mu_);
  if (!orphans_.empty()) {
    Loop* loop = orphans_.back();
    orphans_.pop_back();
    return loop;
  }
  parked_.push_back(&me);
  me.cv.wait(lock, [&] { return me.loop != nullptr; });
  return me.loop;
}

void Monitor::run() {
  int quiet_ticks = 0;
  std::vector<Loop*> loops;
  std::vector<uint64_t> seen;  // per loop: the task word found at the last tick, 0 for none
  std::vector<bool (*)()> sweeps;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (quiet_ticks > 1000) {
      asleep_.store(true, std::memory_order_relaxed);
      cv_.wait(lock, [this] { return !asleep_.load(std::memory_order_relaxed); });
      quiet_ticks = 0;
    }
    if (loops.size() != loops_.size()) loops = loops_;  // loops and sweeps are only ever added
    if (sweeps.size() != sweeps_.size()) sweeps = sweeps_;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t now = stall_clock_ns();
    int64_t asked = trim_asked_ns_.load(std::memory_order_relaxed);
    if (trim_ripe(trim_first_ns_.load(std::memory_order_relaxed), asked, now) && trim_due(now)) {
      // An ask that comes while these run stays set (the exchange fails) for the next trim.
      trim_first_ns_.store(0, std::memory_order_relaxed);
      trim_asked_ns_.compare_exchange_strong(asked, 0, std::memory_order_relaxed);
      malloc_trim(0);
      now = stall_clock_ns();
    }
    bool busy = trim_asked_ns_.load(std::memory_order_relaxed) != 0;  // stay awake until it is done
    for (auto* sweep : sweeps) busy |= sweep();
    seen.resize(loops.size(), 0);
    for (size_t i = 0; i < loops.size(); ++i) {
      Loop* loop = loops[i];
      const uint64_t task = loop->task_in_progress();
      if (task == 0) {
        seen[i] = 0;
        continue;
      }
      busy = true;
      // A task first seen at this tick may have just begun: it stalls once it is seen again.
      if (seen[i] != task) {
        seen[i] = task;
        continue;
      }
      // At the cap the loop stays with its stalled thread; the next tick tries again.
      Reservation r = reserve();
      if (!r) continue;
      int stalled = 0;
      if (loop->try_steal(task, stalled)) {
        seen[i] = 0;
        dispatch(r, loop);
        // The stalled task finishes on its own thread behind the loops: however many there
        // are, they cannot crowd out the threads that serve connections.
        if (stalled != 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(stalled), base_nice_ + kStalledNice);
      } else {
        cancel(r);
      }
    }
    quiet_ticks = busy ? 0 : quiet_ticks + 1;
    lock.lock();
  }
}

}  // namespace rpc::io
