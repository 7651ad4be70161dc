#include "server/io/loop.h"

#include <malloc.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "server/io/graveyard.h"

namespace rpc::io {
namespace {

int64_t now_ns() { return SteadyClock::instance().now().time_since_epoch().count(); }

constexpr int kMaxEvents = 256;

}  // namespace

// Watches every loop for a task that has run too long, and keeps the threads that loops are
// handed to. It ticks every millisecond while tasks have been seen lately and sleeps otherwise, so
// an idle server costs no wake-ups.
//
// The threads: one per loop to begin with, and at most spare_cap() more, made as stalls need them.
// A thread whose loop was taken while it ran a task finishes the task and parks; the next stall
// takes the thread parked last (its stack and allocator arena are the warmest). So a burst of
// slow handlers leaves at most the cap of threads behind, and later bursts reuse them.
class Monitor {
 public:
  static Monitor& instance() {
    static Monitor* m = new Monitor();  // never destroyed: loops outlive static destruction
    return *m;
  }

  // Starts the loop on a thread of its own.
  void add(Loop* loop) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      loops_.push_back(loop);
      if (!started_) {
        started_ = true;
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

  // Called by a loop when it starts a task; cheap when the monitor is already awake.
  void note_task() {
    if (asleep_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mu_);
      asleep_.store(false, std::memory_order_relaxed);
      cv_.notify_one();
    }
  }

  size_t spare_cap() {
    std::lock_guard<std::mutex> lock(pool_mu_);
    return spare_cap_locked();
  }

  void on_park(void (*release)()) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    park_hooks_.push_back(release);
  }

  void on_sweep(bool (*sweep)()) {
    std::lock_guard<std::mutex> lock(mu_);
    sweeps_.push_back(sweep);
  }

  // A loop let go of a lot of memory: the monitor gives the allocator's free pages back, off the
  // loops' threads, once the asking has been quiet for kTrimSettleNs (a burst of closing
  // connections is still freeing what they held while it asks).
  void request_trim() {
    trim_asked_ns_.store(now_ns(), std::memory_order_relaxed);
    note_task();
  }

 private:
  // A parked thread, on its own stack while it waits for a loop.
  struct Parked {
    std::condition_variable cv;
    Loop* loop = nullptr;
  };
  // A thread set aside for a stalled loop: a parked one, or the right to start one.
  struct Reservation {
    Parked* parked = nullptr;
    bool spawn = false;
    explicit operator bool() const { return parked != nullptr || spawn; }
  };

  size_t spare_cap_locked() const {
    size_t per_loop = Loop::kSpareThreadsPerLoop * loop_count_;
    return per_loop > Loop::kMinSpareThreads ? per_loop : Loop::kMinSpareThreads;
  }

  Reservation reserve() {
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

  void cancel(Reservation r) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (r.parked != nullptr) parked_.push_back(r.parked);
    if (r.spawn) --threads_;
  }

  void dispatch(Reservation r, Loop* loop) {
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
    std::lock_guard<std::mutex> lock(pool_mu_);
    r.parked->loop = loop;
    r.parked->cv.notify_one();
  }

  // The body of every loop thread: serve a loop until it is taken away, then wait for another.
  void serve(Loop* loop) {
    while (loop != nullptr) {
      loop->run_here();
      loop = park();
    }
  }

  // At most one trim a second, whoever asks (a parking thread or a loop's teardown).
  bool trim_due(int64_t now) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (now - last_trim_ns_ <= kTrimIntervalNs) return false;
    last_trim_ns_ = now;
    return true;
  }

  Loop* park() {
    std::vector<void (*)()> hooks;
    bool trim = false;
    {
      std::lock_guard<std::mutex> lock(pool_mu_);
      hooks = park_hooks_;
      // The last thread of a burst to park (every other spare thread is parked), or the first
      // in a while during a long run of stalls, gives the allocator's free pages back.
      int64_t now = now_ns();
      if (parked_.size() + 1 + loop_count_ == threads_ || now - last_trim_ns_ > kTrimIntervalNs) {
        trim = true;
        last_trim_ns_ = now;
      }
    }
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

  void run() {
    int quiet_ticks = 0;
    std::vector<Loop*> loops;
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
      int64_t now = now_ns();
      int64_t asked = trim_asked_ns_.load(std::memory_order_relaxed);
      if (asked != 0 && now - asked >= kTrimSettleNs && trim_due(now)) {
        trim_asked_ns_.compare_exchange_strong(asked, 0, std::memory_order_relaxed);
        malloc_trim(0);
        now = now_ns();
      }
      bool busy = trim_asked_ns_.load(std::memory_order_relaxed) != 0;  // stay awake until it is done
      for (auto* sweep : sweeps) busy |= sweep();
      for (Loop* loop : loops) {
        uint64_t g = loop->guard_.load(std::memory_order_acquire);
        if ((g & 3) != Loop::kInTask) continue;
        busy = true;
        if (!loop->stalled(now)) continue;
        // At the cap the loop stays with its stalled thread; the next tick tries again.
        Reservation r = reserve();
        if (!r) continue;
        if (loop->try_steal(now)) {
          dispatch(r, loop);
        } else {
          cancel(r);
        }
      }
      quiet_ticks = busy ? 0 : quiet_ticks + 1;
      lock.lock();
    }
  }

  std::mutex mu_;  // the loop list and the monitor's sleep
  std::condition_variable cv_;
  std::vector<Loop*> loops_;
  std::vector<bool (*)()> sweeps_;
  bool started_ = false;
  std::atomic<bool> asleep_{false};
  std::atomic<int64_t> trim_asked_ns_{0};  // when a trim was last asked for; 0: none waiting

  std::mutex pool_mu_;  // the threads
  size_t loop_count_ = 0;
  size_t threads_ = 0;  // loop threads alive: serving a loop, in a stalled task, or parked
  std::vector<Parked*> parked_;
  std::vector<Loop*> orphans_;  // taken from a stalled thread, waiting for a thread to serve them
  std::vector<void (*)()> park_hooks_;
  int64_t last_trim_ns_ = 0;
  static constexpr int64_t kTrimIntervalNs = 1'000'000'000;
  static constexpr int64_t kTrimSettleNs = 20'000'000;
};

size_t Loop::spare_thread_cap() { return Monitor::instance().spare_cap(); }

void Loop::on_park(void (*release)()) { Monitor::instance().on_park(release); }

void Loop::request_heap_trim() { Monitor::instance().request_trim(); }

void Loop::on_sweep(bool (*sweep)()) { Monitor::instance().on_sweep(sweep); }

void Loop::wake_sweeps() { Monitor::instance().note_task(); }

Loop::Loop(int index) : index_(index) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakefd_ < 0) {
    std::perror("event loop");
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
}

Loop::~Loop() {
  if (epfd_ >= 0) close(epfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

void Loop::start() { Monitor::instance().add(this); }

void Loop::run_here() {
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  run();
}

Graveyard& Loop::graveyard() {
  if (!graveyard_) graveyard_ = std::make_unique<Graveyard>(*this);
  return *graveyard_;
}

bool Loop::on_loop_thread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    inbox_fns_.push_back(std::move(fn));
  }
  wake();
}

void Loop::post_completion(Task* t) {
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    inbox_done_.push_back(t);
  }
  wake();
}

void Loop::wake() {
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  while (write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Loop::add_fd(int fd, uint32_t events, Pollable* p) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
}

void Loop::remove_fd(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

void Loop::set_timer(Pollable* p, TimePoint when) {
  if (p->timer_armed_) {
    if (p->timer_->first == when) return;
    timers_.erase(p->timer_);
  }
  p->timer_ = timers_.emplace(when, p);
  p->timer_armed_ = true;
}

void Loop::cancel_timer(Pollable* p) {
  if (!p->timer_armed_) return;
  timers_.erase(p->timer_);
  p->timer_armed_ = false;
}

void Loop::defer(Pollable* p) {
  if (p->deferred_) return;
  p->deferred_ = true;
  deferred_.push_back(p);
}

void Loop::enqueue_task(Task* t) { tasks_.push_back(t); }

void Loop::forget(Pollable* p) {
  cancel_timer(p);
  if (p->deferred_) {
    for (auto& d : deferred_)
      if (d == p) d = nullptr;
    p->deferred_ = false;
  }
}

void Loop::retire(Pollable* p) {
  forget(p);
  retired_.push_back(p);
}

int Loop::poll_timeout_ms() const {
  // Objects retired during the deferred work are deleted at the end of the coming round: that
  // round must not wait for an event that may never come, with what they hold still allocated.
  if (task_next_ < tasks_.size() || !deferred_.empty() || !retired_.empty() ||
      wake_pending_.load(std::memory_order_relaxed)) {
    return 0;
  }
  if (timers_.empty()) return -1;
  auto wait = timers_.begin()->first - clock().now();
  if (wait <= Duration::zero()) return 0;
  // Round up, so a timer never fires early and forces a second wait.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > 3600 * 1000 ? 3600 * 1000 : static_cast<int>(ms);
}

void Loop::drain_inbox() {
  uint64_t v;
  while (read(wakefd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
  wake_pending_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    scratch_fns_.swap(inbox_fns_);
    scratch_done_.swap(inbox_done_);
  }
  for (auto& fn : scratch_fns_) fn();
  scratch_fns_.clear();
  for (Task* t : scratch_done_) t->complete();
  scratch_done_.clear();
}

void Loop::fire_timers() {
  if (timers_.empty()) return;
  TimePoint now = clock().now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Pollable* p = timers_.begin()->second;
    timers_.erase(timers_.begin());
    p->timer_armed_ = false;
    p->on_timer();
  }
}

bool Loop::run_tasks() {
  while (task_next_ < tasks_.size()) {
    Task* t = tasks_[task_next_++];
    uint64_t epoch = guard_.load(std::memory_order_relaxed) >> 2;
    uint64_t in_task = ((epoch + 1) << 2) | kInTask;
    task_started_ns_.store(now_ns(), std::memory_order_relaxed);
    guard_.store(in_task, std::memory_order_release);
    Monitor::instance().note_task();
    t->run();
    uint64_t expected = in_task;
    if (!guard_.compare_exchange_strong(expected, ((epoch + 1) << 2) | kRunning, std::memory_order_acq_rel)) {
      // The loop now belongs to another thread: hand the completion over and leave.
      post_completion(t);
      return false;
    }
    t->complete();
  }
  tasks_.clear();
  task_next_ = 0;
  return true;
}

bool Loop::stalled(int64_t now) const {
  if ((guard_.load(std::memory_order_acquire) & 3) != kInTask) return false;
  int64_t started = task_started_ns_.load(std::memory_order_relaxed);
  return now - started >= std::chrono::duration_cast<Duration>(kTaskStallLimit).count();
}

bool Loop::try_steal(int64_t now) {
  uint64_t g = guard_.load(std::memory_order_acquire);
  if ((g & 3) != kInTask) return false;
  int64_t started = task_started_ns_.load(std::memory_order_relaxed);
  if (now - started < std::chrono::duration_cast<Duration>(kTaskStallLimit).count()) return false;
  uint64_t stolen = (g & ~uint64_t{3}) | kStolen;
  if (!guard_.compare_exchange_strong(g, stolen, std::memory_order_acq_rel)) return false;
  // The next thread resumes the loop where the stalled one left it: with the next task.
  guard_.store(stolen & ~uint64_t{3}, std::memory_order_release);
  return true;
}

void Loop::run_deferred() {
  // on_deferred may defer again (a write that filled the batch); those run next round.
  std::vector<Pollable*> batch;
  batch.swap(deferred_);
  for (Pollable* p : batch) {
    if (p == nullptr) continue;
    p->deferred_ = false;
    p->on_deferred();
  }
  if (deferred_.empty()) {
    batch.clear();
    deferred_.swap(batch);  // keep the capacity
  }
}

void Loop::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    if (!run_tasks()) return;
    run_deferred();
    int n = epoll_wait(epfd_, events, kMaxEvents, poll_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pollable*>(events[i].data.ptr);
      if (p == nullptr) {
        drain_inbox();
      } else {
        p->on_events(events[i].events);
      }
    }
    if (wake_pending_.load(std::memory_order_acquire)) drain_inbox();
    fire_timers();
    for (Pollable* p : retired_) delete p;
    retired_.clear();
  }
}

LoopGroup::LoopGroup(int count) {
  if (count < 1) count = 1;
  for (int i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(i));
  for (auto& l : loops_) l->start();
}

int LoopGroup::default_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Loop& LoopGroup::next() {
  Loop& l = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return l;
}

}  // namespace rpc::io
