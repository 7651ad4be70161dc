#include "server/transport/transport.h"

#include <algorithm>
#include <cstring>

#include "lib/text/quote.h"
#include "server/transport/payload_pool.h"
#include "server/wire/response_headers.h"
#include "server/wire/timeout.h"

namespace rpc {
namespace {

std::string connection_error(std::string_view desc) { return "connection error: desc = " + text::quote(desc); }

// The error text of a set-up that failed for `cause`: while waiting for the client preface, or
// for the client's first SETTINGS frame.
std::string setup_error(Transport::Phase phase, std::string_view cause) {
  std::string desc = phase == Transport::Phase::kPreface ? "transport: failed to receive the client preface: "
                                                         : "transport: failed to read the initial settings frame: ";
  desc += cause;
  return connection_error(desc);
}

// A response block larger than the client's SETTINGS_MAX_HEADER_LIST_SIZE: the log line, and the
// error the call gets.
std::string header_list_too_large(uint32_t limit) {
  return "header list size to send violates the maximum size (" + std::to_string(limit) + " bytes) set by client";
}

// Trailers the memory budget cannot hold: the log line, and the error the call gets.
std::string trailers_too_large(uint64_t bytes) {
  return "transport: trailers of " + std::to_string(bytes) + " bytes do not fit the server's memory for replies";
}

// Never destroyed, for the loop threads that still close connections as the process ends.
const Error& transport_closing() {
  static const Error& e = *new Error(Error::plain(connection_error("transport is closing")));
  return e;
}

// The first allocation of a growing request buffer: one frame's worth.
constexpr size_t kFirstReadChunk = 16384;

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

Transport::Transport(const Clock& clock, Diagnostics& diagnostics, TransportHooks& hooks, std::string peer,
                     std::string local, MemoryShard& memory)
    : clock_(clock),
      diag_(diagnostics),
      hooks_(hooks),
      peer_(std::move(peer)),
      local_(std::move(local)),
      setup_deadline_(clock.now() + kSetupTimeout),
      work_(clock.now()),
      budget_(memory),
      writer_(*this, diagnostics),
      debug_level_(diagnostics.http2_debug_level()) {
  // The one setting the server announces: its largest frame (RFC 7540 §6.5.2).
  const h2::Setting settings[] = {{static_cast<uint16_t>(h2::SettingId::kMaxFrameSize), h2::kMaxFramePayload}};
  h2::append_settings(initial_output_, settings);
}

Transport::~Transport() {
  destroying_ = true;
  close();
  size_t unlimited = SIZE_MAX;
  release_some(unlimited);
  // Calls that outlive the connection (tests) keep no iterator into it.
  while (!deadlines_.empty()) deadlines_.pop();
}

void Transport::log_verbose(Severity sev, const std::string& line) const { diag_.verbose_line(sev, line); }

// ---------------------------------------------------------------------------------------------
// Input

size_t Transport::on_bytes(std::span<const uint8_t> in) {
  yielded_ = false;
  if (calm_) return in.size();  // the connection ends with the GOAWAY already queued
  header_work_ = 0;
  frames_this_turn_ = 0;
  streams_this_turn_ = 0;
  size_t taken = 0;
  if (phase_ == Phase::kPreface) {
    taken = take_preface(in);
    if (phase_ == Phase::kPreface || phase_ == Phase::kClosed) return taken;
  }
  return taken + take_frames(in.subspan(taken));
}

size_t Transport::take_preface(std::span<const uint8_t> in) {
  if (in.size() < kClientPreface.size()) return 0;
  std::string_view got(reinterpret_cast<const char*>(in.data()), kClientPreface.size());
  if (got != kClientPreface) {
    setup_failed(connection_error("transport: received bogus greeting from client: " + text::quote(got)));
    return kClientPreface.size();
  }
  phase_ = Phase::kFirstFrame;
  return kClientPreface.size();
}

size_t Transport::take_frames(std::span<const uint8_t> in) {
  size_t pos = 0;
  const TimePoint now = clock_.now();
  while (phase_ != Phase::kClosed && writer_.has_room()) {
    if (in.size() - pos < h2::kFrameHeaderSize) break;
    h2::FrameHeader h = h2::decode_frame_header(in.data() + pos);
    h2::FrameError he = h2::check_frame_header(h);
    if (he.fault != h2::FrameFault::kNone) {
      ping_policy_.on_frame_read(now);
      if (phase_ == Phase::kFirstFrame) {
        setup_failed(setup_error(Phase::kFirstFrame, he.description));
      } else {
        connection_fault(he.description);
      }
      return in.size();
    }
    if (in.size() - pos < h2::kFrameHeaderSize + h.length) break;
    auto payload = in.subspan(pos + h2::kFrameHeaderSize, h.length);
    pos += h2::kFrameHeaderSize + h.length;
    ping_policy_.on_frame_read(now);
    work_.earn(h2::kFrameHeaderSize + h.length);
    if (debug_level_ >= 2) diag_.http2_line(2, "http2: read " + h2::describe(h));
    if (phase_ == Phase::kFirstFrame) {
      handle_first_frame(h, payload);
    } else {
      handle_frame(h, payload);
      if (calm_) return in.size();
    }
    if ((header_work_ > kHeaderWorkPerTurn || ++frames_this_turn_ >= kFramesPerTurn ||
         streams_this_turn_ >= kStreamsPerTurn) &&
        phase_ != Phase::kClosed) {
      yielded_ = true;
      break;
    }
  }
  return pos;
}

void Transport::on_read_eof(size_t unconsumed) {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kPreface) {
    setup_failed(setup_error(Phase::kPreface, unconsumed == 0 ? "EOF" : "unexpected EOF"));
    return;
  }
  if (phase_ == Phase::kFirstFrame) {
    setup_failed(unconsumed == 0 ? "EOF" : "unexpected EOF");
    return;
  }
  // The client closing the connection is its normal end: nothing is logged.
  reader_ended_ = true;
  close();
}

void Transport::on_read_error(const std::string& text) {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kPreface || phase_ == Phase::kFirstFrame) {
    setup_failed(setup_error(phase_, text));
    return;
  }
  log_verbose(Severity::kWarning, "transport: failed to read a frame: " + text);
  reader_ended_ = true;
  close();
}

void Transport::setup_failed(const std::string& error) {
  writer_stopped_ = true;  // the writer never started: nothing to report for it
  close();
  hooks_.on_setup_failed(error);
}

void Transport::handle_first_frame(const h2::FrameHeader& h, std::span<const uint8_t> payload) {
  h2::ParseResult r = h2::parse_frame(h, payload);
  if (r.error.fault == h2::FrameFault::kEndOfConnection) {
    // A frame too short for its own fields ends the connection inside the first frame.
    setup_failed("unexpected EOF");
    return;
  }
  if (r.error.fault != h2::FrameFault::kNone) {
    setup_failed(setup_error(Phase::kFirstFrame, r.error.description));
    return;
  }
  auto* settings = std::get_if<h2::SettingsFrame>(&r.frame);
  if (settings == nullptr) {
    setup_failed(connection_error("transport: invalid preface frame type: " + std::string(h2::frame_type_name(h.type))));
    return;
  }
  phase_ = Phase::kServing;
  writer_started_ = true;
  if (!settings->ack) on_settings(*settings);
  // The keepalive timer starts with the connection.
  ping_policy_.start(clock_.now());
  hooks_.deadline_changed();
}

// ---------------------------------------------------------------------------------------------
// Frames

void Transport::connection_fault(const std::string& description) {
  log_verbose(Severity::kWarning, "transport: failed to read a frame: " + description);
  reader_ended_ = true;
  close();
}

void Transport::stream_fault(uint32_t stream_id, h2::ErrorCode code, std::string_view cause) {
  log_verbose(Severity::kWarning, "transport: stream error on stream " + std::to_string(stream_id) + ", code " +
                                      std::to_string(static_cast<uint32_t>(code)) + ": " + std::string(cause));
  Stream* s = find_stream(stream_id);
  if (s != nullptr) {
    reset_stream(*s, code);
    return;
  }
  put_reset(stream_id, code);
}

void Transport::handle_frame(const h2::FrameHeader& h, std::span<const uint8_t> payload) {
  // While a header block is open only its CONTINUATION frames may come (RFC 7540 §6.10).
  if (block_open_ && (h.type != static_cast<uint8_t>(h2::FrameType::kContinuation) || h.stream_id != block_stream_)) {
    connection_fault("expected CONTINUATION of stream " + std::to_string(block_stream_) + ", got " + h2::describe(h));
    return;
  }
  h2::ParseResult r = h2::parse_frame(h, payload);
  switch (r.error.fault) {
    case h2::FrameFault::kNone:
      break;
    case h2::FrameFault::kConnection:
      connection_fault(r.error.description);
      return;
    case h2::FrameFault::kEndOfConnection:
      reader_ended_ = true;
      close();
      return;
    case h2::FrameFault::kStream:
      stream_fault(r.error.stream_id, r.error.code, r.error.description);
      return;
  }

  if (auto* f = std::get_if<h2::DataFrame>(&r.frame)) {
    on_data(*f);
  } else if (auto* f = std::get_if<h2::HeadersFrame>(&r.frame)) {
    block_open_ = true;
    block_stream_ = f->stream_id;
    block_end_stream_ = f->end_stream;
    block_started_ = block_progress_ = clock_.now();
    hpack_.begin_block();
    if (!tables_charged_) {
      // The tables fill as requests come, and stay for the connection's life: counted once.
      tables_charged_ = true;
      budget_.force_charge(kHpackTablesCost);
    }
    if (!request_block_) request_block_ = std::make_unique<RequestBlockDecoder>(diag_);
    request_block_->reset();
    header_fragment(f->stream_id, f->fragment, f->end_headers, true);
  } else if (auto* f = std::get_if<h2::ContinuationFrame>(&r.frame)) {
    if (!block_open_) {
      connection_fault("unexpected CONTINUATION on stream " + std::to_string(f->stream_id));
      return;
    }
    block_progress_ = clock_.now();
    header_fragment(f->stream_id, f->fragment, f->end_headers, false);
  } else if (auto* f = std::get_if<h2::SettingsFrame>(&r.frame)) {
    if (!f->ack) on_settings(*f);
  } else if (auto* f = std::get_if<h2::PingFrame>(&r.frame)) {
    on_ping(*f);
  } else if (auto* f = std::get_if<h2::WindowUpdateFrame>(&r.frame)) {
    put(queue::WindowUpdateReceived{f->stream_id, f->increment});
  } else if (auto* f = std::get_if<h2::RstStreamFrame>(&r.frame)) {
    on_rst_stream(*f);
  } else if (std::get_if<h2::GoawayFrame>(&r.frame)) {
    // A client's GOAWAY changes nothing: the connection goes on serving.
  } else {
    log_verbose(Severity::kError, "transport: ignored an unhandled frame: " + h2::describe(h));
  }
}

void Transport::header_fragment(uint32_t /*stream_id*/, std::span<const uint8_t> fragment, bool end_headers,
                                bool first) {
  h2::hpack::DecodeError err = h2::hpack::DecodeError::kNone;
  uint64_t work;
  work_.block_fragment(fragment.size());
  const uint64_t credit = work_.header_credit();
  if (fragment.size() * kMaxListBytesPerBlockByte <= credit && debug_level_ < 2) {
    // Even a fragment of nothing but references to full table entries fits the credit (every
    // ordinary block does): decode straight into the request. A whole block equal to the last
    // one, the table unchanged, is not decoded again (not while HTTP/2 debug lines are on).
    uint64_t before = request_block_->list_size();
    const bool whole = first && end_headers && debug_level_ == 0;
    if (!whole || !request_block_->replay(fragment, hpack_.table_changes())) {
      const uint64_t version = hpack_.table_changes();
      err = hpack_.feed(fragment, *request_block_);
      if (whole && err == h2::hpack::DecodeError::kNone) request_block_->offer(fragment, version, hpack_.table_changes());
    }
    work = request_block_->list_size() - before;
  } else {
    CappedSink capped(*request_block_, credit);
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
    block_open_ = false;
    uncharge_open_block();
    connection_fault(std::string("HPACK decoding error: ") + h2::hpack::describe(err));
    return;
  }
  if (!end_headers && !charge_open_block()) {
    // The block cannot be dropped on its own (the HPACK table must stay in step): the
    // connection that asks for the memory ends.
    block_open_ = false;
    uncharge_open_block();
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
  size_t now = request_block_->list_size() + hpack_.buffered_bytes();
  if (now <= kOpenBlockFree) now = 0;
  if (now == open_block_charge_) return true;
  MemoryBudget& process = budget_.budget();
  if (now < open_block_charge_) {
    budget_.release(open_block_charge_ - now);
    process.give_open_block(open_block_charge_ - now);
    open_block_charge_ = now;
    return true;
  }
  const size_t more = now - open_block_charge_;
  open_block_charge_ = now;
  // The fields are decoded already, so they are counted whatever; the connection ends when
  // they take it past its share or the budget, past the open blocks' part of the budget, or,
  // once the budget is full, past its fair part of it.
  const bool within_blocks = process.take_open_block(more);
  if (!within_blocks) process.force_open_block(more);
  if (budget_.force_charge(more) != ConnectionBudget::Verdict::kOk || !within_blocks) return false;
  return process.used() <= process.limit() || budget_.held() <= process.fair_share();
}

void Transport::uncharge_open_block() {
  if (open_block_charge_ == 0) return;
  budget_.release(open_block_charge_);
  budget_.budget().give_open_block(open_block_charge_);
  open_block_charge_ = 0;
}

void Transport::end_header_block() {
  block_open_ = false;
  uncharge_open_block();
  uint32_t id = block_stream_;
  RequestRecord record;
  Rejection rej;
  // What the decoder keeps of a block is kept only for an equal next one, and uncharged: a large
  // block's goes now, even while other calls run, rather than when the last of them ends.
  const bool keep = request_block_->list_size() <= kIdleKeptRequestBytes;
  if (!request_block_->verdict(record, rej)) {
    request_block_->reset();  // a refused block's buffers go now, not with the next block
    if (live_streams_ == 0 || !keep) request_block_->forget_last_request();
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
  admit(id, block_end_stream_, std::move(record));
  // An accepted block that made no stream leaves nothing kept on a connection without calls.
  if ((live_streams_ == 0 || !keep) && request_block_) request_block_->forget_last_request();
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
    s = hooks_.new_stream();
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
    hooks_.delete_stream(s);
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
  hooks_.on_stream(s);
}

void Transport::on_data(const h2::DataFrame& f) {
  uint32_t length = f.flow_length;
  auto actions = flow::receive_connection_data(conn_recv_, bdp_, length);
  if (actions.window_update) put_window_update(0, actions.window_update);
  if (actions.ping) put(queue::Ping{queue::Ping::Purpose::kEstimator, flow::BdpEstimator::kPingPayload});
  Stream* s = find_stream(f.stream_id);
  if (s == nullptr) return;  // not an active stream: dropped, nothing sent
  if (length > 0) {
    auto st = flow::receive_stream_data(s->recv, length, static_cast<uint32_t>(f.data.size()));
    if (st.overrun) {
      reset_stream(*s, h2::ErrorCode::kFlowControlError);
      return;
    }
    if (st.window_update) put_window_update(s->id, st.window_update);
    // Data after the client's END_STREAM counts against the window but is discarded.
    if (!f.data.empty() && !s->end_received) deliver(*s, f.data);
  }
  if (f.end_stream && !s->end_received) {
    if (s->state == StreamState::kOpen) s->state = StreamState::kHalfClosedRemote;
    s->end_received = true;
    if (s->read_waiting) finish_read(*s, s->read_got == 0 ? ReadResult::kEndOfStream : ReadResult::kUnexpectedEndOfStream);
  }
}

void Transport::deliver(Stream& s, std::span<const uint8_t> data) {
  retain(&s);  // the call may end its stream while it handles a completed read
  while (!data.empty() && s.read_waiting) {
    uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(data.size()), s.read_want - s.read_got);
    if (s.read_grow == nullptr) {
      std::memcpy(s.read_dst + s.read_got, data.data(), take);
    } else if (!append_grown(s, data.first(take))) {
      break;  // the read has ended
    }
    s.read_got += take;
    s.progress_at = clock_.now();
    data = data.subspan(take);
    if (uint32_t inc = s.recv.on_read(take)) put_window_update(s.id, inc);
    if (s.read_got == s.read_want) finish_read(s, ReadResult::kOk);
  }
  // Bytes that no read waits for are never wanted: a unary call reads one message and stops.
  // They stay counted as pending data, so they keep using up the client's window.
  release(&s);
}

bool Transport::append_grown(Stream& s, std::span<const uint8_t> data) {
  // Grown by what arrives (doubling), never past what the read asked for, and charged as it
  // grows: a message costs what its client sent, not what it announced. A large message's first
  // bytes may land in a warm buffer of the pool, charged at its whole capacity (the pool holds
  // a sixteenth of the budget at most, so that is all such charges can get ahead of the bytes).
  std::vector<uint8_t>& buf = *s.read_grow;
  if (buf.size() + data.size() > buf.capacity()) {
    const size_t need = buf.size() + (s.read_want - s.read_got);  // what the whole read takes
    if (buf.capacity() == 0 && need >= PayloadPool::kMinCapacity) {
      PayloadPool& pool = PayloadPool::process();
      if (std::vector<uint8_t> warm = pool.take(need); warm.capacity() != 0) {
        if (budget_.charge(warm.capacity(), ChargeKind::kRequest) == ConnectionBudget::Verdict::kOk) {
          s.charged += warm.capacity();
          buf = std::move(warm);
        } else {
          pool.give(std::move(warm), clock_.now());  // its spare bytes do not fit now: a buffer that grows may
        }
      }
    }
  }
  if (buf.size() + data.size() > buf.capacity()) {
    const size_t want = std::max<size_t>({2 * buf.capacity(), buf.size() + data.size(), kFirstReadChunk});
    const size_t grown = std::min<size_t>(want, buf.size() + (s.read_want - s.read_got));
    const size_t more = grown - buf.capacity();
    // Memory short for a message that has come this far: its connection's message that came
    // least far gives way first, so that interleaved large requests finish rather than all stall
    // half way.
    while (budget_.charge(more, ChargeKind::kRequest) != ConnectionBudget::Verdict::kOk) {
      Stream* victim = least_received(s);
      if (victim == nullptr) {
        refuse_read(s, MemoryRefusal::kReceive);
        return false;
      }
      retain(victim);
      refuse_read(*victim, MemoryRefusal::kReceive);
      release(victim);
    }
    try {
      buf.reserve(grown);
    } catch (const std::bad_alloc&) {
      budget_.release(more);
      finish_read(s, ReadResult::kOutOfMemory);
      return false;
    }
    s.charged += more;
  }
  buf.insert(buf.end(), data.begin(), data.end());
  return true;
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

void Transport::on_settings(const h2::SettingsFrame& f) {
  QueueItem item{queue::SettingsReceived{}};
  for (size_t i = 0; i < f.count(); ++i) {
    h2::Setting st = f.at(i);
    if (st.id == static_cast<uint16_t>(h2::SettingId::kMaxHeaderListSize)) {
      client_max_header_list_ = st.value;
    } else {
      item.settings.push_back(st);
    }
  }
  put(std::move(item));
}

void Transport::on_ping(const h2::PingFrame& f) {
  TimePoint now = clock_.now();
  if (f.ack) {
    if (f.data == flow::BdpEstimator::kPingPayload) {
      uint32_t n = bdp_.on_ping_ack(now);
      if (n != 0) {
        for (auto& [id, s] : streams_) s->recv.set_limit(n);
        stream_initial_window_ = n;
        uint32_t inc = conn_recv_.raise_limit(n);
        if (inc) put_window_update(0, inc);
        QueueItem settings{queue::Settings{}};
        settings.settings.push_back({static_cast<uint16_t>(h2::SettingId::kInitialWindowSize), n});
        put(std::move(settings));
      }
    }
    return;
  }
  put(queue::Ping{queue::Ping::Purpose::kAck, f.data});

  if (ping_policy_.on_ping(now, !streams_.empty()) == PingPolicy::PingVerdict::kTooManyPings) {
    log_verbose(Severity::kError, "transport: Got too many pings from the client, closing the connection.");
    put(queue::Goaway{.code = h2::ErrorCode::kEnhanceYourCalm, .closes = true, .debug = "too_many_pings"});
  }
}

void Transport::on_rst_stream(const h2::RstStreamFrame& f) {
  Stream* s = find_stream(f.stream_id);
  if (s == nullptr) return;
  close_stream(*s);
  if (!work_.spend_reset(clock_.now())) work_exceeded();
}

void Transport::work_exceeded() {
  calm_ = true;
  WorkBudget::Exceeded why = work_.exceeded();
  log_verbose(Severity::kError, std::string(WorkBudget::log_line(why)));
  put(queue::Goaway{.code = h2::ErrorCode::kEnhanceYourCalm, .closes = true, .debug = WorkBudget::goaway_debug(why).data()});
}

// ---------------------------------------------------------------------------------------------
// Streams

Stream* Transport::find_stream(uint32_t id) {
  // A request's DATA mostly follows its own HEADERS: the newest stream is tried first.
  if (!streams_.empty() && streams_.back().id == id) return streams_.back().stream;
  auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                             [](const StreamEntry& e, uint32_t v) { return e.id < v; });
  return it != streams_.end() && it->id == id ? it->stream : nullptr;
}

void Transport::erase_stream(uint32_t id) {
  auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                             [](const StreamEntry& e, uint32_t v) { return e.id < v; });
  if (it != streams_.end() && it->id == id) streams_.erase(it);
}

void Transport::release(Stream* s) {
  if (--s->refs != 0) return;
  disarm_deadline(*s);
  if (--live_streams_ == 0 && request_block_ && !block_open_) last_call_ended();
  budget_.release(s->charged);
  request_header_bytes_ -= s->header_bytes;
  hooks_.delete_stream(s);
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

bool Transport::charge(Stream& s, size_t n, ChargeKind kind) {
  if (n == 0) return true;
  if (budget_.charge(n, kind) != ConnectionBudget::Verdict::kOk) return false;
  s.charged += n;
  return true;
}

void Transport::uncharge(Stream& s, size_t n) {
  budget_.release(n);
  s.charged -= n;
}

std::optional<ReadResult> Transport::read(Stream& s, std::vector<uint8_t>& dst, uint32_t n) {
  std::optional<ReadResult> r = read(s, static_cast<uint8_t*>(nullptr), n);
  if (!r) s.read_grow = &dst;
  return r;
}

std::optional<ReadResult> Transport::read(Stream& s, uint8_t* dst, uint32_t n) {
  if (s.read_error) return s.read_error;
  if (n == 0) return ReadResult::kOk;
  if (phase_ == Phase::kClosed || s.ctx->done()) {
    s.read_error = ReadResult::kContextDone;
    return s.read_error;
  }
  if (s.end_received) {
    s.read_error = ReadResult::kEndOfStream;
    return s.read_error;
  }
  if (uint32_t inc = s.recv.before_read(n)) put_window_update(s.id, inc);
  s.read_dst = dst;
  s.read_want = n;
  s.read_got = 0;
  s.read_waiting = true;
  arm_deadline(s);
  return std::nullopt;
}

void Transport::finish_read(Stream& s, ReadResult r) {
  s.read_waiting = false;
  s.read_grow = nullptr;
  if (r != ReadResult::kOk) s.read_error = r;
  s.on_read_done(r);
}

void Transport::arm_deadline(Stream& s) {
  if (!s.ctx || !s.ctx->deadline() || deadlines_.queued(s)) return;
  deadlines_.set(s, *s.ctx->deadline());
  if (deadlines_.top() == &s) hooks_.deadline_changed();
}

void Transport::disarm_deadline(Stream& s) { deadlines_.remove(s); }

Error Transport::send_encoded_trailers(Stream& s, std::string&& block, uint64_t header_list_size) {
  if (s.state == StreamState::kClosed) return Error();
  if (writer_.closed()) return transport_closing();
  if (!check_header_list(s, header_list_size)) return Error::plain(header_list_too_large(*client_max_header_list_));
  const bool reset_after = s.state == StreamState::kOpen;
  s.state = StreamState::kClosed;
  s.advance_reply(ReplyPart::kTrailers);
  s.block_out = std::move(block);
  s.trailers_encoded = true;
  retain(&s);
  put(queue::Trailers{.stream = &s, .reset_after = reset_after});
  return Error();
}

Error Transport::refuse_trailers(Stream& s, uint64_t bytes) {
  log_verbose(Severity::kError, trailers_too_large(bytes));
  if (s.state != StreamState::kClosed) reset_stream(s, h2::ErrorCode::kInternalError);
  return trailers_refused(bytes);
}

bool Transport::charge_trailers(Stream& s, uint64_t bytes) {
  if (budget_.charge(static_cast<size_t>(bytes), ChargeKind::kFinishing) == ConnectionBudget::Verdict::kOk) {
    s.charged += static_cast<size_t>(bytes);
    return true;
  }
  log_verbose(Severity::kError, trailers_too_large(bytes));
  reset_stream(s, h2::ErrorCode::kInternalError);
  return false;
}

Error Transport::trailers_refused(uint64_t bytes) { return Error::plain(trailers_too_large(bytes)); }

bool Transport::check_header_list(Stream& s, uint64_t header_list_size) {
  if (!client_max_header_list_ || header_list_size <= *client_max_header_list_) return true;
  log_verbose(Severity::kError, header_list_too_large(*client_max_header_list_));
  reset_stream(s, h2::ErrorCode::kInternalError);
  return false;
}

Error Transport::send_headers(Stream& s) {
  if (s.reply() != ReplyPart::kNothing) return Error::plain("transport: the headers were already sent");
  if (s.state == StreamState::kClosed) return Error::plain("transport: the stream is closed");
  if (writer_.closed()) return transport_closing();
  // Without a content subtype, or with the usual "proto", the block is a constant: nothing to
  // build, and the writer's encoder knows it again at once.
  s.fixed_headers = fixed_response_headers(s.content_subtype);
  uint64_t list_size = fixed_header_list_size(s.fixed_headers);
  if (s.fixed_headers.empty()) {
    build_response_headers(s.header_fields, s.content_subtype, "", nullptr);
    list_size = s.header_fields.header_list_size();
  }
  if (!check_header_list(s, list_size)) return Error::plain(header_list_too_large(*client_max_header_list_));
  s.advance_reply(ReplyPart::kHeaders);
  retain(&s);
  put(queue::Headers{&s});
  return Error();
}

Error Transport::send_message(Stream& s, std::string&& framed) {
  if (s.reply() == ReplyPart::kNothing) {
    if (Error e = send_headers(s)) return e;
  }
  if (s.state == StreamState::kClosed) {
    s.ctx->cancel();
    if (phase_ == Phase::kClosed) return transport_closing();
    return Error::from_status(s.ctx->done_status());
  }
  if (writer_.closed()) return transport_closing();
  if (s.reply() != ReplyPart::kHeaders || !s.quota.try_take(static_cast<int32_t>(std::min<size_t>(framed.size(), INT32_MAX)))) {
    return Error::plain("transport: a unary stream carries one reply message");
  }
  s.msg.bytes = std::move(framed);
  s.msg.sent = 0;
  s.advance_reply(ReplyPart::kMessage);
  retain(&s);
  put(queue::Message{&s});
  return Error();
}

Error Transport::send_status(Stream& s, const Status& status) {
  if (s.state == StreamState::kClosed) return Error();
  if (writer_.closed()) return transport_closing();
  // An OK status after the headers, with no message or details, is a constant block.
  s.fixed_trailers = s.reply() != ReplyPart::kNothing && status.code == 0 && status.message.empty() &&
                     status.details.empty();
  uint64_t list_size = fixed_header_list_size(kOkTrailers);
  if (!s.fixed_trailers) {
    build_trailers(s.trailer_fields, status, s.content_subtype, s.reply() != ReplyPart::kNothing, nullptr, diag_);
    list_size = s.trailer_fields.header_list_size();
  }
  if (!check_header_list(s, list_size)) return Error::plain(header_list_too_large(*client_max_header_list_));
  // A status message may quote a long request path: trailers past what a stream record allows
  // for are charged with the stream until they go, so that replies a client leaves unread count
  // against what it holds. Trailers the budget cannot hold are refused as those past the
  // client's header list limit are.
  // A long block is encoded into its stream's own buffer before it goes: twice its fields.
  const uint64_t charge = list_size > Writer::kLongBlock ? 2 * list_size : list_size;
  if (list_size > kStreamRecordCost && !charge_trailers(s, charge)) return trailers_refused(list_size);
  // RST_STREAM NO_ERROR follows the trailers when the client has not ended its side (RFC 7540 §8.1).
  const bool reset_after = s.state == StreamState::kOpen;
  s.state = StreamState::kClosed;
  s.advance_reply(ReplyPart::kTrailers);
  retain(&s);
  put(queue::Trailers{.stream = &s, .reset_after = reset_after});
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Queue and output

void Transport::put(QueueItem&& item) {
  if (writer_.closed()) {
    if (Stream* s = item.stream()) release(s);
    return;
  }
  try {
    writer_.put(std::move(item));
  } catch (const std::bad_alloc&) {
    // The queue could not grow: the item, and with it the order of everything after it, is
    // lost, so the connection cannot go on. Its reference goes with it, and the connection
    // ends here (its calls then see "transport is closing"), not at a caller that may have
    // taken other references meanwhile.
    if (Stream* s = item.stream()) release(s);
    close();
    return;
  }
  if (writer_started_) hooks_.wants_write();
}

void Transport::put_reset(uint32_t stream_id, h2::ErrorCode code) {
  put(queue::Reset{.stream = nullptr, .stream_id = stream_id, .code = code});
}

void Transport::put_window_update(uint32_t stream_id, uint32_t increment) {
  put(queue::WindowUpdate{stream_id, increment});
}

bool Transport::has_output() const {
  if (!initial_output_.empty()) return true;
  return writer_started_ && writer_.has_work();
}

Writer::Outcome Transport::write(std::string& out) {
  // Frame logging covers everything appended from here on, the server's own SETTINGS included.
  size_t start = out.size();
  if (!initial_output_.empty()) {
    out.append(initial_output_);
    initial_output_.clear();
    initial_output_.shrink_to_fit();
  }
  Writer::Outcome o = Writer::Outcome::kIdle;
  if (writer_started_ && phase_ != Phase::kClosed) o = writer_.write(out);
  if (debug_level_ >= 2) {
    for (size_t p = start; p + h2::kFrameHeaderSize <= out.size();) {
      h2::FrameHeader h = h2::decode_frame_header(reinterpret_cast<const uint8_t*>(out.data()) + p);
      diag_.http2_line(2, "http2: wrote " + h2::describe(h));
      p += h2::kFrameHeaderSize + h.length;
    }
  }
  if (o == Writer::Outcome::kGoaway) {
    log_verbose(Severity::kError, "transport: the writer stopped: transport: Connection closing");
    writer_stopped_ = true;
  }
  return o;
}

void Transport::on_write_error(const std::string& text) {
  if (phase_ == Phase::kClosed) return;
  if (!writer_stopped_) {
    writer_stopped_ = true;
    log_verbose(Severity::kError, "transport: the writer stopped: " + text);
  }
  close();
}

void Transport::close() {
  if (phase_ == Phase::kClosed) return;
  // Closed by anything but the reader's own end (the writer, the keepalive, an illegal stream id):
  // the reader's next read then finds the socket closed, and says so after the closer's own line.
  const bool reader_reads_closed = phase_ == Phase::kServing && !reader_ended_ && !destroying_;
  phase_ = Phase::kClosed;
  const bool writer_was_running = writer_started_ && !writer_stopped_;
  if (writer_was_running) writer_stopped_ = true;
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
  if (tables_charged_) {  // nothing is decoded or encoded any more: the tables go with the teardown
    tables_charged_ = false;
    budget_.release(kHpackTablesCost);
  }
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
  if (!destroying_) hooks_.deadline_changed();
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

// ---------------------------------------------------------------------------------------------
// Memory pressure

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
  if (block_open_ && open_block_charge_ != 0 &&
      (now - block_progress_ >= r.stall || now - block_started_ >= kOpenBlockDeadline)) {
    block_open_ = false;
    uncharge_open_block();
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

// ---------------------------------------------------------------------------------------------
// Time

void Transport::last_call_ended() {
  if (!request_block_->keeps_last_request()) return;  // a large last block went with it
  if (request_block_->last_request_bytes() > kIdleKeptRequestBytes) {
    request_block_->forget_last_request();
    return;
  }
  idle_since_sweep_ = true;
  if (idle_sweep_asked_) return;
  if (hooks_.wants_idle_sweep()) {
    idle_sweep_asked_ = true;
  } else {
    request_block_->forget_last_request();
  }
}

bool Transport::sweep_idle() {
  if (request_block_ == nullptr || !request_block_->keeps_last_request()) {
    idle_sweep_asked_ = false;
    return false;
  }
  if (live_streams_ != 0 || block_open_ || idle_since_sweep_) {
    idle_since_sweep_ = false;  // busy, or idle only since this period began
    return true;
  }
  request_block_->forget_last_request();
  idle_sweep_asked_ = false;
  return false;
}

std::optional<TimePoint> Transport::next_deadline() const {
  switch (phase_) {
    case Phase::kClosed:
      return std::nullopt;
    case Phase::kPreface:
    case Phase::kFirstFrame:
      return setup_deadline_;
    case Phase::kServing:
      break;
  }
  TimePoint next = ping_policy_.keepalive_due();
  if (!deadlines_.empty() && deadlines_.top()->deadline_at < next) next = deadlines_.top()->deadline_at;
  return next;
}

void Transport::on_timer() {
  TimePoint now = clock_.now();
  if (phase_ == Phase::kPreface || phase_ == Phase::kFirstFrame) {
    if (now < setup_deadline_) return;
    setup_failed(setup_error(phase_, "read tcp " + local_ + "->" + peer_ + ": i/o timeout"));
    return;
  }
  if (phase_ != Phase::kServing) return;

  // Calls whose deadline passed while they wait for request data.
  while (!deadlines_.empty() && deadlines_.top()->deadline_at <= now) {
    Stream* s = deadlines_.pop();
    if (s->read_waiting) {
      retain(s);
      finish_read(*s, ReadResult::kContextDone);
      release(s);
    }
  }

  switch (ping_policy_.on_timer(now)) {
    case PingPolicy::KeepaliveAction::kNone:
      break;
    case PingPolicy::KeepaliveAction::kSendPing:
      put(queue::Ping{queue::Ping::Purpose::kKeepalive});
      break;
    case PingPolicy::KeepaliveAction::kClose:
      log_verbose(Severity::kInfo, "transport: closing server transport due to idleness.");
      close();
      return;
  }
  hooks_.deadline_changed();
}

}  // namespace rpc
