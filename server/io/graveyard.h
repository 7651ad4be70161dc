#pragma once
// Teardown in slices. A connection that ends holding many streams (hundreds of thousands of
// idle calls, or thousands of 4 MiB request buffers) would hold its loop for hundreds of
// milliseconds if it freed everything at once. It joins its loop's graveyard instead, which
// spends a bounded amount of work per loop round on the dead, oldest first, between the rounds'
// I/O: every other connection of the loop waits at most one slice.
#include <cstddef>
#include <deque>

#include "server/io/loop.h"

namespace rpc::io {

// Something with memory to let go of in steps.
class Reapable {
 public:
  virtual ~Reapable() = default;
  // Lets go of things while `budget` (in units of about a microsecond's work) lasts, taking
  // what each costs from it. Returns true when nothing is left.
  virtual bool reap(size_t& budget) = 0;
  // Called once reap() has returned true and the graveyard has let go of it (it may delete itself).
  virtual void reaped() = 0;
};

class Graveyard final : public Pollable {
 public:
  // Work per loop round: a millisecond or two.
  static constexpr size_t kWorkPerRound = 4096;
  // A teardown that took this much work let go of tens of megabytes in small blocks, which the
  // allocator keeps unless asked: once the graveyard is empty it asks for them to be returned.
  static constexpr size_t kTrimAfterWork = 4 * kWorkPerRound;

  explicit Graveyard(Loop& loop) : loop_(loop) {}

  // Loop thread only. `r` must stay alive until its reaped() is called.
  void add(Reapable* r);
  bool empty() const { return dead_.empty(); }
  size_t size() const { return dead_.size(); }
  // Rounds that did work so far.
  size_t rounds() const { return rounds_; }

  // Pollable: one slice per round.
  void on_deferred() override;
  void on_events(uint32_t) override {}
  void on_timer() override {}

 private:
  Loop& loop_;
  std::deque<Reapable*> dead_;
  size_t rounds_ = 0;
  size_t work_since_empty_ = 0;
};

}  // namespace rpc::io
