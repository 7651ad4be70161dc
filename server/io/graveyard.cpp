/*
 * Reaps queued objects front first on one kWorkPerRound budget per deferred run, deferring itself
 * again until the queue is empty.
 */
#include "server/io/graveyard.h"

namespace rpc::io {

void Graveyard::add(Reapable* r) {
  dead_.push_back(r);
  loop_.defer(this);
}

void Graveyard::on_deferred() {
  if (dead_.empty()) return;
  ++rounds_;
  size_t budget = kWorkPerRound;
  while (!dead_.empty() && budget > 0) {
    Reapable* r = dead_.front();
    if (!r->reap(budget)) break;
    dead_.pop_front();
    r->reaped();
  }
  // Counts only the budget spent: 4096 given and 1000 left adds 3096.
  work_since_empty_ += kWorkPerRound - budget;
  if (!dead_.empty()) {
    loop_.defer(this);  // the next slice, after the next round's I/O
  } else if (work_since_empty_ >= kTrimAfterWork) {
    Loop::request_heap_trim();
    work_since_empty_ = 0;
  } else {
    work_since_empty_ = 0;
  }
}

}  // namespace rpc::io
