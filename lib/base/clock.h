#pragma once
// Time as the layers above see it. Every time-out reads the time through a Clock it is given,
// so tests can drive hours of policy in microseconds.
#include <atomic>
#include <chrono>

#include "lib/base/time.h"

namespace rpc {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  static SteadyClock& instance() {
    static SteadyClock clock;
    return clock;
  }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1000))) : now_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(Duration(now_.load(std::memory_order_acquire))); }
  void advance(Duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }
  void set(TimePoint t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace rpc
