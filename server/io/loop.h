#pragma once
// One event loop per core: epoll for sockets, a timer per registered source, a cross-thread inbox,
// and a queue of tasks (method handlers) that run on the loop's own thread.
//
// Handlers run inline, which keeps a call's read → handle → write on one thread with no hand-off.
// A handler may block, though, and must not hold up the other calls of the loop: a monitor thread
// watches every loop, and when a task has been running for longer than kTaskStallLimit it hands
// the loop to another thread. The stalled thread finishes its task, passes the task's completion
// back through the inbox and parks, ready to take over a loop itself. The loop's state is only
// ever touched by the thread that owns it; ownership moves with one compare-and-swap.
//
// Threads are reused and capped: the process keeps at most spare_thread_cap() threads beyond one
// per loop. When all of them are busy in stalled tasks, a loop whose task stalls keeps its thread
// until one of them parks (the monitor looks again every millisecond).
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/indexed_heap.h"
#include "server/call/task.h"
#include "server/memory/budget.h"
#include "lib/base/clock.h"

namespace rpc::io {

class Loop;
class Graveyard;

// A source of events on a loop: a socket, and its one timer.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // epoll events for the descriptor registered with this source.
  virtual void on_events(uint32_t events) = 0;
  // The time set with Loop::set_timer has come.
  virtual void on_timer() = 0;
  // Called once at the end of the round in which defer() was called.
  virtual void on_deferred() = 0;
  // Its turn in the loop's busy lane came (see Loop::make_busy).
  virtual void on_busy() {}
  // Memory is short (see Loop::watch_memory): give back what `pressure` asks for. `fair_share`
  // is the budget's fair part while it is over its limit, else SIZE_MAX.
  virtual void on_memory_pressure(Pressure /*pressure*/, size_t /*fair_share*/) {}

 private:
  friend class Loop;
  static constexpr uint32_t kNotListed = UINT32_MAX;
  struct TimerTraits {
    static TimePoint& key(Pollable& p) { return p.timer_at_; }
    static uint32_t& index(Pollable& p) { return p.timer_slot_; }
  };
  TimePoint timer_at_{};
  uint32_t timer_slot_ = UINT32_MAX;  // its place in the loop's timer heap
  bool deferred_ = false;
  bool busy_ = false;  // in the loop's busy lane
  uint32_t memory_slot_ = kNotListed;  // its place in the loop's list of memory holders
};

using Task = rpc::Task;

// A loop's time: read from the loop's clock once a round and shared by everything the round does
// (the calls it takes in, their deadlines, its timers). Read from any other thread (a handler on
// a thread its loop was taken from, say), it is the loop's clock's time then.
class LoopClock final : public Clock {
 public:
  LoopClock(const Clock& source, const std::atomic<std::thread::id>& owner) : source_(source), owner_(owner) { tick(); }
  TimePoint now() const override {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      return TimePoint(Duration(round_ns_.load(std::memory_order_relaxed)));
    }
    return source_.now();
  }
  // A new round: the loop's thread reads the time.
  void tick() { round_ns_.store(source_.now().time_since_epoch().count(), std::memory_order_relaxed); }
  const Clock& source() const { return source_; }

 private:
  const Clock& source_;
  const std::atomic<std::thread::id>& owner_;
  std::atomic<int64_t> round_ns_{0};
};

class Loop final : public TaskRunner {
 public:
  // A task running this long makes the monitor move the loop to another thread.
  static constexpr Duration kTaskStallLimit = std::chrono::milliseconds(1);
  // Threads beyond one per loop: at least kMinSpareThreads, else kSpareThreadsPerLoop per loop.
  static constexpr size_t kSpareThreadsPerLoop = 4;
  static constexpr size_t kMinSpareThreads = 32;
  // The cap for the loops started so far in this process.
  static size_t spare_thread_cap();
  // `release` gives back what the calling thread keeps for its next turn on a loop (buffers,
  // freed call records); each thread runs every such function before it parks. A parked thread
  // may wait long, and what it keeps would pin memory in its allocator arena meanwhile.
  static void on_park(void (*release)());
  // Asks for the allocator's free pages to go back to the system soon (at most once a second),
  // on the monitor's thread, so that no loop waits while it happens.
  static void request_heap_trim();
  // A monitor sweep: `sweep` runs on the monitor's thread at every tick (about once a
  // millisecond) while the monitor is awake, and keeps it awake while it returns true: memory a
  // pool keeps for reuse goes back there once it has been idle (the pool sweep), the allocator's
  // free pages once a burst has ended (the burst trim). wake_monitor_sweeps() wakes the monitor
  // when such memory is first kept.
  static void on_monitor_sweep(bool (*sweep)());
  static void wake_monitor_sweeps();

  // Its time comes from `clock`, which outlives it: read once a round for the round's timers and
  // work, and as it goes by its busy lane's slice. A test's ManualClock moves its timers without
  // waiting.
  explicit Loop(int index, const Clock& clock = SteadyClock::instance());
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the loop's thread.
  void start();
  int index() const { return index_; }

  // Thread-safe: `fn` runs on the loop's thread.
  void post(std::function<void()> fn);
  // Thread-safe: `t->complete()` runs on the loop's thread.
  void post_completion(Task* t);

  // Loop thread only.
  void add_fd(int fd, uint32_t events, Pollable* p);
  void remove_fd(int fd);
  // One timer per source: setting it again replaces the earlier time.
  void set_timer(Pollable* p, TimePoint when);
  void cancel_timer(Pollable* p);
  // p->on_deferred() runs at the end of this round.
  void defer(Pollable* p);
  // p has more input than one turn takes: p->on_busy() runs in the loop's busy lane, where the
  // sources that are behind take turns within kBusySlice of each round, after the round's
  // events. A source whose client sends only what one turn takes never waits behind them.
  void make_busy(Pollable* p);
  bool is_busy(const Pollable* p) const { return p->busy_; }
  static constexpr Duration kBusySlice = std::chrono::microseconds(1000);
  void enqueue_task(Task* t) override;
  // Tasks that may run long (large requests' handlers) run after a round's ordinary tasks, one a
  // round. One whose heavy work may start at once runs on the loop's thread, where the monitor
  // hands the loop away from it if it runs long; one that would wait for its turn at the heavy
  // works never waits on the loop's thread: the loop moves to another thread first and this one
  // runs the task behind the loops, as a stalled task does. While the monitor has no thread for
  // that (Monitor::reserve_heavy) the task waits, and the loop goes on serving.
  void enqueue_heavy_task(Task* t) override;
  // At most one heavy work per loop at a time, across the process (Monitor::begin_heavy_work).
  void begin_heavy_work() override;
  void end_heavy_work() override;
  // How often a loop whose heavy tasks wait for a thread asks again.
  static constexpr Duration kHeavyRetry = std::chrono::milliseconds(1);
  // Forget everything about `p` (before deleting it).
  void forget(Pollable* p);
  // Deletes `p` once this round's events have been handled (an event for it may still be
  // waiting in the batch being handled).
  void retire(Pollable* p);

  // The loop's part of the memory budget, set before it serves a connection.
  void attach_memory(MemoryBudget& budget);
  MemoryShard& memory() { return *memory_; }
  // p->on_memory_pressure() runs about every kReclaimPeriod while memory is short, and soon
  // after a charge was refused, until forget(p). Throws std::bad_alloc when `p` cannot be listed.
  void watch_memory(Pollable* p);
  static constexpr Duration kReclaimPeriod = std::chrono::milliseconds(50);
  // Thread-safe: every loop looks at its memory soon (bound to MemoryBudget's short hook; at
  // most once a millisecond, however often it is called).
  static void poke_memory();

  // The loop's clock, for what runs on it: one read of the time per round.
  const Clock& clock() const { return clock_; }
  bool on_loop_thread() const;
  // Where the loop's ended connections let go of their memory in slices (loop thread only).
  Graveyard& graveyard();

 private:
  friend class Monitor;  // server/io/monitor.h: watches for stalls, moves the loop
  void run();
  // Returns false when the loop was handed to another thread while a task ran.
  bool run_tasks();
  bool run_task(Task* t);
  // Hands the loop to another thread and runs the next heavy task on this one; false when the
  // loop moved, true when no thread could be had (the task waits).
  bool run_heavy_task();
  void run_busy();
  void run_deferred();
  void drain_inbox();
  void fire_timers();
  int poll_timeout_ms() const;
  void wake();
  // Hands the loop's memory holders their part of what the budget's pressure asks for.
  void check_memory();

  // State word of the stall guard: (epoch << 2) | phase.
  enum Phase : uint64_t { kRunning = 0, kInTask = 1, kStolen = 2 };
  // The stall guard's word while a task runs on this loop, else 0 (monitor). Each task has a word
  // of its own: the monitor, which looks once every tick, knows a task that has run for a whole
  // tick (kTaskStallLimit) by finding its word twice, and no clock is read per task.
  uint64_t task_in_progress() const;
  // Called by the monitor with the word it found twice: takes the loop away from the thread
  // still in that task (whose kernel id it sets); the caller then hands the loop to another
  // thread.
  bool try_steal(uint64_t seen, int& stalled_tid);
  // Runs the loop on the calling thread until it is taken away from it.
  void run_here();

  const int index_;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> owner_tid_{0};  // the kernel's id of that thread, for the monitor's priority change
  LoopClock clock_;

  // Inbox, shared with other threads.
  std::mutex inbox_mu_;
  std::vector<std::function<void()>> inbox_fns_;
  std::vector<Task*> inbox_done_;
  std::atomic<bool> wake_pending_{false};

  // Owned by the loop's current thread.
  base::IndexedHeap<Pollable, Pollable::TimerTraits> timers_;
  std::vector<Pollable*> deferred_;
  std::vector<Pollable*> retired_;
  std::vector<Task*> tasks_;
  size_t task_next_ = 0;
  std::vector<Task*> heavy_tasks_;
  size_t heavy_next_ = 0;
  bool heavy_waiting_ = false;  // the monitor had no thread for the next heavy task
  std::vector<Pollable*> busy_;  // the busy lane, in turn order; emptied slots are null
  size_t busy_next_ = 0;
  std::vector<std::function<void()>> scratch_fns_;
  std::vector<Task*> scratch_done_;
  std::unique_ptr<Graveyard> graveyard_;
  std::unique_ptr<MemoryShard> memory_;
  std::vector<Pollable*> memory_holders_;  // emptied slots are null until the next round
  bool reclaim_armed_ = false;  // pressure was seen: look again at reclaim_due_
  TimePoint reclaim_due_{};
  TimePoint reclaim_last_{};
  std::atomic<bool> memory_poked_{false};

  // Stall guard, read by the monitor.
  std::atomic<uint64_t> guard_{0};
};

// The set of loops serving connections, one per core the process may use.
class LoopGroup {
 public:
  explicit LoopGroup(int count);
  // The CPUs this process may run on (its affinity mask), no more than its cgroups' CPU quota.
  static int default_count();
  Loop& next();                 // round robin, called by the accept thread only
  size_t size() const { return loops_.size(); }
  Loop& at(size_t i) { return *loops_[i]; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_ = 0;
};

}  // namespace rpc::io
