// The benchmark's own HTTP/2 client, used against both servers alike.
//
//   h2client calls --port P [--concurrency M] (--calls N | --seconds S) [--warmup W] [--grpc]
//                  [--dump FILE] [--body FILE] [--traffic KIND]
//     One connection; keeps M GetEntity calls outstanding until N calls (or S seconds) are done.
//     Every reply is checked: :status 200, the body 00 00 00 00 00, a trailer grpc-status 0, a
//     clean stream close (and with --grpc a content-type application/grpc, or a subtype of it).
//     Each round trip is timed from the write of its request to the arrival of the bytes that end
//     its stream (the client's own parsing left out, as in the floor's client); the first W calls
//     warm up and are neither timed nor counted. The request is KIND's (below; "empty" by
//     default), or with --body the bytes of FILE (sent as they are, so FILE holds the length
//     prefix too) under the empty kind's headers.
//     Prints one line: calls= failures= mean_us= p50_us= p90_us= p99_us= p999_us= min_us= max_us=
//     out_bytes_per_call= in_bytes_per_call= (the bytes written to and read from the socket while
//     the timed calls ran, divided by their number: what one call takes on the wire each way)
//     and up to five failure reasons on stderr. Exits 1 when any call failed. --dump writes every
//     timed round trip to FILE, in nanoseconds, one a line, so that runs can be pooled.
//
//   h2client load --port P --connections N --streams M [--threads T] [--traffic KIND] [--grpc]
//                 (--seconds S [--warmup-seconds W] | --calls N)
//     N connections spread over T threads (each an epoll loop of its own, T at most N), each
//     connection keeping M calls outstanding. With --seconds, calls run W seconds uncounted, then S
//     seconds counted; "window open" and "window closed" are printed as the counted seconds start
//     and end, so that a caller can sample the server over exactly that window. Then no call is
//     started and the outstanding ones finish. With --calls, N calls in all, shared among the
//     connections, all counted. Every call is checked as in calls mode. Prints one line:
//       load calls= failures= seconds= rps= out_bytes_per_call= in_bytes_per_call=
//     (calls and bytes of the counted window) and up to five failure reasons on stderr. Exits 1
//     when any call failed, 2 when a connection could not be made.
//
//   h2client idle --port P --connections N
//     Opens N connections, each completing the HTTP/2 handshake (preface and SETTINGS both ways,
//     both SETTINGS acknowledged), prints "ready N", holds them open until a line (or end of
//     input) arrives on stdin, then closes them. Exits 1 when any handshake failed.
//
// Traffic kinds (the request of every call):
//   empty   the six fields h2load sends (:method, :scheme, :authority, :path, content-type, te)
//           and the empty message
//   fixed   the field set of a deployed client (te, content-type application/grpc+proto,
//           user-agent, grpc-accept-encoding, grpc-timeout, x-request-id, traceparent) with values
//           that never change, and a GetEntityRequest naming one entity by a 24-byte id
//   mix     the same fields with what real clients vary per call: a deadline between 5 and 100 s
//           in microseconds, milliseconds or seconds, a request id and a W3C trace context drawn
//           at random; and a new 24-byte id in every message
//   mix-1k  mix, with 1 KiB of fields that GetEntityRequest does not have in every message
// libnghttp2's own encoder decides how each field is indexed, as it does for real clients.
//
// libnghttp2 (an independent implementation) does the framing and HPACK for the calls and load
// modes, so the client is the same for our server, the reference and the floor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "latency.h"

namespace {

using bench::write_all;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity";
// The empty GetEntityRequest as one length-prefixed message: flag 0, length 0. The reply that
// every server gives is the same five bytes.
constexpr std::array<uint8_t, 5> kRequestMessage = {0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 5> kReplyMessage = {0, 0, 0, 0, 0};
// An idle reply must come back well within this; anything slower counts as a hung server.
constexpr int kReadTimeoutMs = 10000;
constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxReasonsShown = 5;
// What one load connection gathers from its session before writing: enough for a burst of new
// calls, little enough to keep the socket busy.
constexpr size_t kWriteBatch = 256 * 1024;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Waits for the socket to become readable; false on time-out or error.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Reads what has arrived, waiting in recv itself (one syscall, as the floor's client waits) up to
// the socket's receive time-out. -2 on time-out.
ssize_t read_some(int fd, uint8_t* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return n;
  }
}

// ---------------------------------------------------------------- requests

enum class Traffic { kEmpty, kFixed, kMix, kMix1k };

std::optional<Traffic> parse_traffic(std::string_view s) {
  if (s == "empty") return Traffic::kEmpty;
  if (s == "fixed") return Traffic::kFixed;
  if (s == "mix") return Traffic::kMix;
  if (s == "mix-1k") return Traffic::kMix1k;
  return std::nullopt;
}

// splitmix64: cheap, and good enough to make every value differ.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

void put_hex(char* out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 15];
}

constexpr size_t kIdBytes = 24;
constexpr size_t kUnknownBytes = 1024;
// Entity{id: 24 bytes} inside GetEntityRequest{entity: 1}: 0a 1a 12 18 <id>.
constexpr size_t kMessageBytes = 4 + kIdBytes;
// The values of a call's varying fields, kept with the call: the session refers to them, uncopied,
// until the request has been written.
struct RequestText {
  char timeout[12];
  char request_id[36];   // 8-4-4-4-12 hex digits, as a UUID
  char traceparent[55];  // 00-<trace id>-<parent id>-01
  uint8_t timeout_len = 0;
};

// The unknown fields of mix-1k: a varint (field 16), a fixed64 (17), a fixed32 (18) and one
// length-delimited field (19) filling the rest, 1024 bytes in all.
std::vector<uint8_t> unknown_fields() {
  std::vector<uint8_t> u = {0x80, 0x01, 0x96, 0xd2, 0x35};             // 16: varint 878870
  u.insert(u.end(), {0x89, 0x01, 1, 2, 3, 4, 5, 6, 7, 8});              // 17: fixed64
  u.insert(u.end(), {0x95, 0x01, 9, 10, 11, 12});                       // 18: fixed32
  const size_t rest = kUnknownBytes - u.size() - 4;                     // key 2 bytes, length 2
  u.insert(u.end(), {0x9a, 0x01, static_cast<uint8_t>(0x80 | (rest & 0x7f)), static_cast<uint8_t>(rest >> 7)});
  for (size_t i = 0; i < rest; ++i) u.push_back(static_cast<uint8_t>('a' + i % 26));
  return u;
}

// Makes each call's header fields and message for one kind of traffic.
class RequestMaker {
 public:
  RequestMaker(Traffic traffic, int port, std::vector<uint8_t> body_override)
      : traffic_(traffic), authority_("127.0.0.1:" + std::to_string(port)) {
    if (traffic_ == Traffic::kEmpty) {
      body_ = body_override.empty() ? std::vector<uint8_t>(kRequestMessage.begin(), kRequestMessage.end())
                                    : std::move(body_override);
      authority_ = "127.0.0.1";
      return;
    }
    std::vector<uint8_t> msg = {0x0a, static_cast<uint8_t>(2 + kIdBytes), 0x12, static_cast<uint8_t>(kIdBytes)};
    msg.resize(kMessageBytes, 'x');
    if (traffic_ == Traffic::kMix1k) {
      std::vector<uint8_t> u = unknown_fields();
      msg.insert(msg.end(), u.begin(), u.end());
    }
    body_ = {0, static_cast<uint8_t>(msg.size() >> 24), static_cast<uint8_t>(msg.size() >> 16),
             static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    body_.insert(body_.end(), msg.begin(), msg.end());
    fixed_ = RequestText{};
    std::memcpy(fixed_.timeout, "30S", 3);
    fixed_.timeout_len = 3;
    std::memcpy(fixed_.request_id, "3f2c7a94-1d6b-4e0a-9b85-6c1e2d7f40a3", 36);
    std::memcpy(fixed_.traceparent, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 55);
  }

  size_t body_size() const { return body_.size(); }

  // Fills `text` and `body` (body_size() bytes) for the next call; returns the fields in `nv`
  // (room for kMaxFields) and their number.
  static constexpr size_t kMaxFields = 11;
  size_t make(RequestText& text, uint8_t* body, nghttp2_nv* nv, Rng& rng) const {
    std::memcpy(body, body_.data(), body_.size());
    size_t n = 0;
    auto add = [&](std::string_view name, const void* value, size_t len) {
      nv[n++] = {(uint8_t*)name.data(), (uint8_t*)value, name.size(), len,
                 static_cast<uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE)};
    };
    add(":method", "POST", 4);
    add(":scheme", "http", 4);
    add(":path", kPath.data(), kPath.size());
    add(":authority", authority_.data(), authority_.size());
    if (traffic_ == Traffic::kEmpty) {
      add("content-type", "application/grpc", 16);
      add("te", "trailers", 8);
      return n;
    }
    if (traffic_ == Traffic::kFixed) {
      text = fixed_;
    } else {
      vary(text, body, rng);
    }
    add("te", "trailers", 8);
    add("content-type", "application/grpc+proto", 22);
    static constexpr std::string_view kAgent = "inventory-client/2.3.1 (linux; amd64)";
    add("user-agent", kAgent.data(), kAgent.size());
    add("grpc-accept-encoding", "identity,deflate,gzip", 21);
    add("grpc-timeout", text.timeout, text.timeout_len);
    add("x-request-id", text.request_id, sizeof text.request_id);
    add("traceparent", text.traceparent, sizeof text.traceparent);
    return n;
  }

  const std::vector<uint8_t>& body() const { return body_; }

 private:
  // A deadline of 5 to 100 s (far beyond any call's time, even under valgrind) in one of three
  // units, so that both the digits and the unit change; then a fresh request id, trace context and
  // entity id.
  static void vary(RequestText& t, uint8_t* body, Rng& rng) {
    static constexpr char kUnits[] = {'u', 'm', 'S'};
    static constexpr uint64_t kLow[] = {5'000'000, 5'000, 5};
    static constexpr uint64_t kSpan[] = {95'000'000, 95'000, 95};
    int u = static_cast<int>(rng.below(3));
    auto r = std::to_chars(t.timeout, t.timeout + sizeof t.timeout - 1, kLow[u] + rng.below(kSpan[u]));
    *r.ptr = kUnits[u];
    t.timeout_len = static_cast<uint8_t>(r.ptr + 1 - t.timeout);
    uint64_t a = rng.next(), b = rng.next();
    char* id = t.request_id;
    put_hex(id, a >> 32, 8);
    id[8] = '-';
    put_hex(id + 9, a >> 16, 4);
    id[13] = '-';
    put_hex(id + 14, 0x4000 | (a & 0x0fff), 4);
    id[18] = '-';
    put_hex(id + 19, 0x8000 | (b >> 50), 4);
    id[23] = '-';
    put_hex(id + 24, b, 12);
    char* tp = t.traceparent;
    std::memcpy(tp, "00-", 3);
    put_hex(tp + 3, rng.next(), 16);
    put_hex(tp + 19, rng.next(), 16);
    tp[35] = '-';
    put_hex(tp + 36, rng.next(), 16);
    std::memcpy(tp + 52, "-01", 3);
    // The entity id: 24 characters of [0-9a-v], after the prefix and the message's four bytes of tags.
    uint8_t* idb = body + 5 + 4;
    uint64_t x = rng.next(), y = rng.next();
    for (size_t i = 0; i < kIdBytes; ++i) {
      uint64_t& src = i < 12 ? x : y;
      idb[i] = static_cast<uint8_t>("0123456789abcdefghijklmnopqrstuv"[src & 31]);
      src >>= 5;
    }
  }

  Traffic traffic_;
  std::string authority_;
  std::vector<uint8_t> body_;
  RequestText fixed_{};
};

// ---------------------------------------------------------------- calls and their checks

struct Call {
  Clock::time_point sent;
  int status = 0;
  bool grpc_content_type = false;
  char grpc_status[4] = {};  // empty until the trailer arrives ("0" for OK); longer values are cut
  bool saw_trailers = false;
  size_t body_len = 0;
  bool body_ok = true;
  size_t request_sent = 0;  // bytes of the request body handed to the session so far
  RequestText text;
  std::vector<uint8_t> body;

  void reset() {
    status = 0;
    grpc_content_type = false;
    grpc_status[0] = 0;
    saw_trailers = false;
    body_len = 0;
    body_ok = true;
    request_sent = 0;
  }
};

// What went wrong with a finished call, or nothing when it is the expected reply.
std::optional<std::string> check_call(const Call& call, uint32_t error_code, bool want_grpc_content_type) {
  if (error_code != NGHTTP2_NO_ERROR) return "closed with error code " + std::to_string(error_code);
  if (call.status != 200) return ":status " + std::to_string(call.status);
  if (!call.body_ok || call.body_len != kReplyMessage.size()) {
    return "body of " + std::to_string(call.body_len) + " bytes is not the empty reply message";
  }
  if (!call.saw_trailers || std::strcmp(call.grpc_status, "0") != 0) {
    return std::string("grpc-status '") + call.grpc_status + "'" + (call.saw_trailers ? "" : " (no trailers)");
  }
  if (want_grpc_content_type && !call.grpc_content_type) return "content-type is not application/grpc";
  return std::nullopt;
}

struct Tally {
  size_t failures = 0;
  std::vector<std::string> reasons;
  void fail(std::string reason) {
    ++failures;
    if (reasons.size() < kMaxReasonsShown) reasons.push_back(std::move(reason));
  }
};

// One HTTP/2 connection of the client: its session, its calls and their checks. The calls mode
// drives it with blocking reads and times its round trips; the load mode drives many of them
// from epoll loops.
struct Conn {
  nghttp2_session* session = nullptr;
  int fd = -1;
  bool want_grpc_content_type = false;
  const RequestMaker* maker = nullptr;
  Rng rng{0};
  Tally* tally = nullptr;
  std::vector<Call> slots;
  std::vector<size_t> free_slots;
  size_t outstanding = 0;
  size_t completed = 0;  // warm-up included
  // Calls mode: round trips are timed as the floor's are, from the write that carries the request
  // to the arrival of the bytes that end its stream, leaving out this client's own framing work.
  std::vector<int64_t>* latencies = nullptr;
  size_t warmup = 0;
  std::vector<Call*> unsent;  // submitted, not yet written
  Clock::time_point arrived;  // when the bytes being parsed came in
  // Load mode: calls finished in the counted window, and with --calls those still to start.
  const std::atomic<int>* phase = nullptr;
  size_t counted = 0;
  size_t budget = 0;
  uint64_t out_bytes = 0;  // socket bytes written and read while counted (or timed) calls ran
  uint64_t in_bytes = 0;
  std::vector<uint8_t> outbuf;
  size_t out_pos = 0;
  bool want_out = false;  // load mode: waiting for the socket to take more
  bool dead = false;

  ~Conn() {
    if (session != nullptr) nghttp2_session_del(session);
    if (fd >= 0) ::close(fd);
  }
  bool counting() const;
};

// The phases of a load run, set by the main thread and read by the loops.
enum Phase : int { kConnecting, kWarming, kCounting, kDraining };

bool Conn::counting() const {
  return phase != nullptr ? phase->load(std::memory_order_relaxed) == kCounting : completed >= warmup;
}

ssize_t read_request_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void*) {
  auto* call = static_cast<Call*>(source->ptr);
  size_t n = std::min(length, call->body.size() - call->request_sent);
  std::memcpy(buf, call->body.data() + call->request_sent, n);
  call->request_sent += n;
  if (call->request_sent == call->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (n == ":status") call->status = std::atoi(std::string(v).c_str());
    if (n == "content-type" && (v == "application/grpc" || v.starts_with("application/grpc+"))) {
      call->grpc_content_type = true;
    }
  } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
    call->saw_trailers = true;
    if (n == "grpc-status") {
      size_t len = std::min(v.size(), sizeof call->grpc_status - 1);
      std::memcpy(call->grpc_status, v.data(), len);
      call->grpc_status[len] = 0;
    }
  }
  return 0;
}

int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                  void*) {
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  for (size_t i = 0; i < len; ++i) {
    if (call->body_len + i >= kReplyMessage.size() || data[i] != kReplyMessage[call->body_len + i]) {
      call->body_ok = false;
    }
  }
  call->body_len += len;
  return 0;
}

int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  if (auto why = check_call(*call, error_code, c->want_grpc_content_type)) {
    c->tally->fail("stream " + std::to_string(stream_id) + " " + *why);
  }
  if (c->counting()) {
    if (c->latencies != nullptr) c->latencies->push_back((c->arrived - call->sent).count());
    ++c->counted;
  }
  ++c->completed;
  --c->outstanding;
  c->free_slots.push_back(static_cast<size_t>(call - c->slots.data()));
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  return 0;
}

// Sets up the session of a connected socket, with room for `concurrency` calls.
void open_session(Conn& c, size_t concurrency) {
  c.slots.resize(concurrency);
  for (Call& call : c.slots) call.body.resize(c.maker->body_size());
  c.free_slots.clear();
  for (size_t i = concurrency; i-- > 0;) c.free_slots.push_back(i);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_client_new(&c.session, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

bool submit_call(Conn& c) {
  size_t slot = c.free_slots.back();
  c.free_slots.pop_back();
  Call& call = c.slots[slot];
  call.reset();
  nghttp2_nv nv[RequestMaker::kMaxFields];
  size_t fields = c.maker->make(call.text, call.body.data(), nv, c.rng);
  nghttp2_data_provider body{};
  body.read_callback = read_request_body;
  body.source.ptr = &call;
  int32_t id = nghttp2_submit_request(c.session, nullptr, nv, fields, &body, &call);
  if (id < 0) {
    std::fprintf(stderr, "submit failed: %s\n", nghttp2_strerror(id));
    c.free_slots.push_back(slot);
    return false;
  }
  ++c.outstanding;
  if (c.latencies != nullptr) c.unsent.push_back(&call);
  return true;
}

// Moves what the session has queued into the connection's output buffer, up to `limit` bytes.
bool gather_output(Conn& c, size_t limit) {
  while (c.outbuf.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    c.outbuf.insert(c.outbuf.end(), data, data + n);
  }
  return true;
}

// ---------------------------------------------------------------- calls mode

// Writes everything the session has queued in one socket write.
bool flush(Conn& c) {
  c.outbuf.clear();
  if (!gather_output(c, SIZE_MAX)) return false;
  if (c.counting()) c.out_bytes += c.outbuf.size();
  const auto now = Clock::now();
  for (Call* call : c.unsent) call->sent = now;
  c.unsent.clear();
  return c.outbuf.empty() || write_all(c.fd, c.outbuf.data(), c.outbuf.size());
}

int run_calls(int port, size_t concurrency, size_t calls, double seconds, size_t warmup, bool grpc,
              const char* dump, const RequestMaker& maker) {
  Tally tally;
  std::vector<int64_t> lat;
  lat.reserve(calls > 0 ? calls : 1 << 20);
  Conn c;
  c.maker = &maker;
  c.tally = &tally;
  c.latencies = &lat;
  c.rng.state = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  c.want_grpc_content_type = grpc;
  c.warmup = warmup;
  c.fd = connect_loopback(port);
  if (c.fd < 0) {
    std::fprintf(stderr, "connect to port %d failed: %s\n", port, std::strerror(errno));
    return 2;
  }
  timeval read_timeout{kReadTimeoutMs / 1000, (kReadTimeoutMs % 1000) * 1000};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  open_session(c, concurrency);

  const size_t target = calls > 0 ? calls + warmup : 0;
  Clock::time_point deadline{};
  bool timing_started = false;
  std::vector<uint8_t> inbuf(kReadChunk);
  int rc = 0;
  for (;;) {
    if (!timing_started && c.completed >= warmup) {
      timing_started = true;
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    bool more = target > 0 ? c.completed + c.outstanding < target
                           : !(timing_started && Clock::now() >= deadline);
    while (more && c.outstanding < concurrency) {
      if (!submit_call(c)) {
        rc = 2;
        break;
      }
      more = target > 0 ? c.completed + c.outstanding < target : more;
    }
    if (rc != 0) break;
    if (!flush(c)) {
      std::fprintf(stderr, "write failed: %s\n", std::strerror(errno));
      rc = 2;
      break;
    }
    if (!more && c.outstanding == 0) break;
    ssize_t n = read_some(c.fd, inbuf.data(), inbuf.size());
    c.arrived = Clock::now();
    if (n == -2) {
      tally.fail(std::to_string(c.outstanding) + " calls timed out");
      tally.failures += c.outstanding - 1;
      break;
    }
    if (n <= 0) {
      tally.fail("connection closed by the server with " + std::to_string(c.outstanding) + " calls outstanding");
      if (c.outstanding > 1) tally.failures += c.outstanding - 1;
      break;
    }
    if (c.counting()) c.in_bytes += static_cast<uint64_t>(n);
    ssize_t used = nghttp2_session_mem_recv(c.session, inbuf.data(), static_cast<size_t>(n));
    if (used < 0) {
      tally.fail(std::string("protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
      break;
    }
  }
  nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
  c.warmup = SIZE_MAX;  // the closing GOAWAY belongs to no call
  flush(c);

  bench::print_latency_summary(lat, tally.failures);
  std::printf(" out_bytes_per_call=%.1f in_bytes_per_call=%.1f\n",
              lat.empty() ? 0.0 : static_cast<double>(c.out_bytes) / static_cast<double>(lat.size()),
              lat.empty() ? 0.0 : static_cast<double>(c.in_bytes) / static_cast<double>(lat.size()));
  for (const std::string& r : tally.reasons) std::fprintf(stderr, "failure: %s\n", r.c_str());
  if (dump != nullptr && !bench::dump_latencies(dump, lat)) return 2;
  if (rc != 0) return rc;
  return tally.failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- load mode

struct LoadPlan {
  int port = 0;
  size_t connections = 0;
  size_t streams = 0;
  size_t threads = 1;
  size_t calls = 0;  // 0: by time
  double seconds = 0;
  double warmup_seconds = 0;
  bool grpc = false;
};

// One thread's share of the connections, driven by an epoll loop of its own.
class LoadLoop {
 public:
  LoadLoop(const LoadPlan& plan, const RequestMaker& maker, const std::atomic<int>& phase, size_t index)
      : plan_(plan), maker_(maker), phase_(phase), index_(index) {}

  // Connects this loop's connections (every plan.threads-th one from `index`); false when one
  // could not be made.
  bool connect_all() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return false;
    for (size_t i = index_; i < plan_.connections; i += plan_.threads) {
      auto c = std::make_unique<Conn>();
      c->maker = &maker_;
      c->tally = &tally_;
      c->phase = &phase_;
      c->want_grpc_content_type = plan_.grpc;
      c->rng.state = 0x5eed0000ULL * (i + 1) ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
      c->fd = connect_loopback(plan_.port);
      if (c->fd < 0) {
        connect_error_ = "connect " + std::to_string(i) + " to port " + std::to_string(plan_.port) +
                         " failed: " + std::strerror(errno);
        return false;
      }
      ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
      open_session(*c, plan_.streams);
      if (plan_.calls > 0) c->budget = plan_.calls / plan_.connections + (i < plan_.calls % plan_.connections ? 1 : 0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
      conns_.push_back(std::move(c));
    }
    return true;
  }

  void run() {
    std::vector<uint8_t> inbuf(kReadChunk);
    std::vector<epoll_event> events(256);
    for (auto& c : conns_) refill(*c);
    auto last_progress = Clock::now();
    for (;;) {
      int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 100);
      if (n < 0 && errno != EINTR) {
        tally_.fail(std::string("epoll_wait failed: ") + std::strerror(errno));
        break;
      }
      bool progress = false;
      for (int e = 0; e < n; ++e) {
        Conn& c = *static_cast<Conn*>(events[e].data.ptr);
        if (c.dead) continue;
        size_t before = c.completed;
        if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_ready(c, inbuf);
        if (!c.dead) refill(c);
        progress |= c.completed != before;
      }
      const auto now = Clock::now();
      if (progress) last_progress = now;
      size_t outstanding = 0;
      for (const auto& c : conns_) outstanding += c->dead ? 0 : c->outstanding;
      if (outstanding == 0 && !may_start_more()) break;
      if (outstanding > 0 && now - last_progress > std::chrono::milliseconds(kReadTimeoutMs)) {
        tally_.fail(std::to_string(outstanding) + " calls timed out");
        tally_.failures += outstanding - 1;
        break;
      }
    }
    for (auto& c : conns_) {
      if (c->dead) continue;
      nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
      c->outbuf.erase(c->outbuf.begin(), c->outbuf.begin() + static_cast<std::ptrdiff_t>(c->out_pos));
      c->out_pos = 0;
      if (gather_output(*c, SIZE_MAX)) {
        ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
        write_all(c->fd, c->outbuf.data(), c->outbuf.size());
      }
    }
    ::close(epfd_);
  }

  const Tally& tally() const { return tally_; }
  const std::string& connect_error() const { return connect_error_; }
  size_t counted() const {
    size_t n = 0;
    for (const auto& c : conns_) n += c->counted;
    return n;
  }
  uint64_t out_bytes() const {
    uint64_t n = 0;
    for (const auto& c : conns_) n += c->out_bytes;
    return n;
  }
  uint64_t in_bytes() const {
    uint64_t n = 0;
    for (const auto& c : conns_) n += c->in_bytes;
    return n;
  }

 private:
  bool may_start_more() const {
    if (plan_.calls > 0) {
      return std::any_of(conns_.begin(), conns_.end(), [](const auto& c) { return !c->dead && c->budget > 0; });
    }
    return phase_.load(std::memory_order_relaxed) < kDraining;
  }

  void lose(Conn& c, const std::string& why) {
    if (c.outstanding > 0) {
      tally_.fail("connection " + why + " with " + std::to_string(c.outstanding) + " calls outstanding");
      tally_.failures += c.outstanding - 1;
    } else if (may_start_more()) {
      tally_.fail("connection " + why);
    }
    c.outstanding = 0;
    c.dead = true;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void read_ready(Conn& c, std::vector<uint8_t>& inbuf) {
    for (int round = 0; round < 4; ++round) {
      ssize_t n = ::recv(c.fd, inbuf.data(), inbuf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        lose(c, n == 0 ? "closed by the server" : std::string("failed: ") + std::strerror(errno));
        return;
      }
      if (c.counting()) c.in_bytes += static_cast<uint64_t>(n);
      ssize_t used = nghttp2_session_mem_recv(c.session, inbuf.data(), static_cast<size_t>(n));
      if (used < 0) {
        lose(c, std::string("hit a protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
        return;
      }
      if (static_cast<size_t>(n) < inbuf.size()) return;
    }
  }

  // Starts calls until the connection has its streams outstanding again, then writes.
  void refill(Conn& c) {
    const bool by_calls = plan_.calls > 0;
    const bool open = by_calls || phase_.load(std::memory_order_relaxed) < kDraining;
    while (open && c.outstanding < plan_.streams && (!by_calls || c.budget > 0)) {
      if (!submit_call(c)) {
        lose(c, "could not start a call");
        return;
      }
      if (by_calls) --c.budget;
    }
    pump(c);
  }

  // Writes what the session has to send, as far as the socket takes it; waits for EPOLLOUT when
  // it takes no more.
  void pump(Conn& c) {
    for (;;) {
      if (c.out_pos == c.outbuf.size()) {
        c.outbuf.clear();
        c.out_pos = 0;
        if (!gather_output(c, kWriteBatch)) {
          lose(c, "could not frame a request");
          return;
        }
        if (c.outbuf.empty()) break;
      }
      ssize_t w = ::send(c.fd, c.outbuf.data() + c.out_pos, c.outbuf.size() - c.out_pos, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch_output(c, true);
        return;
      }
      if (w < 0) {
        lose(c, std::string("write failed: ") + std::strerror(errno));
        return;
      }
      if (c.counting()) c.out_bytes += static_cast<uint64_t>(w);
      c.out_pos += static_cast<size_t>(w);
    }
    watch_output(c, false);
  }

  void watch_output(Conn& c, bool on) {
    if (c.want_out == on) return;
    c.want_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  const LoadPlan& plan_;
  const RequestMaker& maker_;
  const std::atomic<int>& phase_;
  size_t index_;
  int epfd_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  Tally tally_;
  std::string connect_error_;
};

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int run_load(const LoadPlan& plan, const RequestMaker& maker) {
  std::atomic<int> phase{kConnecting};
  std::vector<std::unique_ptr<LoadLoop>> loops;
  for (size_t t = 0; t < plan.threads; ++t) loops.push_back(std::make_unique<LoadLoop>(plan, maker, phase, t));
  // Connecting is done by each loop's thread, in parallel; the calls start together once every
  // connection is up.
  std::vector<char> connected(plan.threads, 0);
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < plan.threads; ++t) {
    threads.emplace_back([&, t] {
      connected[t] = loops[t]->connect_all();
      ready.fetch_add(1);
      while (phase.load() == kConnecting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (connected[t] && phase.load() != kDraining) loops[t]->run();
    });
  }
  while (ready.load() < plan.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool all_connected = std::all_of(connected.begin(), connected.end(), [](char c) { return c != 0; });
  Clock::time_point opened, closed;
  if (!all_connected) {
    phase.store(kDraining);
  } else if (plan.calls > 0) {
    opened = Clock::now();
    phase.store(kCounting);
    std::printf("window open\n");
    std::fflush(stdout);
  } else {
    phase.store(kWarming);
    sleep_seconds(plan.warmup_seconds);
    opened = Clock::now();
    phase.store(kCounting);
    std::printf("window open\n");
    std::fflush(stdout);
    sleep_seconds(plan.seconds);
    phase.store(kDraining);
    closed = Clock::now();
    std::printf("window closed\n");
    std::fflush(stdout);
  }
  for (auto& th : threads) th.join();
  if (all_connected && plan.calls > 0) {
    closed = Clock::now();
    std::printf("window closed\n");
  }
  for (auto& l : loops) {
    if (!l->connect_error().empty()) {
      std::fprintf(stderr, "%s\n", l->connect_error().c_str());
      return 2;
    }
  }
  size_t calls = 0, failures = 0;
  uint64_t out = 0, in = 0;
  std::vector<std::string> reasons;
  for (auto& l : loops) {
    calls += l->counted();
    failures += l->tally().failures;
    out += l->out_bytes();
    in += l->in_bytes();
    for (const std::string& r : l->tally().reasons) {
      if (reasons.size() < kMaxReasonsShown) reasons.push_back(r);
    }
  }
  double secs = std::chrono::duration<double>(closed - opened).count();
  double per = calls > 0 ? static_cast<double>(calls) : 1.0;
  std::printf("load calls=%zu failures=%zu seconds=%.3f rps=%.1f out_bytes_per_call=%.1f in_bytes_per_call=%.1f\n",
              calls, failures, secs, secs > 0 ? static_cast<double>(calls) / secs : 0.0,
              static_cast<double>(out) / per, static_cast<double>(in) / per);
  for (const std::string& r : reasons) std::fprintf(stderr, "failure: %s\n", r.c_str());
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- idle mode

// The HTTP/2 handshake by hand: our preface and empty SETTINGS, then frames are read until the
// server's SETTINGS has arrived (and been acknowledged by us) and our SETTINGS has been acknowledged.
bool handshake(int fd) {
  static const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  static const uint8_t kSettingsAck[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
  if (!write_all(fd, reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size())) return false;
  std::vector<uint8_t> buf;
  bool got_settings = false, got_ack = false;
  size_t pos = 0;
  uint8_t chunk[4096];
  while (!(got_settings && got_ack)) {
    while (buf.size() - pos >= 9) {
      size_t len = (size_t(buf[pos]) << 16) | (size_t(buf[pos + 1]) << 8) | buf[pos + 2];
      if (buf.size() - pos < 9 + len) break;
      uint8_t type = buf[pos + 3], flags = buf[pos + 4];
      if (type == 4 && (flags & 1) == 0) {
        got_settings = true;
        if (!write_all(fd, kSettingsAck, sizeof kSettingsAck)) return false;
      } else if (type == 4) {
        got_ack = true;
      } else if (type == 7) {
        return false;  // GOAWAY
      }
      pos += 9 + len;
    }
    if (got_settings && got_ack) break;
    if (!wait_readable(fd, kReadTimeoutMs)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
  }
  return true;
}

int run_idle(int port, size_t connections) {
  std::vector<int> fds;
  fds.reserve(connections);
  size_t failed = 0;
  for (size_t i = 0; i < connections; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect %zu failed: %s\n", i, std::strerror(errno));
      ++failed;
      break;
    }
    fds.push_back(fd);
    if (!handshake(fd)) {
      std::fprintf(stderr, "handshake %zu failed\n", i);
      ++failed;
      break;
    }
  }
  std::printf("ready %zu\n", failed == 0 ? fds.size() : 0);
  std::fflush(stdout);
  char line[64];
  (void)!std::fgets(line, sizeof line, stdin);
  for (int fd : fds) ::close(fd);
  return failed == 0 ? 0 : 1;
}

bool read_file(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

int usage() {
  std::fprintf(stderr,
               "usage: h2client calls --port P [--concurrency M] (--calls N | --seconds S) [--warmup W] "
               "[--grpc] [--dump FILE] [--body FILE] [--traffic KIND]\n"
               "       h2client load --port P --connections N --streams M [--threads T] [--traffic KIND] [--grpc]\n"
               "                     (--seconds S [--warmup-seconds W] | --calls N)\n"
               "       h2client idle --port P --connections N\n"
               "KIND: empty (default), fixed, mix, mix-1k\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  int port = 0;
  size_t concurrency = 1, calls = 0, warmup = 0, connections = 0, streams = 0, threads = 1;
  double seconds = 0, warmup_seconds = 0;
  bool grpc = false;
  const char* dump = nullptr;
  const char* body = nullptr;
  std::optional<Traffic> traffic = Traffic::kEmpty;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] { return bench::next_arg(i, argc, argv); };
    if (a == "--port") port = std::atoi(next());
    else if (a == "--concurrency") concurrency = std::strtoul(next(), nullptr, 10);
    else if (a == "--calls") calls = std::strtoul(next(), nullptr, 10);
    else if (a == "--seconds") seconds = std::strtod(next(), nullptr);
    else if (a == "--warmup") warmup = std::strtoul(next(), nullptr, 10);
    else if (a == "--warmup-seconds") warmup_seconds = std::strtod(next(), nullptr);
    else if (a == "--connections") connections = std::strtoul(next(), nullptr, 10);
    else if (a == "--streams") streams = std::strtoul(next(), nullptr, 10);
    else if (a == "--threads") threads = std::strtoul(next(), nullptr, 10);
    else if (a == "--traffic") traffic = parse_traffic(next());
    else if (a == "--grpc") grpc = true;
    else if (a == "--dump") dump = next();
    else if (a == "--body") body = next();
    else return usage();
  }
  if (port <= 0 || !traffic) return usage();
  if (mode == "calls" || mode == "load") {
    std::vector<uint8_t> request;
    if (body != nullptr && (*traffic != Traffic::kEmpty || !read_file(body, request))) {
      std::fprintf(stderr, "cannot read %s (--body goes with the empty kind only): %s\n", body, std::strerror(errno));
      return 2;
    }
    RequestMaker maker(*traffic, port, std::move(request));
    if (mode == "calls") {
      if (concurrency == 0 || (calls == 0 && seconds <= 0)) return usage();
      return run_calls(port, concurrency, calls, seconds, warmup, grpc, dump, maker);
    }
    if (connections == 0 || streams == 0 || (calls == 0 && seconds <= 0)) return usage();
    LoadPlan plan{port, connections, streams, std::clamp<size_t>(threads, 1, connections), calls, seconds,
                  warmup_seconds, grpc};
    return run_load(plan, maker);
  }
  if (mode == "idle") {
    if (connections == 0) return usage();
    return run_idle(port, connections);
  }
  return usage();
}
