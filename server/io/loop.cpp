#include "server/io/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "server/io/graveyard.h"
#include "server/io/monitor.h"
#include "server/io/process_limits.h"

namespace rpc::io {
namespace {

constexpr int kMaxEvents = 256;

}  // namespace

namespace {

// Every loop of the process, for poke_memory(); loops are made before serving and never go.
std::mutex loops_mu;
std::vector<Loop*>& all_loops() {
  static std::vector<Loop*>* loops = new std::vector<Loop*>();
  return *loops;
}

}  // namespace

size_t Loop::spare_thread_cap() { return Monitor::instance().spare_cap(); }

void Loop::poke_memory() {
  static std::atomic<int64_t> last_ns{0};
  const int64_t now = stall_clock_ns();
  int64_t last = last_ns.load(std::memory_order_relaxed);
  if (now - last < 1'000'000 || !last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(loops_mu);
  for (Loop* l : all_loops()) {
    if (!l->memory_poked_.exchange(true, std::memory_order_acq_rel)) l->wake();
  }
}

void Loop::attach_memory(MemoryBudget& budget) { memory_ = std::make_unique<MemoryShard>(budget); }

void Loop::watch_memory(Pollable* p) {
  if (p->memory_slot_ != Pollable::kNotListed) return;
  memory_holders_.push_back(p);
  p->memory_slot_ = static_cast<uint32_t>(memory_holders_.size() - 1);
}

void Loop::check_memory() {
  const bool poked = memory_poked_.load(std::memory_order_relaxed) && memory_poked_.exchange(false, std::memory_order_acq_rel);
  if (!poked && !reclaim_armed_) return;
  const TimePoint now = clock().now();
  if (!poked && now < reclaim_due_) return;
  // A refused charge pokes at most once a millisecond, and this loop looks at most every 5 ms.
  if (poked && !(now >= reclaim_due_) && now - reclaim_last_ < std::chrono::milliseconds(5)) return;
  const Pressure pressure = memory_->budget().pressure();
  if (pressure == Pressure::kNone) {
    reclaim_armed_ = false;
    return;
  }
  reclaim_armed_ = true;
  reclaim_last_ = now;
  reclaim_due_ = now + kReclaimPeriod;
  const size_t fair = pressure == Pressure::kOver ? memory_->budget().fair_share() : SIZE_MAX;
  // Holders may go (a connection that ends) while this runs: their slots become null.
  for (size_t i = 0; i < memory_holders_.size(); ++i) {
    if (Pollable* p = memory_holders_[i]) p->on_memory_pressure(pressure, fair);
  }
  size_t kept = 0;
  for (Pollable* p : memory_holders_) {
    if (p == nullptr) continue;
    p->memory_slot_ = static_cast<uint32_t>(kept);
    memory_holders_[kept++] = p;
  }
  memory_holders_.resize(kept);
}

void Loop::on_park(void (*release)()) { Monitor::instance().on_park(release); }

void Loop::request_heap_trim() { Monitor::instance().request_trim(); }

void Loop::on_monitor_sweep(bool (*sweep)()) { Monitor::instance().on_sweep(sweep); }

void Loop::wake_monitor_sweeps() { Monitor::instance().note_task(); }

Loop::Loop(int index, const Clock& clock) : index_(index), clock_(clock, owner_) {
  {
    std::lock_guard<std::mutex> lock(loops_mu);
    all_loops().push_back(this);
  }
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
  {
    std::lock_guard<std::mutex> lock(loops_mu);
    auto& loops = all_loops();
    loops.erase(std::remove(loops.begin(), loops.end(), this), loops.end());
  }
  if (epfd_ >= 0) close(epfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

void Loop::start() { Monitor::instance().add(this); }

void Loop::run_here() {
  owner_tid_.store(static_cast<int>(gettid()), std::memory_order_relaxed);
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  clock_.tick();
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
  // Only the caller that turns the flag from false to true writes; posts made before drain_inbox()
  // clears it share that one wake-up.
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
  if (timers_.queued(*p) && p->timer_at_ == when) return;
  timers_.set(*p, when);
}

void Loop::cancel_timer(Pollable* p) {
  timers_.remove(*p);
}

void Loop::defer(Pollable* p) {
  if (p->deferred_) return;
  p->deferred_ = true;
  deferred_.push_back(p);
}

void Loop::enqueue_task(Task* t) { tasks_.push_back(t); }

void Loop::enqueue_heavy_task(Task* t) { heavy_tasks_.push_back(t); }

void Loop::make_busy(Pollable* p) {
  if (p->busy_) return;
  busy_.push_back(p);
  p->busy_ = true;
}

void Loop::run_busy() {
  const size_t end = busy_.size();  // who made itself busy again waits for the next round
  if (busy_next_ == end) return;
  const Clock& time = clock_.source();
  const TimePoint stop = time.now() + kBusySlice;
  for (size_t turns = 0; busy_next_ < end; ++turns) {
    if (turns % 4 == 3 && time.now() >= stop) break;
    Pollable* p = busy_[busy_next_++];
    if (p == nullptr) continue;
    p->busy_ = false;
    p->on_busy();
  }
  if (busy_next_ == busy_.size()) {
    busy_.clear();
    busy_next_ = 0;
    if (busy_.capacity() > 1024) std::vector<Pollable*>().swap(busy_);
  } else if (busy_next_ > 256 && busy_next_ * 2 > busy_.size()) {
    busy_.erase(busy_.begin(), busy_.begin() + static_cast<std::ptrdiff_t>(busy_next_));
    busy_next_ = 0;
  }
}

void Loop::forget(Pollable* p) {
  cancel_timer(p);
  if (p->memory_slot_ != Pollable::kNotListed) {
    memory_holders_[p->memory_slot_] = nullptr;
    p->memory_slot_ = Pollable::kNotListed;
  }
  if (p->deferred_) {
    for (auto& d : deferred_)
      if (d == p) d = nullptr;
    p->deferred_ = false;
  }
  if (p->busy_) {
    for (size_t i = busy_next_; i < busy_.size(); ++i)
      if (busy_[i] == p) busy_[i] = nullptr;
    p->busy_ = false;
  }
}

void Loop::retire(Pollable* p) {
  forget(p);
  retired_.push_back(p);
}

int Loop::poll_timeout_ms() const {
  // Objects retired during the deferred work are deleted at the end of the coming round: that
  // round must not wait for an event that may never come, with what they hold still allocated.
  const bool heavy = heavy_next_ < heavy_tasks_.size();
  if (task_next_ < tasks_.size() || (heavy && !heavy_waiting_) || !deferred_.empty() || !retired_.empty() ||
      busy_next_ < busy_.size() || wake_pending_.load(std::memory_order_relaxed)) {
    return 0;
  }
  if (timers_.empty() && !reclaim_armed_ && !heavy) return -1;
  TimePoint next = TimePoint::max();
  if (heavy) next = clock().now() + kHeavyRetry;
  if (reclaim_armed_ && reclaim_due_ < next) next = reclaim_due_;
  if (!timers_.empty() && timers_.top()->timer_at_ < next) next = timers_.top()->timer_at_;
  auto wait = next - clock().now();
  if (wait <= Duration::zero()) return 0;
  // Round up, so a timer never fires early and forces a second wait.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > 3600 * 1000 ? 3600 * 1000 : static_cast<int>(ms);
}

void Loop::drain_inbox() {
  uint64_t v;
  while (read(wakefd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
  // Cleared before the swap: a post that finds the flag still set has already queued its item, so
  // the swap picks it up. Clearing it afterwards could strand an item posted in between without a
  // wake-up.
  wake_pending_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(inbox_mu_);
    scratch_fns_.swap(inbox_fns_);
    scratch_done_.swap(inbox_done_);
  }
  // Runs without the lock, so a function may post again; its item goes to the emptied inbox_fns_
  // and waits for a later drain.
  for (auto& fn : scratch_fns_) fn();
  scratch_fns_.clear();
  for (Task* t : scratch_done_) t->complete();
  scratch_done_.clear();
}

void Loop::fire_timers() {
  if (timers_.empty()) return;
  TimePoint now = clock().now();
  while (!timers_.empty() && timers_.top()->timer_at_ <= now) {
    Pollable* p = timers_.pop();
    p->on_timer();
  }
}

bool Loop::run_task(Task* t) {
  uint64_t epoch = guard_.load(std::memory_order_relaxed) >> 2;
  uint64_t in_task = ((epoch + 1) << 2) | kInTask;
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
  return true;
}

bool Loop::run_tasks() {
  while (task_next_ < tasks_.size()) {
    if (!run_task(tasks_[task_next_++])) return false;
  }
  tasks_.clear();
  task_next_ = 0;
  if (heavy_next_ == heavy_tasks_.size()) return true;
  // A heavy task whose work may start at once runs here, one a round, like any task: most take
  // well under a millisecond (a 1 MiB message of a few fields), and one that runs long is a stall
  // the monitor hands the loop away from. One that would wait for its turn at the heavy works
  // goes to a thread of its own first, so that the loop never waits for the others' works.
  if (!Monitor::instance().heavy_work_free()) return run_heavy_task();
  Task* t = heavy_tasks_[heavy_next_++];
  if (heavy_next_ == heavy_tasks_.size()) {
    heavy_tasks_.clear();
    heavy_next_ = 0;
  }
  return run_task(t);
}

void Loop::begin_heavy_work() { Monitor::instance().begin_heavy_work(); }
void Loop::end_heavy_work() { Monitor::instance().end_heavy_work(); }

bool Loop::run_heavy_task() {
  Monitor& monitor = Monitor::instance();
  Monitor::Reservation r = monitor.reserve_heavy();
  heavy_waiting_ = !r;
  if (!r) return true;
  Task* t = heavy_tasks_[heavy_next_++];
  if (heavy_next_ == heavy_tasks_.size()) {
    heavy_tasks_.clear();
    heavy_next_ = 0;
  }
  // From here on the loop is the next thread's: this one touches nothing of it but the inbox,
  // and what the task reads of the loop's clock is its source's time then.
  owner_.store(std::thread::id{}, std::memory_order_release);
  monitor.hand_off_heavy(r, this);
  t->run();
  post_completion(t);
  monitor.heavy_done();
  return false;
}

uint64_t Loop::task_in_progress() const {
  const uint64_t g = guard_.load(std::memory_order_acquire);
  return (g & 3) == kInTask ? g : 0;
}

bool Loop::try_steal(uint64_t seen, int& stalled_tid) {
  uint64_t g = seen;
  if ((g & 3) != kInTask) return false;
  uint64_t stolen = (g & ~uint64_t{3}) | kStolen;
  stalled_tid = owner_tid_.load(std::memory_order_relaxed);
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
    clock_.tick();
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
    if (memory_) check_memory();
    run_busy();
    for (Pollable* p : retired_) delete p;
    retired_.clear();
  }
}

LoopGroup::LoopGroup(int count) {
  if (count < 1) count = 1;
  for (int i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(i));
  for (auto& l : loops_) l->start();
}

int LoopGroup::default_count() { return process_loop_count(); }

Loop& LoopGroup::next() {
  Loop& l = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return l;
}

}  // namespace rpc::io
