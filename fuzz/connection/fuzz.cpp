// Fuzzes one whole server connection in memory: an rpc::Transport driven by a ManualClock and fed
// client bytes in chunks, with writes, clock moves, end of input and call actions interleaved as the
// input says. Its streams are the real unary calls, serving the Inventory binding with a small
// implementation whose replies the input chooses; their handlers wait in a task queue that the
// call actions run, as a loop would (or split in two, as when a loop hands a stalled task over).
//
// Input layout:
//   byte 0   set-up: bits 0-2 choose the preamble (0: none, the input brings its own preface;
//            1: preface only; 2-7: preface and an empty SETTINGS, so most inputs start past the
//            set-up), bit 3 makes the client read everything the server writes after every step
//            (otherwise only on write ops).
//   byte 1   handler seed: what each handler returns (a reply, an error status, its context's
//            error) and how large its reply is.
//   then     ops, each one byte (kind = top 3 bits, arg = low 5 bits) with its data:
//            kinds 0-3 feed client bytes (size from arg; 31 = the rest of the input),
//            4 write (arg bit 0: all of it, else one batch), 5 move the clock,
//            6 call actions, 7 end of input / read error / write error / close.
//
// Invariants (abort() when broken):
//   - the output starts with the server's SETTINGS and is a run of complete, valid frames with
//     header blocks contiguous and HPACK-decodable; DATA stays within the client's windows; no
//     HEADERS or DATA on a stream after its END_STREAM or RST_STREAM; nothing after GOAWAY;
//   - each write() returns whole frames, at most one write buffer; after a write() that says
//     kIdle the writer holds no item and has nothing to write;
//   - the reader stops short only at an incomplete frame, at the response throttle, or closed;
//   - the writer's queue stays within a bound linear in the frames read and streams admitted;
//   - after close, once every call has ended, live_streams() is 0 and every stream was deleted.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "protos/inventory.pb.h"
#include "server/call/call.h"
#include "server/io/log_diagnostics.h"
#include "server/server.h"
#include "lib/base/clock.h"
#include "server/transport/stream.h"
#include "server/transport/transport.h"
#include "server/wire/status.h"

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

void require(bool ok) {
  if (!ok) std::abort();
}

// The server's first bytes: SETTINGS with SETTINGS_MAX_FRAME_SIZE = 16384.
constexpr uint8_t kServerSettings[] = {0x00, 0x00, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x05, 0x00, 0x00, 0x40, 0x00};
// Reply sizes (the entity kind's length): none, tiny, around one frame, several frames, past the
// default windows.
constexpr uint32_t kReplySizes[] = {0, 1, 100, 16379, 16384, 40000, 70000};
// Clock moves: small steps, the keepalive time-out, ping intervals, the keepalive and set-up timers.
constexpr rpc::Duration kClockSteps[] = {
    std::chrono::milliseconds(1), std::chrono::milliseconds(100), std::chrono::seconds(1),
    std::chrono::seconds(20),     std::chrono::minutes(1),        std::chrono::minutes(5),
    std::chrono::hours(2),        std::chrono::seconds(121),
};
// Queue bound: a frame read adds at most a few items (DATA: two WINDOW_UPDATEs and an estimator
// PING; a PING ACK and a GOAWAY), and a stream a handful over its life (registration, headers,
// data, trailers, clean-up).
constexpr size_t kItemsPerFrame = 4;
constexpr size_t kItemsPerStream = 8;
constexpr size_t kQueueSlack = 64;

// What the handlers return: the k-th call's outcome and reply size come from the seed.
class FuzzInventory final : public inv::InventoryServer {
 public:
  explicit FuzzInventory(uint8_t seed) : seed_(seed) {}

  std::pair<std::unique_ptr<inv::GetEntityReply>, rpc::Error> GetEntity(rpc::CallContext& ctx,
                                                                        const inv::GetEntityRequest*) override {
    const unsigned k = calls_++;
    const uint32_t size = kReplySizes[(k + seed_) % std::size(kReplySizes)];
    switch ((seed_ >> (2 * (k % 4))) & 3) {
      case 1:
        return {nullptr, rpc::Error::from_status(rpc::Code::Aborted, "stopped by the handler")};
      case 2:
        if (ctx.done()) return {nullptr, ctx.err()};
        break;
      default:
        break;
    }
    auto reply = std::make_unique<inv::GetEntityReply>();
    if (size > 0) {
      reply->Entity = std::make_unique<inv::Entity>();
      reply->Entity->Kind.assign(size, 'r');
    }
    return {std::move(reply), rpc::Error()};
  }

 private:
  const uint8_t seed_;
  unsigned calls_ = 0;
};

// What the client side has said, from the frames the transport consumed: bounds for what the
// server may send.
struct ClientView {
  bool preface_done = false;
  std::string pending;  // consumed bytes not yet parsed as a whole frame
  bool broken = false;  // a frame the parser could not follow: stop tracking
  uint64_t conn_credit = 65535;
  uint64_t max_initial_window = 65535;
  std::map<uint32_t, uint64_t> stream_credit;  // WINDOW_UPDATE sums per stream
  uint32_t highest_headers_id = 0;
  uint64_t frames = 0;
  uint64_t headers_frames = 0;
};

// What the server has sent, per stream.
struct ServerStreamView {
  bool headers = false;  // response header block sent (not trailers-only)
  bool ended = false;    // END_STREAM or RST_STREAM sent
  uint64_t data = 0;
};

class Harness final : public rpc::TransportHooks, public rpc::StreamFactory, public rpc::TaskRunner {
 public:
  explicit Harness(uint8_t handler_seed)
      : transport_(clock_, rpc::io::LogDiagnostics::instance(), *this, *this, "127.0.0.1:40000", "127.0.0.1:50051",
                   memory_) {
    inv::RegisterInventoryServer(server_, std::make_shared<FuzzInventory>(handler_seed));
  }

  ~Harness() override = default;

  // ---- StreamFactory: the real calls', watched ----
  rpc::Stream* create() override {
    rpc::Stream* s = calls_.create();
    objects_.insert(s);
    return s;
  }
  void start(rpc::Stream* s) override {
    ++admitted_;
    calls_.start(s);
  }
  void destroy(rpc::Stream* s) override {
    require(objects_.erase(s) == 1);
    // Never deleted while its handler or its completion is still to run.
    const rpc::Task* t = static_cast<rpc::UnaryCall*>(s);
    require(std::find(queued_.begin(), queued_.end(), t) == queued_.end());
    require(std::find(ran_.begin(), ran_.end(), t) == ran_.end());
    calls_.destroy(s);
  }
  // ---- TransportHooks ----
  void wants_write() override {}
  void deadline_changed() override {}
  void on_last_stream_released() override { require(transport_.closed() && transport_.live_streams() == 0); }
  void on_setup_failed(const std::string& error) override { require(!error.empty()); }

  // ---- TaskRunner: the handlers wait for the call actions ----
  void enqueue_task(rpc::Task* t) override { queued_.push_back(t); }

  void call_action(uint8_t arg) {
    switch (arg & 3) {
      case 0:  // every waiting handler, and every completion
        run_all();
        return;
      case 1:  // the first handler, with its completion
        if (!queued_.empty()) {
          rpc::Task* t = take(queued_);
          t->run();
          t->complete();
        }
        return;
      case 2:  // the first handler alone: its completion comes later, as after a stall
        if (!queued_.empty()) {
          rpc::Task* t = take(queued_);
          t->run();
          ran_.push_back(t);
        }
        return;
      case 3:  // the first completion held back
        if (!ran_.empty()) take(ran_)->complete();
        return;
    }
  }

  static rpc::Task* take(std::vector<rpc::Task*>& q) {
    rpc::Task* t = q.front();
    q.erase(q.begin());
    return t;
  }

  void run_all() {
    while (!ran_.empty()) take(ran_)->complete();
    while (!queued_.empty()) {
      rpc::Task* t = take(queued_);
      t->run();
      t->complete();
    }
  }

  // ---- Input ----
  void feed(std::span<const uint8_t> chunk) {
    if (transport_.closed()) return;
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    take_held();
  }

  void take_held() {
    if (transport_.closed() || held_.empty()) return;
    size_t taken = transport_.on_bytes(held_);
    require(taken <= held_.size());
    if (transport_.closed()) {
      held_.clear();
      client_.broken = true;
      return;
    }
    track_client(std::span<const uint8_t>(held_).first(taken));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!held_.empty() && transport_.wants_input()) require(!holds_complete_frame());
    check_queue();
  }

  // Whether the held bytes start with a complete frame (or the preface) the reader should have taken.
  bool holds_complete_frame() const {
    if (transport_.phase() == rpc::Transport::Phase::kPreface) return held_.size() >= rpc::Transport::kClientPreface.size();
    if (held_.size() < h2::kFrameHeaderSize) return false;
    h2::FrameHeader h = h2::decode_frame_header(held_.data());
    return held_.size() >= h2::kFrameHeaderSize + h.length;
  }

  // Follows the client's frames that the transport took, for the window and stream-id bounds.
  void track_client(std::span<const uint8_t> taken) {
    if (client_.broken) return;
    client_.pending.append(reinterpret_cast<const char*>(taken.data()), taken.size());
    size_t pos = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(client_.pending.data());
    if (!client_.preface_done) {
      if (client_.pending.size() < 24) return;
      client_.preface_done = true;
      pos = 24;
    }
    while (client_.pending.size() - pos >= h2::kFrameHeaderSize) {
      h2::FrameHeader h = h2::decode_frame_header(p + pos);
      if (client_.pending.size() - pos < h2::kFrameHeaderSize + h.length) break;
      if (h.length > h2::kMaxFramePayload) {
        client_.broken = true;
        return;
      }
      h2::ParseResult r = h2::parse_frame(h, {p + pos + h2::kFrameHeaderSize, h.length});
      pos += h2::kFrameHeaderSize + h.length;
      ++client_.frames;
      if (r.error.fault != h2::FrameFault::kNone) continue;
      if (auto* f = std::get_if<h2::WindowUpdateFrame>(&r.frame)) {
        if (f->stream_id == 0) {
          client_.conn_credit += f->increment;
        } else {
          client_.stream_credit[f->stream_id] += f->increment;
        }
      } else if (auto* f = std::get_if<h2::SettingsFrame>(&r.frame)) {
        for (size_t i = 0; i < f->count(); ++i) {
          h2::Setting st = f->at(i);
          if (st.id == static_cast<uint16_t>(h2::SettingId::kInitialWindowSize)) {
            client_.max_initial_window = std::max<uint64_t>(client_.max_initial_window, st.value);
          }
        }
      } else if (auto* f = std::get_if<h2::HeadersFrame>(&r.frame)) {
        client_.highest_headers_id = std::max(client_.highest_headers_id, f->stream_id);
        ++client_.headers_frames;
      }
    }
    client_.pending.erase(0, pos);
  }

  void check_queue() const {
    size_t bound = kQueueSlack + kItemsPerFrame * client_.frames + kItemsPerStream * admitted_;
    require(transport_.writer().queued() <= bound);
  }

  // ---- Output ----
  void write(bool all) {
    for (int rounds = 0; rounds < 1000; ++rounds) {
      std::string out;
      rpc::Writer::Outcome o = transport_.write(out);
      require(out.size() <= rpc::Writer::kWriteBufferSize);
      check_output(out);
      if (o == rpc::Writer::Outcome::kGoaway) {
        // Flush, then close, as the socket layer does.
        goaway_seen_ = true;
        transport_.close();
        return;
      }
      if (o == rpc::Writer::Outcome::kIdle) {
        if (!transport_.closed()) {
          require(transport_.writer().queued() == 0);
          require(!transport_.has_output());
        }
        // Room in the queue again: the socket layer feeds what it held back.
        if (transport_.wants_input() && !held_.empty()) take_held();
        return;
      }
      if (!all) return;
    }
    require(false);  // a writer that never runs out of batches
  }

  void check_output(const std::string& out) {
    if (out.empty()) return;
    size_t pos = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    if (!settings_seen_) {
      require(out.size() >= sizeof kServerSettings && std::memcmp(p, kServerSettings, sizeof kServerSettings) == 0);
      settings_seen_ = true;
      pos = sizeof kServerSettings;
    }
    require(!goaway_seen_ || pos == out.size());  // nothing after GOAWAY
    while (pos < out.size()) {
      require(out.size() - pos >= h2::kFrameHeaderSize);
      h2::FrameHeader h = h2::decode_frame_header(p + pos);
      require(h.length <= h2::kMaxFramePayload);
      require(out.size() - pos >= h2::kFrameHeaderSize + h.length);  // whole frames only
      std::span<const uint8_t> payload(p + pos + h2::kFrameHeaderSize, h.length);
      pos += h2::kFrameHeaderSize + h.length;
      check_frame(h, payload);
    }
  }

  void check_frame(const h2::FrameHeader& h, std::span<const uint8_t> payload) {
    require(!goaway_seen_);
    h2::ParseResult r = h2::parse_frame(h, payload);
    require(r.error.fault == h2::FrameFault::kNone);
    const bool in_block = block_open_;
    if (in_block) require(h.type == static_cast<uint8_t>(h2::FrameType::kContinuation) && h.stream_id == block_stream_);
    // Response frames only go to streams the client opened. RST_STREAM is the exception: a stream
    // fault can name any id the client used in a frame (RFC 7540 §5.4.2).
    if (h.stream_id != 0 && h.type != static_cast<uint8_t>(h2::FrameType::kRstStream)) {
      require(h.stream_id % 2 == 1);
      require(client_.broken || h.stream_id <= client_.highest_headers_id);
    }
    ServerStreamView& sv = server_streams_[h.stream_id];
    switch (static_cast<h2::FrameType>(h.type)) {
      case h2::FrameType::kData: {
        const auto& f = std::get<h2::DataFrame>(r.frame);
        require(!f.end_stream && !f.padded);
        require(sv.headers && !sv.ended);
        sv.data += f.data.size();
        conn_data_ += f.data.size();
        if (!client_.broken) {
          require(conn_data_ <= client_.conn_credit);
          require(sv.data <= client_.max_initial_window + client_.stream_credit[h.stream_id]);
        }
        return;
      }
      case h2::FrameType::kHeaders: {
        const auto& f = std::get<h2::HeadersFrame>(r.frame);
        require(!sv.ended);
        block_.assign(f.fragment.begin(), f.fragment.end());
        block_end_stream_ = f.end_stream;
        block_stream_ = h.stream_id;
        block_open_ = !f.end_headers;
        if (f.end_headers) end_block();
        return;
      }
      case h2::FrameType::kContinuation: {
        require(in_block);
        const auto& f = std::get<h2::ContinuationFrame>(r.frame);
        block_.insert(block_.end(), f.fragment.begin(), f.fragment.end());
        block_open_ = !f.end_headers;
        if (f.end_headers) end_block();
        return;
      }
      case h2::FrameType::kRstStream:
        // A refused header block is reset without using up its id, so only a reset of a response
        // already begun ends the stream for good.
        if (sv.headers) sv.ended = true;
        return;
      case h2::FrameType::kSettings: {
        const auto& f = std::get<h2::SettingsFrame>(r.frame);
        for (size_t i = 0; i < f.count(); ++i) {
          h2::Setting st = f.at(i);
          require(st.id == static_cast<uint16_t>(h2::SettingId::kInitialWindowSize) && st.value <= 16777216);
        }
        return;
      }
      case h2::FrameType::kPing: {
        const auto& f = std::get<h2::PingFrame>(r.frame);
        static constexpr std::array<uint8_t, 8> kEstimator = {0x02, 0x04, 0x10, 0x10, 0x09, 0x0E, 0x07, 0x07};
        static constexpr std::array<uint8_t, 8> kKeepalive = {};
        require(f.ack || f.data == kEstimator || f.data == kKeepalive);
        return;
      }
      case h2::FrameType::kGoaway: {
        const auto& f = std::get<h2::GoawayFrame>(r.frame);
        require(client_.broken || f.last_stream_id <= client_.highest_headers_id);
        require(f.error_code == static_cast<uint32_t>(h2::ErrorCode::kEnhanceYourCalm));
        goaway_seen_ = true;
        return;
      }
      case h2::FrameType::kWindowUpdate: {
        const auto& f = std::get<h2::WindowUpdateFrame>(r.frame);
        require(f.increment > 0 && f.increment <= h2::kMaxWindowSize);
        return;
      }
      default:
        require(false);  // the server sends no PRIORITY, PUSH_PROMISE or unknown frames
    }
  }

  // A complete response header block or trailer block: it must decode, and say what it is.
  class FieldCheck final : public h2::FieldSink {
   public:
    void on_field(std::string_view name, std::string_view value) override {
      if (count++ == 0) first_is_status = name == ":status" && value == "200";
      if (name == "grpc-status") has_grpc_status = true;
    }
    size_t count = 0;
    bool first_is_status = false;
    bool has_grpc_status = false;
  };

  void end_block() {
    FieldCheck fields;
    h2::hpack::DecodeError err = decoder_.decode_block(block_, fields);
    require(err == h2::hpack::DecodeError::kNone);
    ServerStreamView& sv = server_streams_[block_stream_];
    if (block_end_stream_) {
      require(fields.has_grpc_status);
      if (!sv.headers) require(fields.first_is_status);  // trailers-only
      sv.ended = true;
    } else {
      require(!sv.headers && fields.first_is_status);
      sv.headers = true;
    }
  }

  // ---- Time ----
  void move_clock(uint8_t arg) {
    clock_.advance(kClockSteps[arg % std::size(kClockSteps)]);
    for (int i = 0; i < 4; ++i) {
      auto next = transport_.next_deadline();
      if (!next || *next > clock_.now()) break;
      transport_.on_timer();
    }
  }

  // ---- End ----
  void end_input(uint8_t arg) {
    switch (arg & 3) {
      case 0:
        transport_.on_read_eof(held_.size());
        break;
      case 1:
        transport_.on_read_error("read tcp 127.0.0.1:40000: connection reset by peer");
        break;
      case 2:
        transport_.on_write_error("write tcp 127.0.0.1:40000: broken pipe");
        break;
      case 3:
        transport_.close();
        break;
    }
    held_.clear();
  }

  void finish_session() {
    // The client keeps reading until the server has nothing more to say.
    for (int i = 0; i < 64 && !transport_.closed(); ++i) {
      run_all();
      write(true);
      if (held_.empty() && queued_.empty()) break;
    }
    transport_.on_read_eof(held_.size());
    held_.clear();
    write(true);
    transport_.close();
    require(transport_.active_streams() == 0);
    // Every call sees its connection gone and ends: reads waiting end as the teardown reaches
    // them, handlers still queued run and find nothing to send to.
    for (size_t budget = SIZE_MAX; !transport_.release_some(budget); budget = SIZE_MAX) {
    }
    run_all();
    require(queued_.empty() && ran_.empty());
    require(transport_.live_streams() == 0);
    require(objects_.empty());
  }

  rpc::Transport& transport() { return transport_; }

 private:
  rpc::ManualClock clock_;
  rpc::RpcServer server_;  // as registration fills it: the Inventory binding, FuzzInventory behind it
  rpc::UnaryCallFactory calls_{server_.registry(), *this, rpc::io::LogDiagnostics::instance()};
  std::set<rpc::Stream*> objects_;  // stream objects not yet deleted
  std::vector<rpc::Task*> queued_;  // handlers waiting to run
  std::vector<rpc::Task*> ran_;     // handlers that ran, their completion still to come
  unsigned admitted_ = 0;
  std::vector<uint8_t> held_;  // client bytes the transport has not taken yet

  ClientView client_;
  bool settings_seen_ = false;
  bool goaway_seen_ = false;
  std::map<uint32_t, ServerStreamView> server_streams_;
  uint64_t conn_data_ = 0;
  bool block_open_ = false;
  bool block_end_stream_ = false;
  uint32_t block_stream_ = 0;
  std::vector<uint8_t> block_;
  h2::hpack::Decoder decoder_;

  rpc::MemoryShard memory_{rpc::MemoryBudget::process(), 0};
  // Declared last: destroyed first, while the calls' harness state is still there.
  rpc::Transport transport_;
};

// Feed sizes: 1 to 24 bytes (splits inside frame headers), then 32 to 2048, then the rest.
size_t feed_size(uint8_t arg, size_t left) {
  if (arg < 24) return std::min<size_t>(arg + 1, left);
  if (arg < 31) return std::min<size_t>(size_t{32} << (arg - 24), left);
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = data[0];
  Harness h(data[1]);
  const bool client_reads = (setup & 8) != 0;

  // The server's SETTINGS go out first, before anything is read.
  h.write(true);
  const uint8_t preamble = setup & 7;
  if (preamble != 0) {
    h.feed({reinterpret_cast<const uint8_t*>(rpc::Transport::kClientPreface.data()), rpc::Transport::kClientPreface.size()});
    if (preamble >= 2) {
      static constexpr uint8_t kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      h.feed(kEmptySettings);
    }
  }

  size_t pos = 2;
  while (pos < size) {
    const uint8_t op = data[pos++];
    const uint8_t kind = op >> 5;
    const uint8_t arg = op & 31;
    if (kind <= 3) {
      size_t n = feed_size(arg, size - pos);
      h.feed({data + pos, n});
      pos += n;
    } else if (kind == 4) {
      h.write(arg & 1);
    } else if (kind == 5) {
      h.move_clock(arg);
    } else if (kind == 6) {
      h.call_action(arg);
    } else {
      h.end_input(arg);
    }
    if (client_reads) h.write(true);
  }
  h.finish_session();
  return 0;
}
