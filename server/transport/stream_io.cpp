// Stream I/O: request data delivered into the reads calls wait in, and their deadlines; the
// three send operations of a reply, and the queue that carries them to the writer.
#include "server/transport/transport.h"

#include <algorithm>
#include <cstring>

#include "server/transport/payload_pool.h"
#include "server/transport/transport_texts.h"
#include "server/wire/response_headers.h"

namespace rpc {
namespace {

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receive

Stream* Transport::find_stream(uint32_t id) {
  // A request's DATA mostly follows its own HEADERS: the newest stream is tried first.
  if (!streams_.empty() && streams_.back().id == id) return streams_.back().stream;
  auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                             [](const StreamEntry& e, uint32_t v) { return e.id < v; });
  return it != streams_.end() && it->id == id ? it->stream : nullptr;
}

void Transport::on_frame(const h2::DataFrame& f) {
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

void Transport::expire_deadlines(TimePoint now) {
  // Calls whose deadline passed while they wait for request data.
  while (!deadlines_.empty() && deadlines_.top()->deadline_at <= now) {
    Stream* s = deadlines_.pop();
    if (s->read_waiting) {
      retain(s);
      finish_read(*s, ReadResult::kContextDone);
      release(s);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Send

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
  if (writer_phase_ != WriterPhase::kNotStarted) hooks_.wants_write();
}

void Transport::put_reset(uint32_t stream_id, h2::ErrorCode code) {
  put(queue::Reset{.stream = nullptr, .stream_id = stream_id, .code = code});
}

void Transport::put_window_update(uint32_t stream_id, uint32_t increment) {
  put(queue::WindowUpdate{stream_id, increment});
}

bool Transport::has_output() const {
  if (!initial_output_.empty()) return true;
  return writer_phase_ != WriterPhase::kNotStarted && writer_.has_work();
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
  if (writer_phase_ != WriterPhase::kNotStarted && phase_ != Phase::kClosed) o = writer_.write(out);
  if (debug_level_ >= 2) {
    for (size_t p = start; p + h2::kFrameHeaderSize <= out.size();) {
      h2::FrameHeader h = h2::decode_frame_header(reinterpret_cast<const uint8_t*>(out.data()) + p);
      diag_.http2_line(2, "http2: wrote " + h2::describe(h));
      p += h2::kFrameHeaderSize + h.length;
    }
  }
  if (o == Writer::Outcome::kGoaway) {
    log_verbose(Severity::kError, "transport: the writer stopped: transport: Connection closing");
    writer_phase_ = WriterPhase::kStopped;
  }
  return o;
}

void Transport::on_write_error(const std::string& text) {
  if (phase_ == Phase::kClosed) return;
  if (writer_phase_ != WriterPhase::kStopped) {
    writer_phase_ = WriterPhase::kStopped;
    log_verbose(Severity::kError, "transport: the writer stopped: " + text);
  }
  close();
}

}  // namespace rpc
