// Teardown: how a stream leaves the active table (its trailers written, reset, or its last
// reference dropped), and how the connection closes and lets go of its streams in slices.
#include "server/transport/transport.h"

#include <algorithm>

namespace rpc {

// ---------------------------------------------------------------------------------------------
// Streams

void Transport::erase_stream(uint32_t id) {
  auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                             [](const StreamEntry& e, uint32_t v) { return e.id < v; });
  if (it != streams_.end() && it->id == id) streams_.erase(it);
}

void Transport::release(Stream* s) {
  if (--s->refs != 0) return;
  disarm_deadline(*s);
  if (--live_streams_ == 0 && last_request_ && !block_) last_call_ended();
  budget_.release(s->charged);
  request_header_bytes_ -= s->header_bytes;
  factory_.destroy(s);
  if (live_streams_ == 0 && phase_ == Phase::kClosed) hooks_.on_last_stream_released();
}

void Transport::close_stream(Stream& s) { close_stream(s, queue::Forget{&s}); }

void Transport::reset_stream(Stream& s, h2::ErrorCode code) { close_stream(s, queue::Reset{&s, s.id, code}); }

void Transport::close_stream(Stream& s, QueueItem&& cleanup) {
  retain(&s);
  s.state = StreamState::kClosed;
  if (s.in_table && phase_ != Phase::kClosed) {  // after close, the teardown holds the table's reference
    s.in_table = false;
    erase_stream(s.id);
    release(&s);
  }
  if (s.ctx) s.ctx->cancel();
  if (s.read_waiting) finish_read(s, ReadResult::kContextDone);
  retain(&s);  // the cleanup item's
  put(std::move(cleanup));
  release(&s);
}

void Transport::on_trailers_written(Stream* s) {
  if (s->in_table) {
    s->in_table = false;
    erase_stream(s->id);
    s->ctx->cancel();
    release(s);  // the writer still holds one: never the last here
  } else if (s->ctx) {
    s->ctx->cancel();
  }
}

uint32_t Transport::on_goaway_reached() {
  draining_ = true;
  return highest_id_;
}

// ---------------------------------------------------------------------------------------------
// The connection

void Transport::close() { close_by(Closer::kOther); }

void Transport::close_by(Closer closer) {
  if (phase_ == Phase::kClosed) return;
  // Closed by anything but the reader's own end (the writer, the keepalive, an illegal stream id):
  // the reader's next read then finds the socket closed, and says so after the closer's own line.
  const bool reader_reads_closed = phase_ == Phase::kServing && closer == Closer::kOther;
  phase_ = Phase::kClosed;
  const bool writer_was_running = writer_phase_ == WriterPhase::kRunning;
  if (writer_was_running) writer_phase_ = WriterPhase::kStopped;
  try {  // closing must not fail, even when memory for its log lines runs out
    if (writer_was_running) {
      log_verbose(Severity::kInfo, "transport: the writer stopped because the connection was closed: transport is closing");
    }
    if (reader_reads_closed && diag_.verbose_on(Severity::kWarning)) {
      log_verbose(Severity::kWarning,
                  "transport: failed to read a frame: read tcp " + local_ + "->" + peer_ + ": use of closed network connection");
    }
  } catch (const std::bad_alloc&) {
  }
  writer_.begin_close();
  uncharge_open_block();
  // Nothing is decoded or encoded any more: the tables, charged with the first request block,
  // go with the teardown.
  if (last_request_) budget_.release(kHpackTablesCost);
  // Every active call's context is cancelled now, in one step; streams stay as they are, so a
  // status sent later fails with "transport is closing". Letting go of the streams and what they
  // hold is spread over slices, so that the loop's other connections are not held up.
  cancel_group_.cancel(clock_.now());
  doomed_ = std::move(streams_);
  streams_.clear();
  doomed_next_ = 0;
  teardown_pending_ = true;
  size_t slice = kTeardownSlice;
  release_some(slice);
  if (closer != Closer::kDestructor) hooks_.deadline_changed();
}

void Transport::close_unread() {
  if (phase_ == Phase::kClosed) return;
  log_verbose(Severity::kWarning, "transport: closing a connection whose client does not read its replies while memory is short");
  close();
}

size_t Transport::teardown_cost(const Stream& s) {
  size_t units = 1 + (s.header_bytes + s.msg.bytes.capacity()) / 4096;
  // A waiting read's buffer: the pages it filled, and the unmapping of a large one.
  if (s.read_waiting) units += s.read_got / 4096 + (s.read_want >= (128u << 10) ? 16 : 0);
  return units;
}

bool Transport::release_some(size_t& budget) {
  if (!teardown_pending_) return true;
  bool writer_done = writer_.release_some(budget, teardown_cost);
  while (doomed_next_ < doomed_.size() && budget > 0) {
    Stream* s = doomed_[doomed_next_++].stream;
    size_t cost = teardown_cost(*s);
    budget -= std::min(budget, cost);
    retain(s);
    s->in_table = false;
    release(s);  // the table's reference
    s->ctx->cancel();
    if (s->read_waiting) finish_read(*s, ReadResult::kContextDone);
    release(s);
  }
  if (!writer_done) writer_done = writer_.release_some(budget, teardown_cost);
  if (!writer_done || doomed_next_ < doomed_.size()) return false;
  std::vector<StreamEntry>().swap(doomed_);
  doomed_next_ = 0;
  teardown_pending_ = false;
  return true;
}

}  // namespace rpc
