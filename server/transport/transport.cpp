// Set-up and dispatch: the client preface, its first SETTINGS and the deadline for both; then
// each frame parsed and handed to the rule of its kind, the connection-level frames, the timer.
#include "server/transport/transport.h"

#include <type_traits>
#include <variant>

#include "lib/text/quote.h"
#include "server/transport/transport_texts.h"

namespace rpc {
namespace {

// The error text of a set-up that failed for `cause`: while waiting for the client preface, or
// for the client's first SETTINGS frame.
std::string setup_error(Transport::Phase phase, std::string_view cause) {
  std::string desc = phase == Transport::Phase::kPreface ? "transport: failed to receive the client preface: "
                                                         : "transport: failed to read the initial settings frame: ";
  desc += cause;
  return connection_error(desc);
}

}  // namespace

Transport::Transport(const Clock& clock, Diagnostics& diagnostics, TransportHooks& hooks, StreamFactory& streams,
                     std::string peer, std::string local, MemoryShard& memory)
    : clock_(clock),
      diag_(diagnostics),
      hooks_(hooks),
      factory_(streams),
      peer_(std::move(peer)),
      local_(std::move(local)),
      setup_deadline_(clock.now() + kSetupTimeout),
      debug_level_(diagnostics.http2_debug_level()),
      work_(clock.now()),
      budget_(memory),
      writer_(*this, diagnostics) {
  // The one setting the server announces: its largest frame (RFC 7540 §6.5.2).
  const h2::Setting settings[] = {{static_cast<uint16_t>(h2::SettingId::kMaxFrameSize), h2::kMaxFramePayload}};
  h2::append_settings(initial_output_, settings);
}

Transport::~Transport() {
  close_by(Closer::kDestructor);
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
  if (input_cut_off()) return in.size();  // the connection ends with the GOAWAY already queued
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
      if (input_cut_off()) return in.size();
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
  close_by(Closer::kReader);
}

void Transport::on_read_error(const std::string& text) {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kPreface || phase_ == Phase::kFirstFrame) {
    setup_failed(setup_error(phase_, text));
    return;
  }
  log_verbose(Severity::kWarning, "transport: failed to read a frame: " + text);
  close_by(Closer::kReader);
}

void Transport::setup_failed(const std::string& error) {
  close();  // the writer never started: nothing to report for it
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
  writer_phase_ = WriterPhase::kRunning;
  on_frame(*settings);
  // The keepalive timer starts with the connection.
  ping_policy_.start(clock_.now());
  hooks_.deadline_changed();
}

// ---------------------------------------------------------------------------------------------
// Frames

void Transport::connection_fault(const std::string& description) {
  log_verbose(Severity::kWarning, "transport: failed to read a frame: " + description);
  close_by(Closer::kReader);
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
  if (block_ && (h.type != static_cast<uint8_t>(h2::FrameType::kContinuation) || h.stream_id != block_->stream_id)) {
    connection_fault("expected CONTINUATION of stream " + std::to_string(block_->stream_id) + ", got " + h2::describe(h));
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
      close_by(Closer::kReader);
      return;
    case h2::FrameFault::kStream:
      stream_fault(r.error.stream_id, r.error.code, r.error.description);
      return;
  }
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, h2::PriorityFrame> || std::is_same_v<F, h2::PushPromiseFrame> ||
                      std::is_same_v<F, h2::UnknownFrame>) {
          // Priorities are not acted on, nor a client's PUSH_PROMISE; frames of unknown types are
          // ignored (RFC 7540 §4.1).
          log_verbose(Severity::kError, "transport: ignored an unhandled frame: " + h2::describe(h));
        } else {
          on_frame(f);
        }
      },
      r.frame);
}

void Transport::on_frame(const h2::SettingsFrame& f) {
  if (f.ack) return;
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

void Transport::on_frame(const h2::PingFrame& f) {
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

void Transport::on_frame(const h2::WindowUpdateFrame& f) { put(queue::WindowUpdateReceived{f.stream_id, f.increment}); }

void Transport::on_frame(const h2::RstStreamFrame& f) {
  Stream* s = find_stream(f.stream_id);
  if (s == nullptr) return;
  close_stream(*s);
  if (!work_.spend_reset(clock_.now())) work_exceeded();
}

// A client's GOAWAY changes nothing: the connection goes on serving.
void Transport::on_frame(const h2::GoawayFrame&) {}

void Transport::work_exceeded() {
  WorkBudget::Exceeded why = work_.exceeded();
  log_verbose(Severity::kError, std::string(WorkBudget::log_line(why)));
  put(queue::Goaway{.code = h2::ErrorCode::kEnhanceYourCalm, .closes = true, .debug = WorkBudget::goaway_debug(why).data()});
}

// ---------------------------------------------------------------------------------------------
// Time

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
  if (last_request_ && last_request_->due() < next) next = last_request_->due();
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

  expire_deadlines(now);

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
  if (last_request_) last_request_->on_timer(now, live_streams_ != 0 || block_.has_value());
  hooks_.deadline_changed();
}

}  // namespace rpc
