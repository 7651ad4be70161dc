#include "server/transport/writer.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "server/wire/field_list.h"
#include "server/wire/response_headers.h"

namespace rpc {

namespace {

void warn_unknown_stream(Diagnostics& diag, uint32_t id) {
  if (diag.verbose_on(Severity::kWarning)) {
    diag.verbose_line(Severity::kWarning, "transport: dropped a header block for unknown stream " + std::to_string(id));
  }
}

}  // namespace

Writer::Writer(WriterHost& host, Diagnostics& diagnostics) : host_(host), diag_(diagnostics) {}

// Closing calls host_.release(), so the host must still be usable when the writer is destroyed.
Writer::~Writer() { close(); }

void Writer::put(QueueItem&& item) {
  if (item.throttled()) ++response_items_;
  queue_.push_back(std::move(item));
}

void Writer::close() {
  begin_close();
  // Streams cost 0 here and an item without one costs 1, so this budget does not run out before
  // everything is let go.
  size_t unlimited = SIZE_MAX;
  release_some(unlimited, [](const Stream&) -> size_t { return 0; });
}

void Writer::begin_close() {
  closed_ = true;
  response_items_ = 0;
  long_.reset();  // its stream is let go of with the others
}

bool Writer::has_work() const {
  if (closed_ || stopped_) return false;
  return long_ != nullptr || !queue_.empty() || (ready_.head != nullptr && conn_send_window_.size() > 0);
}

Writer::Outcome Writer::write(std::string& out) {
  while (!closed_ && !stopped_) {
    if (out.size() >= kFlushThreshold) return Outcome::kBatchFull;
    if (long_ != nullptr) {
      if (!continue_long_block(out)) return Outcome::kBatchFull;
      continue;
    }
    if (!queue_.empty()) {
      QueueItem item = queue_.pop_front();
      if (item.throttled()) --response_items_;
      act(item, out);
      if (stopped_) return Outcome::kGoaway;
      if (long_ == nullptr) write_data_turn(out);
      continue;
    }
    if (!write_data_turn(out)) break;
  }
  return Outcome::kIdle;
}

void Writer::act(QueueItem& item, std::string& out) {
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // The item's reference goes whatever happens: an allocation that fails while the item is
        // carried out (a large header block, say) ends the connection, which must then find
        // nothing left over to release.
        struct Release {
          WriterHost& host;
          Stream* s;
          ~Release() {
            if (s) host.release(s);
          }
        } release{host_, nullptr};
        if constexpr (queue::ForStream<Op>) release.s = op.stream;
        if constexpr (std::is_same_v<Op, queue::Settings> || std::is_same_v<Op, queue::SettingsReceived>) {
          act(op, item.settings, out);
        } else {
          act(op, out);
        }
      },
      item.op);
}

void Writer::act(const queue::Register& r, std::string&) {
  Stream* s = r.stream;
  // A stream already registered or done is left alone: linking it twice would corrupt the known
  // list and take a second reference.
  if (s->send_state() != SendState::kNew) return;
  s->move_send(SendState::kIdle);
  ++s->refs;  // the writer's own reference, dropped in forget()
  s->known_prev = nullptr;
  s->known_next = known_;
  if (known_) known_->known_prev = s;
  known_ = s;
}

void Writer::act(const queue::Headers& h, std::string& out) {
  Stream* s = h.stream;
  if (!known(s)) {  // the stream was cleaned up before its headers came up
    warn_unknown_stream(diag_, s->id);
    return;
  }
  const bool fixed = !s->fixed_headers.empty();
  write_header_block(s, fixed ? s->fixed_headers : s->header_fields.fields(), fixed, BlockEnd::kMore, out);
}

void Writer::act(const queue::Message& m, std::string&) {
  Stream* s = m.stream;
  if (!known(s)) {
    // The message lives on the stream, not in the item, so it has to be dropped here.
    s->msg = MessageData{};
    return;
  }
  // Taken off again by the last DATA turn or by forget(), once per stream, so a stream may have
  // only one message scheduled at a time.
  ++pending_messages_;
  make_ready(s);
}

void Writer::act(const queue::Trailers& t, std::string& out) {
  Stream* s = t.stream;
  if (!known(s)) {
    warn_unknown_stream(diag_, s->id);
    return;
  }
  if (s->send_state() == SendState::kIdle) {
    write_trailers(t, out);
  } else {  // behind the message still scheduled
    // The trailer fields stay on the stream, so only the choice of a reset needs keeping until
    // write_data_turn() sends the last byte.
    s->after_message = t.reset_after ? AfterMessage::kTrailersThenReset : AfterMessage::kTrailers;
  }
}

void Writer::act(const queue::Forget& f, std::string&) { forget(f.stream); }

void Writer::act(const queue::Reset& r, std::string& out) {
  // Forgetting first takes the stream off its list, so no DATA can follow its RST_STREAM.
  if (r.stream) forget(r.stream);
  h2::append_rst_stream(out, r.stream_id, r.code);
}

void Writer::act(const queue::WindowUpdate& w, std::string& out) {
  h2::append_window_update(out, w.stream_id, w.increment);
}

void Writer::act(const queue::Settings&, const SettingList& entries, std::string& out) {
  h2::append_settings(out, entries);
}

void Writer::act(const queue::SettingsReceived&, const SettingList& entries, std::string& out) {
  // Entries take effect in the order received and before the ACK, which tells the client that they
  // have been applied.
  for (const h2::Setting& e : entries) {
    if (e.id == static_cast<uint16_t>(h2::SettingId::kHeaderTableSize)) {
      encoder_.set_max_table_size(e.value);
    } else if (e.id == static_cast<uint16_t>(h2::SettingId::kInitialWindowSize)) {
      bool grew = e.value > client_initial_window_;
      client_initial_window_ = e.value;
      // Raising the initial size from 65535 to 100000 gives a stream with 65535 bytes outstanding
      // 34465 to send. Streams whose window is still not positive go back to waiting on their
      // turn.
      if (grew) {
        while (waiting_.head) make_ready(waiting_.head);
      }
    }
  }
  h2::append_settings_ack(out);
}

void Writer::act(const queue::WindowUpdateReceived& w, std::string&) {
  if (w.stream_id == 0) {
    // Ready streams keep their places while this window is empty, so growing it needs no list
    // change.
    conn_send_window_.grow(w.increment);
    return;
  }
  Stream* s = host_.find_stream(w.stream_id);
  if (s == nullptr || !known(s)) return;
  // This may go negative when the client grants more than was sent; the window is then larger than
  // the initial size.
  s->outstanding -= w.increment;
  if (s->send_state() == SendState::kWaiting && stream_window(s) > 0) make_ready(s);
}

void Writer::act(const queue::Ping& p, std::string& out) {
  h2::append_ping(out, p.purpose == queue::Ping::Purpose::kAck, p.payload);
  if (p.purpose == queue::Ping::Purpose::kEstimator) host_.on_estimator_ping_written();
}

void Writer::act(const queue::Goaway& g, std::string& out) {
  uint32_t last = host_.on_goaway_reached();
  h2::append_goaway(out, last, g.code, g.debug);
  if (g.closes) stopped_ = true;
}

bool Writer::write_header_block(Stream* s, std::span<const h2::HeaderField> fields, bool fixed, BlockEnd end,
                                std::string& out) {
  const bool end_stream = end == BlockEnd::kEndStream;
  if (!fixed && header_list_size(fields) > kLongBlock) {
    s->block_out.clear();
    encoder_.encode_block(fields, s->block_out);
    begin_long_block(s, end_stream);
    return false;
  }
  // The block is encoded in place, behind room for its HEADERS frame header: no scratch buffer
  // for a connection to keep, and no copy.
  const size_t at = out.size();
  out.resize(at + h2::kFrameHeaderSize);
  if (fixed) {
    encoder_.encode_fixed_block(fields, out);
  } else {
    encoder_.encode_block(fields, out);
  }
  const size_t length = out.size() - at - h2::kFrameHeaderSize;
  if (length <= h2::kMaxFramePayload) {
    const uint8_t flag_bits = h2::flags::kEndHeaders | (end_stream ? h2::flags::kEndStream : uint8_t{0});
    h2::encode_frame_header(reinterpret_cast<uint8_t*>(out.data() + at),
                            {static_cast<uint32_t>(length), static_cast<uint8_t>(h2::FrameType::kHeaders), flag_bits, s->id});
  } else {
    // A block within kLongBlock of fields that still came out longer than one frame (it cannot,
    // since every field's 32 counted bytes outweigh its encoding's overhead) is written as a
    // long one.
    s->block_out.assign(out, at + h2::kFrameHeaderSize);
    out.resize(at);
    begin_long_block(s, end_stream);
    return false;
  }
  host_.on_output_written();
  return true;
}

void Writer::begin_long_block(Stream* s, bool end_stream) {
  long_ = std::make_unique<LongBlock>();
  long_->stream = s;
  long_->end_stream = end_stream;
  // The fields it was encoded from are not needed any more: only the encoding is held.
  if (end_stream) {
    s->trailer_fields = FieldList();
  } else {
    s->header_fields = FieldList();
  }
}

bool Writer::continue_long_block(std::string& out) {
  LongBlock& b = *long_;
  Stream* s = b.stream;
  const size_t total = b.prefix.size() + s->block_out.size();
  while (b.sent < total) {
    if (out.size() >= kFlushThreshold) return false;
    const size_t n = std::min<size_t>(total - b.sent, h2::kMaxFramePayload);
    const bool first = b.sent == 0;
    const bool last = b.sent + n == total;
    const auto type = first ? h2::FrameType::kHeaders : h2::FrameType::kContinuation;
    const uint8_t flag_bits = (last ? h2::flags::kEndHeaders : uint8_t{0}) |
                              (first && b.end_stream ? h2::flags::kEndStream : uint8_t{0});
    h2::append_frame_header(out, {static_cast<uint32_t>(n), static_cast<uint8_t>(type), flag_bits, s->id});
    size_t from = b.sent;
    size_t left = n;
    if (from < b.prefix.size()) {
      const size_t k = std::min(left, b.prefix.size() - from);
      out.append(b.prefix, from, k);
      from += k;
      left -= k;
    }
    out.append(s->block_out, from - b.prefix.size(), left);
    b.sent += n;
  }
  host_.on_output_written();
  const bool trailers = b.trailers;
  const bool reset_after = b.reset_after;
  std::string().swap(s->block_out);
  long_.reset();
  if (trailers) finish_trailers(s, reset_after, out);
  return true;
}

void Writer::write_trailers(const queue::Trailers& t, std::string& out) {
  Stream* s = t.stream;
  if (s->trailers_encoded) {
    // Encoded by the call without the tables: behind whatever size update the table owes.
    begin_long_block(s, true);
    encoder_.encode_size_update(long_->prefix);
  } else if (write_header_block(s, s->fixed_trailers ? std::span<const h2::HeaderField>(kOkTrailers) : s->trailer_fields.fields(),
                                s->fixed_trailers, BlockEnd::kEndStream, out)) {
    finish_trailers(s, t.reset_after, out);
    return;
  }
  long_->trailers = true;
  long_->reset_after = t.reset_after;
}

void Writer::finish_trailers(Stream* s, bool reset_after, std::string& out) {
  uint32_t id = s->id;
  // A client that ended its side while the trailers waited has closed the stream with them.
  const bool reset = reset_after && !s->end_received;
  host_.on_trailers_written(s);
  forget(s);  // may drop the last reference
  if (reset) h2::append_rst_stream(out, id, h2::ErrorCode::kNoError);
}

void Writer::forget(Stream* s) {
  if (!known(s)) return;
  if (long_ != nullptr && long_->stream == s) long_.reset();
  if (s->known_prev)
    s->known_prev->known_next = s->known_next;
  else
    known_ = s->known_next;
  if (s->known_next) s->known_next->known_prev = s->known_prev;
  s->known_prev = s->known_next = nullptr;
  if (s->send_state() == SendState::kReady) unlink(ready_, s);
  if (s->send_state() == SendState::kWaiting) unlink(waiting_, s);
  if (s->send_state() != SendState::kIdle) --pending_messages_;  // its message was scheduled
  s->move_send(SendState::kDone);
  s->msg = MessageData{};
  s->after_message = AfterMessage::kNothing;
  host_.release(s);
}

bool Writer::write_data_turn(std::string& out) {
  if (conn_send_window_.size() == 0) return false;
  Stream* s = ready_.head;
  if (s == nullptr) return false;
  int64_t window = stream_window(s);
  // Negative when the client lowered its initial window size below what is outstanding.
  if (window <= 0) {
    make_waiting(s);
    return true;  // the turn is used up, but another stream may be ready
  }
  MessageData& m = s->msg;
  size_t size = m.bytes.size();
  size_t first_part = std::min<size_t>(size, h2::kMaxFramePayload);
  // A first frame cut short by a window is completed up to the frame limit before the rest starts.
  // With 40000 bytes and a window of 10000 at first, then ample, the frames carry 10000, 6384,
  // 16384 and 7232.
  size_t part_end = m.sent < first_part ? first_part : size;
  size_t n = std::min<size_t>(part_end - m.sent, h2::kMaxFramePayload);
  n = std::min<size_t>(n, static_cast<size_t>(window));
  n = std::min<size_t>(n, conn_send_window_.size());
  // An empty message still gets one DATA frame, with n = 0, and finishes in this turn.
  h2::append_data(out, s->id, {reinterpret_cast<const uint8_t*>(m.bytes.data()) + m.sent, n});
  m.sent += n;
  s->outstanding += static_cast<int64_t>(n);
  conn_send_window_.take(static_cast<uint32_t>(n));
  s->quota.give_back(static_cast<int32_t>(n));
  host_.on_output_written();

  if (m.sent == size) {
    s->msg = MessageData{};
    --pending_messages_;
    // Must come before the trailers: forget() lowers the pending count for a stream that is not
    // idle, and would count this message twice.
    make_idle(s);
    const AfterMessage after = s->after_message;
    s->after_message = AfterMessage::kNothing;
    if (after != AfterMessage::kNothing) {
      // No queue item holds a reference on this path, so `s` may be gone once this returns.
      write_trailers(queue::Trailers{.stream = s, .reset_after = after == AfterMessage::kTrailersThenReset}, out);
    }
  } else if (stream_window(s) <= 0) {
    make_waiting(s);
  } else {
    // Round robin: to the back of the line.
    unlink(ready_, s);
    // The state stays kReady, for which make_ready() would return without moving the stream.
    push_back(ready_, s);
  }
  return true;
}

// The ready and waiting lists share one pair of links, so `s` must be on neither.
void Writer::push_back(List& l, Stream* s) {
  s->ready_prev = l.tail;
  s->ready_next = nullptr;
  if (l.tail)
    l.tail->ready_next = s;
  else
    l.head = s;
  l.tail = s;
}

// `l` must be the list that holds `s`: at either end it is the list's head or tail that gets
// rewritten.
void Writer::unlink(List& l, Stream* s) {
  if (s->ready_prev)
    s->ready_prev->ready_next = s->ready_next;
  else
    l.head = s->ready_next;
  if (s->ready_next)
    s->ready_next->ready_prev = s->ready_prev;
  else
    l.tail = s->ready_prev;
  s->ready_prev = s->ready_next = nullptr;
}

void Writer::make_ready(Stream* s) {
  // A stream already in line keeps its place.
  if (s->send_state() == SendState::kReady) return;
  if (s->send_state() == SendState::kWaiting) unlink(waiting_, s);
  s->move_send(SendState::kReady);
  push_back(ready_, s);
}

// Only a ready stream's turn finds its window used up, or sends the last byte of its message.
void Writer::make_waiting(Stream* s) {
  s->move_send(SendState::kWaiting);
  unlink(ready_, s);
  push_back(waiting_, s);
}

void Writer::make_idle(Stream* s) {
  s->move_send(SendState::kIdle);
  unlink(ready_, s);
}

}  // namespace rpc
