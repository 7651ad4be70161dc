// Request intake: a header block's fragments decoded and paid for, the open block's memory, the
// verdict on the whole block, admission of its stream, and what is kept of the last request.
#include "server/transport/transport.h"

#include <algorithm>

#include "lib/text/quote.h"
#include "server/wire/timeout.h"

namespace rpc {
namespace {

// Field sink that writes each decoded field as an HTTP/2 debug line before passing it on.
class LoggingSink final : public h2::FieldSink {
 public:
  LoggingSink(h2::FieldSink& next, Diagnostics& diag) : next_(next), diag_(diag) {}
  void on_field(std::string_view name, std::string_view value) override {
    diag_.http2_line(2, "http2: decoded hpack field " + text::quote(name) + ": " + text::quote(value));
    next_.on_field(name, value);
  }

 private:
  h2::FieldSink& next_;
  Diagnostics& diag_;
};

// Passes fields on until they add up to more than `cap` bytes of header list; the rest are only
// counted. Once a connection has used up its decoding credit its fields are not worked through.
class CappedSink final : public h2::FieldSink {
 public:
  CappedSink(h2::FieldSink& next, uint64_t cap) : next_(next), cap_(cap) {}
  void on_field(std::string_view name, std::string_view value) override {
    work_ += name.size() + value.size() + 32;
    if (work_ <= cap_) next_.on_field(name, value);
  }
  uint64_t work() const { return work_; }

 private:
  h2::FieldSink& next_;
  const uint64_t cap_;
  uint64_t work_ = 0;
};

// The most header list one byte of a block can decode to: a reference to a full table entry.
constexpr uint64_t kMaxListBytesPerBlockByte = 4096 + 32;

}  // namespace

void Transport::on_frame(const h2::HeadersFrame& f) {
  const TimePoint now = clock_.now();
  block_.emplace(OpenBlock{.started = now, .progress = now, .stream_id = f.stream_id, .end_stream = f.end_stream});
  hpack_.begin_block();
  if (!last_request_) {
    // The tables fill as requests come, and stay for the connection's life: counted once, with
    // the decoder the first request block makes (a forced charge, made once the decoder is:
    // should making it fail, there is nothing to give back).
    last_request_ = std::make_unique<LastRequest>(diag_);
    budget_.force_charge(kHpackTablesCost);
  }
  last_request_->begin_block();
  header_fragment(f.fragment, f.end_headers, true);
}

void Transport::on_frame(const h2::ContinuationFrame& f) {
  if (!block_) {
    connection_fault("unexpected CONTINUATION on stream " + std::to_string(f.stream_id));
    return;
  }
  block_->progress = clock_.now();
  header_fragment(f.fragment, f.end_headers, false);
}

void Transport::header_fragment(std::span<const uint8_t> fragment, bool end_headers, bool first) {
  h2::hpack::DecodeError err = h2::hpack::DecodeError::kNone;
  uint64_t work;
  work_.block_fragment(fragment.size());
  const uint64_t credit = work_.header_credit();
  RequestBlockDecoder& fields = last_request_->block();
  if (fragment.size() * kMaxListBytesPerBlockByte <= credit && debug_level_ < 2) {
    // Even a fragment of nothing but references to full table entries fits the credit (every
    // ordinary block does): decode straight into the request. A whole block may be the last
    // request's again, taken without decoding (not while HTTP/2 debug lines are on).
    const uint64_t before = fields.list_size();
    if (first && end_headers && debug_level_ == 0) {
      err = last_request_->decode_block(fragment, hpack_).error;
    } else {
      err = hpack_.feed(fragment, fields);
    }
    work = fields.list_size() - before;
  } else {
    CappedSink capped(fields, credit);
    if (debug_level_ >= 2) {
      LoggingSink sink(capped, diag_);
      err = hpack_.feed(fragment, sink);
    } else {
      err = hpack_.feed(fragment, capped);
    }
    work = capped.work();
  }
  header_work_ += static_cast<uint32_t>(std::min<uint64_t>(work, UINT32_MAX - header_work_));
  if (!work_.spend_header_work(end_headers ? work + WorkBudget::kHeaderBlockWork : work)) {
    work_exceeded();
    return;
  }
  if (err == h2::hpack::DecodeError::kNone && end_headers) err = hpack_.end_block();
  if (err != h2::hpack::DecodeError::kNone) {
    uncharge_open_block();
    block_.reset();
    connection_fault(std::string("HPACK decoding error: ") + h2::hpack::describe(err));
    return;
  }
  if (!end_headers && !charge_open_block()) {
    // The block cannot be dropped on its own (the HPACK table must stay in step): the
    // connection that asks for the memory ends.
    uncharge_open_block();
    block_.reset();
    connection_fault("header block exceeds the server's memory for requests");
    return;
  }
  if (end_headers) {
    end_header_block();
    // Credit the block's own bytes earned beyond the burst stays until here: a long request
    // text is paid for (end_header_block) by the frames that brought it.
    work_.block_ended();
  }
}

bool Transport::charge_open_block() {
  // A block that ends in the fragment that holds it is never charged as open: what it keeps
  // is charged with its stream.
  size_t now = last_request_->block().list_size() + hpack_.buffered_bytes();
  if (now <= kOpenBlockFree) now = 0;
  size_t& charged = block_->charge;
  if (now == charged) return true;
  MemoryBudget& process = budget_.budget();
  if (now < charged) {
    budget_.release(charged - now);
    process.give_open_block(charged - now);
    charged = now;
    return true;
  }
  const size_t more = now - charged;
  charged = now;
  // The fields are decoded already, so they are counted whatever; the connection ends when
  // they take it past its share or the budget, past the open blocks' part of the budget, or,
  // once the budget is full, past its fair part of it.
  const bool within_blocks = process.take_open_block(more);
  if (!within_blocks) process.force_open_block(more);
  if (budget_.force_charge(more) != ConnectionBudget::Verdict::kOk || !within_blocks) return false;
  return process.used() <= process.limit() || budget_.held() <= process.fair_share();
}

void Transport::uncharge_open_block() {
  if (!block_ || block_->charge == 0) return;
  budget_.release(block_->charge);
  budget_.budget().give_open_block(block_->charge);
  block_->charge = 0;
}

void Transport::end_header_block() {
  uncharge_open_block();
  const uint32_t id = block_->stream_id;
  const bool end_stream = block_->end_stream;
  block_.reset();
  RequestRecord record;
  Rejection rej;
  // What is kept of a block is kept only for an equal next one, and uncharged: a large block's
  // goes now, even while other calls run, rather than when the last of them ends; so does any
  // block's that leaves the connection without a call.
  if (!last_request_->verdict(record, rej)) {
    last_request_->block_taken(live_streams_ != 0);
    if (rej.rst_code == h2::ErrorCode::kProtocolError) {
      stream_fault(id, h2::ErrorCode::kProtocolError, rej.status.message);
      return;
    }
    // A refused block creates no stream and does not use up its id. A refused block on a stream
    // that is still active (request trailers) also ends that stream, so no call is left behind
    // with a stream the writer has forgotten.
    Stream* s = find_stream(id);
    if (s != nullptr) {
      reset_stream(*s, rej.rst_code);
      return;
    }
    put_reset(id, rej.rst_code);
    return;
  }
  // A status message may quote the request's path and encoding, whatever their length; the
  // work of quoting and encoding a long one is paid for now, by the connection that sent it.
  const uint64_t texts = record.method.size() + record.encoding.size();
  if (texts > kLongRequestText && !work_.spend_header_work(kQuotedTextWork * texts)) {
    work_exceeded();
    return;
  }
  admit(id, end_stream, std::move(record));
  last_request_->block_taken(live_streams_ != 0);
}

void Transport::admit(uint32_t id, bool end_stream, RequestRecord&& record) {
  // Only a timeout needs the time of arrival.
  const TimePoint now = record.timeout ? clock_.now() : TimePoint();
  if (draining_ || phase_ == Phase::kClosed) return;  // dropped without an answer
  if (streams_.size() >= kMaxActiveStreams || writer_.pending_messages() >= kMaxBlockedReplies) {
    put_reset(id, h2::ErrorCode::kRefusedStream);
    return;
  }
  // The stream's record and what its header block left in memory, charged before either is
  // allocated. A connection past its share is told to calm down; a full budget refuses the
  // stream, which the client may retry.
  const size_t header_bytes = record.method.size() + record.content_subtype.size() + record.encoding.size() +
                              record.metadata.byte_size();
  const size_t cost = kStreamRecordCost + header_bytes;
  if (id % 2 == 0 || id <= highest_id_) {
    log_verbose(Severity::kError, "transport: received an illegal stream id: " + std::to_string(id));
    close();
    return;
  }
  if (request_header_bytes_ + header_bytes > kMaxRequestHeaderBytes) {
    put_reset(id, h2::ErrorCode::kEnhanceYourCalm);
    return;
  }
  switch (budget_.charge(cost, ChargeKind::kRequest)) {
    case ConnectionBudget::Verdict::kOk:
      break;
    case ConnectionBudget::Verdict::kOverShare:
      put_reset(id, h2::ErrorCode::kEnhanceYourCalm);
      return;
    case ConnectionBudget::Verdict::kOverBudget:
      put_reset(id, h2::ErrorCode::kRefusedStream);
      return;
  }
  highest_id_ = id;

  // Everything that may fail to allocate comes first: once the stream counts as live, nothing
  // may throw before the table holds it.
  Stream* s;
  try {
    s = factory_.create();
  } catch (...) {
    budget_.release(cost);
    throw;
  }
  std::optional<TimePoint> deadline;
  if (record.timeout) deadline = deadline_after(now, *record.timeout);
  try {
    if (streams_.size() == streams_.capacity()) streams_.reserve(std::max<size_t>(8, 2 * streams_.size()));
    s->ctx.emplace(clock_, deadline, std::move(record.metadata), peer_, &cancel_group_);
  } catch (...) {
    factory_.destroy(s);
    budget_.release(cost);
    throw;
  }
  ++live_streams_;
  ++streams_this_turn_;
  s->charged = cost;
  s->header_bytes = header_bytes;
  request_header_bytes_ += header_bytes;
  s->id = id;
  s->transport = this;
  s->state = end_stream ? StreamState::kHalfClosedRemote : StreamState::kOpen;
  // END_STREAM on the request headers also ends the request data: a read that waits for a
  // message that can no longer come ends at once.
  s->end_received = end_stream;
  s->method = std::move(record.method);
  // Both are usually absent: moving an empty text onto an empty one is left out.
  if (!record.content_subtype.empty() || !s->content_subtype.empty()) s->content_subtype = std::move(record.content_subtype);
  if (!record.encoding.empty() || !s->encoding.empty()) s->encoding = std::move(record.encoding);
  s->recv.set_limit(stream_initial_window_);
  s->progress_at = clock_.now();

  s->in_table = true;
  s->refs = 1;  // the table's
  streams_.push_back({id, s});

  retain(s);
  put(queue::Register{s});
  factory_.start(s);
}

// ---------------------------------------------------------------------------------------------
// The last request, kept between calls

void Transport::last_call_ended() {
  // A closed connection makes no next call.
  if (phase_ == Phase::kClosed) {
    last_request_->forget();
    return;
  }
  if (last_request_->on_call_ended(clock_.now())) hooks_.deadline_changed();
}

}  // namespace rpc
