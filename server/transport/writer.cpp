#include "server/transport/writer.h"

#include <algorithm>

namespace rpc {

namespace {
// Largest flow-control window (RFC 7540 §6.9.1). Increments beyond it are clamped, not refused:
// a client that overflows its own window only limits itself.
constexpr uint64_t kMaxSendWindow = 2147483647;
void warn_unknown_stream(Diagnostics& diag, uint32_t id) {
  if (diag.verbose_on(Severity::kWarning)) {
    diag.verbose_line(Severity::kWarning, "transport: dropped a header block for unknown stream " + std::to_string(id));
  }
}

}  // namespace

Writer::Writer(WriterHost& host, Diagnostics& diagnostics) : host_(host), diag_(diagnostics) {}

Writer::~Writer() { close(); }

void Writer::put(QueueItem&& item) {
  if (item.response) ++response_items_;
  queue_.push_back(std::move(item));
}

void Writer::close() {
  begin_close();
  size_t unlimited = SIZE_MAX;
  release_some(unlimited, [](const Stream&) -> size_t { return 0; });
}

void Writer::begin_close() {
  closed_ = true;
  response_items_ = 0;
}

bool Writer::has_work() const {
  if (closed_ || stopped_) return false;
  return !queue_.empty() || (ready_.head != nullptr && conn_send_window_ > 0);
}

Writer::Outcome Writer::write(std::string& out) {
  while (!closed_ && !stopped_) {
    if (out.size() >= kFlushThreshold) return Outcome::kBatchFull;
    if (!queue_.empty()) {
      QueueItem item = queue_.pop_front();
      if (item.response) --response_items_;
      act(item, out);
      if (item.stream) host_.release(item.stream);
      if (stopped_) return Outcome::kGoaway;
      write_data_turn(out);
      continue;
    }
    if (!write_data_turn(out)) break;
  }
  return Outcome::kIdle;
}

void Writer::act(QueueItem& item, std::string& out) {
  Stream* s = item.stream;
  switch (item.kind) {
    case QueueItem::Kind::kRegister:
      if (!s->writer_known) {
        s->writer_known = true;
        ++s->refs;  // the writer's own reference, dropped in forget()
        s->known_prev = nullptr;
        s->known_next = known_;
        if (known_) known_->known_prev = s;
        known_ = s;
      }
      break;
    case QueueItem::Kind::kHeaders:
      if (!s->writer_known) {  // the stream was cleaned up before its headers came up
        warn_unknown_stream(diag_, s->id);
        break;
      }
      write_header_block(s, s->header_fields, false, out);
      break;
    case QueueItem::Kind::kData:
      if (!s->writer_known) {
        s->msg = MessageData{};
        s->msg_queued = false;
        break;
      }
      ++pending_messages_;
      s->msg_scheduled = true;
      if (s->send_state == SendState::kIdle) make_ready(s);
      break;
    case QueueItem::Kind::kTrailers:
      if (!s->writer_known) {
        warn_unknown_stream(diag_, s->id);
        break;
      }
      s->trailers_rst = item.flag;
      if (s->msg_queued) {
        s->trailers_queued = true;
      } else {
        write_trailers(s, out);
      }
      break;
    case QueueItem::Kind::kCleanup:
      if (s) forget(s);
      if (item.flag) h2::append_rst_stream(out, item.stream_id, static_cast<h2::ErrorCode>(item.value));
      break;
    case QueueItem::Kind::kWindowUpdate:
      h2::append_window_update(out, item.stream_id, item.value);
      break;
    case QueueItem::Kind::kSettings:
      h2::append_settings(out, item.settings);
      break;
    case QueueItem::Kind::kSettingsReceived:
      apply_settings(item);
      h2::append_settings_ack(out);
      break;
    case QueueItem::Kind::kWindowUpdateReceived:
      window_update_received(item.stream_id, item.value);
      break;
    case QueueItem::Kind::kPing:
      h2::append_ping(out, item.flag, item.ping);
      if (item.estimator) host_.on_estimator_ping_written();
      break;
    case QueueItem::Kind::kGoaway: {
      uint32_t last = host_.on_goaway_reached();
      h2::append_goaway(out, last, static_cast<h2::ErrorCode>(item.value), item.debug);
      if (item.flag) stopped_ = true;
      break;
    }
  }
}

void Writer::write_header_block(Stream* s, const FieldList& fields, bool end_stream, std::string& out) {
  // The block is encoded in place, behind room for its HEADERS frame header: no scratch buffer
  // for a connection to keep, and no copy.
  const size_t at = out.size();
  out.resize(at + h2::kFrameHeaderSize);
  encoder_.encode_block(fields.fields(), out);
  const size_t length = out.size() - at - h2::kFrameHeaderSize;
  if (length <= h2::kMaxFramePayload) {
    const uint8_t flag_bits = h2::flags::kEndHeaders | (end_stream ? h2::flags::kEndStream : uint8_t{0});
    h2::encode_frame_header(reinterpret_cast<uint8_t*>(out.data() + at),
                            {static_cast<uint32_t>(length), static_cast<uint8_t>(h2::FrameType::kHeaders), flag_bits, s->id});
  } else {
    // Rare: a block longer than one frame goes out as HEADERS and CONTINUATION frames.
    std::string block = out.substr(at + h2::kFrameHeaderSize);
    out.resize(at);
    h2::append_header_block(out, s->id, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, end_stream);
  }
  host_.on_output_written();
}

void Writer::write_trailers(Stream* s, std::string& out) {
  write_header_block(s, s->trailer_fields, true, out);
  bool rst = s->trailers_rst;
  uint32_t id = s->id;
  host_.on_trailers_written(s);
  forget(s);  // may drop the last reference
  if (rst) h2::append_rst_stream(out, id, h2::ErrorCode::kNoError);
}

void Writer::forget(Stream* s) {
  if (!s->writer_known) return;
  s->writer_known = false;
  if (s->known_prev)
    s->known_prev->known_next = s->known_next;
  else
    known_ = s->known_next;
  if (s->known_next) s->known_next->known_prev = s->known_prev;
  s->known_prev = s->known_next = nullptr;
  if (s->send_state == SendState::kReady) unlink(ready_, s);
  if (s->send_state == SendState::kWaitingForWindow) unlink(waiting_, s);
  s->send_state = SendState::kIdle;
  if (s->msg_scheduled) --pending_messages_;
  s->msg_scheduled = false;
  s->msg = MessageData{};
  s->msg_queued = false;
  s->trailers_queued = false;
  host_.release(s);
}

void Writer::apply_settings(const QueueItem& item) {
  for (const h2::Setting& st : item.settings) {
    if (st.id == static_cast<uint16_t>(h2::SettingId::kHeaderTableSize)) {
      encoder_.set_max_table_size(st.value);
    } else if (st.id == static_cast<uint16_t>(h2::SettingId::kInitialWindowSize)) {
      bool grew = st.value > client_initial_window_;
      client_initial_window_ = st.value;
      if (grew) {
        while (waiting_.head) {
          Stream* w = waiting_.head;
          unlink(waiting_, w);
          w->send_state = SendState::kIdle;
          make_ready(w);
        }
      }
    }
  }
}

void Writer::window_update_received(uint32_t stream_id, uint32_t increment) {
  if (stream_id == 0) {
    conn_send_window_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{conn_send_window_} + increment, kMaxSendWindow));
    return;
  }
  Stream* s = host_.find_stream(stream_id);
  if (s == nullptr || !s->writer_known) return;
  s->outstanding -= increment;
  if (s->send_state == SendState::kWaitingForWindow && stream_window(s) > 0) make_ready(s);
}

bool Writer::write_data_turn(std::string& out) {
  if (conn_send_window_ == 0) return false;
  Stream* s = ready_.head;
  if (s == nullptr) return false;
  int64_t window = stream_window(s);
  if (window <= 0) {
    make_waiting(s);
    return true;  // the turn is used up, but another stream may be ready
  }
  MessageData& m = s->msg;
  size_t size = m.bytes.size();
  size_t first_part = std::min<size_t>(size, h2::kMaxFramePayload);
  size_t part_end = m.sent < first_part ? first_part : size;
  size_t n = std::min<size_t>(part_end - m.sent, h2::kMaxFramePayload);
  n = std::min<size_t>(n, static_cast<size_t>(window));
  n = std::min<size_t>(n, conn_send_window_);
  h2::append_data(out, s->id, {reinterpret_cast<const uint8_t*>(m.bytes.data()) + m.sent, n});
  m.sent += n;
  s->outstanding += static_cast<int64_t>(n);
  conn_send_window_ -= static_cast<uint32_t>(n);
  s->quota.give_back(static_cast<int32_t>(n));
  host_.on_output_written();

  if (m.sent == size) {
    s->msg = MessageData{};
    s->msg_queued = false;
    s->msg_scheduled = false;
    --pending_messages_;
    make_idle(s);
    if (s->trailers_queued) {
      s->trailers_queued = false;
      write_trailers(s, out);
    }
  } else if (stream_window(s) <= 0) {
    make_waiting(s);
  } else {
    // Round robin: to the back of the line.
    unlink(ready_, s);
    push_back(ready_, s);
  }
  return true;
}

void Writer::push_back(List& l, Stream* s) {
  s->ready_prev = l.tail;
  s->ready_next = nullptr;
  if (l.tail)
    l.tail->ready_next = s;
  else
    l.head = s;
  l.tail = s;
}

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
  if (s->send_state == SendState::kReady) return;
  if (s->send_state == SendState::kWaitingForWindow) unlink(waiting_, s);
  s->send_state = SendState::kReady;
  push_back(ready_, s);
}

void Writer::make_waiting(Stream* s) {
  if (s->send_state == SendState::kWaitingForWindow) return;
  if (s->send_state == SendState::kReady) unlink(ready_, s);
  s->send_state = SendState::kWaitingForWindow;
  push_back(waiting_, s);
}

void Writer::make_idle(Stream* s) {
  if (s->send_state == SendState::kReady) unlink(ready_, s);
  if (s->send_state == SendState::kWaitingForWindow) unlink(waiting_, s);
  s->send_state = SendState::kIdle;
}

}  // namespace rpc
