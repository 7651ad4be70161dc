// Memory pressure: what a connection gives back while memory is short, from the requests that
// stalled or progressed least, and which of its reads gives way when one more cannot grow.
#include "server/transport/transport.h"

#include <algorithm>
#include <vector>

namespace rpc {

Transport::Reclaim Transport::reclaim_for(Pressure pressure, size_t fair_share) {
  switch (pressure) {
    case Pressure::kNone:
      break;
    case Pressure::kShort:
      return {kStallWhileShort, SIZE_MAX};
    case Pressure::kOver:
      return {kStallWhileOver, fair_share};
  }
  return {Duration::max(), SIZE_MAX};
}

size_t Transport::reclaim(const Reclaim& r) {
  if (phase_ != Phase::kServing) return 0;
  const TimePoint now = clock_.now();
  const size_t before = budget_.held();
  // A counted header block that stopped growing (or has been open too long) holds fields its
  // client may never finish; the HPACK table cannot skip it, so the connection ends.
  if (block_ && block_->charge != 0 &&
      (now - block_->progress >= r.stall || now - block_->started >= kOpenBlockDeadline)) {
    uncharge_open_block();
    block_.reset();
    connection_fault("header block made no progress while memory was short");
    return before - std::min(before, budget_.held());
  }
  // Requests waiting for their data: those that stalled, then (over the fair part) those that
  // progressed least. Listed first: ending a read ends its call, which may reset its stream.
  std::vector<Stream*> waiting;
  for (const StreamEntry& e : streams_) {
    if (e.stream->read_waiting && e.stream->ctx) waiting.push_back(e.stream);
  }
  std::sort(waiting.begin(), waiting.end(), [](const Stream* a, const Stream* b) { return a->progress_at < b->progress_at; });
  for (Stream* s : waiting) retain(s);
  for (Stream* s : waiting) {
    if (!s->read_waiting || phase_ == Phase::kClosed) continue;
    if (now - s->progress_at >= r.stall) {
      log_verbose(Severity::kWarning, "transport: stream " + std::to_string(s->id) +
                                          " gave back its memory: no request data while memory was short");
      refuse_read(*s, MemoryRefusal::kStalled);
    } else if (budget_.held() > r.fair_share) {
      log_verbose(Severity::kWarning, "transport: stream " + std::to_string(s->id) +
                                          " gave back its memory: the connection held more than its part");
      refuse_read(*s, MemoryRefusal::kOverShare);
    }
  }
  for (Stream* s : waiting) release(s);
  return before - std::min(before, budget_.held());
}

Stream* Transport::least_received(const Stream& than) {
  // The newest streams first: they are the likeliest to have received least. A bounded look, so
  // that a connection with thousands of streams pays little for each refusal.
  Stream* best = nullptr;
  size_t looked = 0;
  for (auto it = streams_.rbegin(); it != streams_.rend() && looked < kGiveWayCandidates; ++it, ++looked) {
    Stream* c = it->stream;
    if (c == &than || !c->read_waiting || c->read_grow == nullptr || c->read_grow->capacity() == 0) continue;
    if (c->read_got >= than.read_got) continue;
    if (best == nullptr || c->read_got < best->read_got) best = c;
  }
  return best;
}

void Transport::refuse_read(Stream& s, MemoryRefusal why) {
  s.refusal = why;
  finish_read(s, ReadResult::kMemoryRefused);
}

}  // namespace rpc
