// The benchmark's own HTTP/2 client, used against both servers alike.
//
//   h2client calls --port P [--concurrency M] (--calls N | --seconds S) [--warmup W] [--grpc]
//                  [--dump FILE] [--body FILE]
//     One connection; keeps M GetEntity calls outstanding until N calls (or S seconds) are done.
//     Every reply is checked: :status 200, the body 00 00 00 00 00, a trailer grpc-status 0, a
//     clean stream close (and with --grpc a content-type application/grpc). Each round trip is
//     timed from the write of its request to the arrival of the bytes that end its stream (the
//     client's own parsing left out, as in the floor's client); the first W calls warm up
//     and are neither timed nor counted. The request body is the empty message 00 00 00 00 00,
//     or with --body the bytes of FILE (sent as they are, so FILE holds the length prefix too).
//     Prints one line: calls= failures= mean_us= p50_us= p90_us= p99_us= p999_us= min_us= max_us=
//     out_bytes_per_call= in_bytes_per_call= (the bytes written to and read from the socket while
//     the timed calls ran, divided by their number: what one call takes on the wire each way)
//     and up to five failure reasons on stderr. Exits 1 when any call failed. --dump writes every
//     timed round trip to FILE, in nanoseconds, one a line, so that runs can be pooled.
//
//   h2client idle --port P --connections N
//     Opens N connections, each completing the HTTP/2 handshake (preface and SETTINGS both ways,
//     both SETTINGS acknowledged), prints "ready N", holds them open until a line (or end of
//     input) arrives on stdin, then closes them. Exits 1 when any handshake failed.
//
// libnghttp2 (an independent implementation) does the framing and HPACK for the calls mode, so
// the client is the same for our server and the reference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "latency.h"

namespace {

using bench::write_all;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity";
// The empty GetEntityRequest as one length-prefixed message: flag 0, length 0. The reply that
// both servers give is the same five bytes.
constexpr std::array<uint8_t, 5> kRequestMessage = {0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 5> kReplyMessage = {0, 0, 0, 0, 0};
// An idle reply must come back well within this; anything slower counts as a hung server.
constexpr int kReadTimeoutMs = 10000;
constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxReasonsShown = 5;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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

struct Call {
  Clock::time_point sent;
  int status = 0;
  bool grpc_content_type = false;
  std::string grpc_status;  // empty until the trailer arrives
  bool saw_trailers = false;
  size_t body_len = 0;
  bool body_ok = true;
  bool in_use = false;
  size_t request_sent = 0;  // bytes of the request body handed to the session so far
};

struct Client {
  nghttp2_session* session = nullptr;
  int fd = -1;
  bool want_grpc_content_type = false;
  std::vector<Call> slots;
  std::vector<size_t> free_slots;
  size_t outstanding = 0;
  size_t completed = 0;  // warm-up included
  size_t warmup = 0;
  size_t failures = 0;
  std::vector<std::string> reasons;
  std::vector<int64_t> latencies_ns;
  std::vector<uint8_t> outbuf;
  std::vector<uint8_t> request;  // the request body of every call
  uint64_t timed_out_bytes = 0;  // socket bytes written and read while timed calls ran
  uint64_t timed_in_bytes = 0;
  // Round trips are timed as the floor's are: from the write that carries the request to the
  // arrival of the bytes that end its stream, leaving out this client's own framing work.
  std::vector<Call*> unsent;      // submitted, not yet written
  Clock::time_point arrived;      // when the bytes being parsed came in

  void fail(std::string reason) {
    ++failures;
    if (reasons.size() < kMaxReasonsShown) reasons.push_back(std::move(reason));
  }
};

ssize_t read_request_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void* user) {
  auto* c = static_cast<Client*>(user);
  auto* call = static_cast<Call*>(source->ptr);
  size_t n = std::min(length, c->request.size() - call->request_sent);
  std::memcpy(buf, c->request.data() + call->request_sent, n);
  call->request_sent += n;
  if (call->request_sent == c->request.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Client*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (n == ":status") call->status = std::atoi(std::string(v).c_str());
    if (n == "content-type" && v == "application/grpc") call->grpc_content_type = true;
  } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
    call->saw_trailers = true;
    if (n == "grpc-status") call->grpc_status = std::string(v);
  }
  (void)c;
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
  auto* c = static_cast<Client*>(user);
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  auto now = c->arrived;
  if (error_code != NGHTTP2_NO_ERROR) {
    c->fail("stream " + std::to_string(stream_id) + " closed with error code " + std::to_string(error_code));
  } else if (call->status != 200) {
    c->fail("stream " + std::to_string(stream_id) + " :status " + std::to_string(call->status));
  } else if (!call->body_ok || call->body_len != kReplyMessage.size()) {
    c->fail("stream " + std::to_string(stream_id) + " body of " + std::to_string(call->body_len) +
            " bytes is not the empty reply message");
  } else if (!call->saw_trailers || call->grpc_status != "0") {
    c->fail("stream " + std::to_string(stream_id) + " grpc-status '" + call->grpc_status + "'" +
            (call->saw_trailers ? "" : " (no trailers)"));
  } else if (c->want_grpc_content_type && !call->grpc_content_type) {
    c->fail("stream " + std::to_string(stream_id) + " content-type is not application/grpc");
  }
  if (c->completed >= c->warmup) c->latencies_ns.push_back((now - call->sent).count());
  ++c->completed;
  --c->outstanding;
  call->in_use = false;
  c->free_slots.push_back(static_cast<size_t>(call - c->slots.data()));
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  return 0;
}

bool submit_call(Client& c) {
  static const std::string kPathStr(kPath);
  static nghttp2_nv headers[] = {
      {(uint8_t*)":method", (uint8_t*)"POST", 7, 4, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":authority", (uint8_t*)"127.0.0.1", 10, 9, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":path", (uint8_t*)kPathStr.data(), 5, kPathStr.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"content-type", (uint8_t*)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"te", (uint8_t*)"trailers", 2, 8, NGHTTP2_NV_FLAG_NONE},
  };
  size_t slot = c.free_slots.back();
  c.free_slots.pop_back();
  Call& call = c.slots[slot];
  call = Call{};
  call.in_use = true;
  nghttp2_data_provider body{};
  body.read_callback = read_request_body;
  body.source.ptr = &call;
  int32_t id = nghttp2_submit_request(c.session, nullptr, headers, sizeof headers / sizeof headers[0], &body,
                                      &call);
  if (id < 0) {
    std::fprintf(stderr, "submit failed: %s\n", nghttp2_strerror(id));
    return false;
  }
  ++c.outstanding;
  c.unsent.push_back(&call);
  return true;
}

// Writes everything the session has queued in one socket write.
bool flush(Client& c) {
  c.outbuf.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    c.outbuf.insert(c.outbuf.end(), data, data + n);
  }
  if (c.completed >= c.warmup) c.timed_out_bytes += c.outbuf.size();
  const auto now = Clock::now();
  for (Call* call : c.unsent) call->sent = now;
  c.unsent.clear();
  return c.outbuf.empty() || write_all(c.fd, c.outbuf.data(), c.outbuf.size());
}

int run_calls(int port, size_t concurrency, size_t calls, double seconds, size_t warmup, bool grpc,
              const char* dump, std::vector<uint8_t> request) {
  Client c;
  c.request = std::move(request);
  c.want_grpc_content_type = grpc;
  c.warmup = warmup;
  c.fd = connect_loopback(port);
  if (c.fd < 0) {
    std::fprintf(stderr, "connect to port %d failed: %s\n", port, std::strerror(errno));
    return 2;
  }
  timeval read_timeout{kReadTimeoutMs / 1000, (kReadTimeoutMs % 1000) * 1000};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  c.slots.resize(concurrency);
  for (size_t i = concurrency; i-- > 0;) c.free_slots.push_back(i);
  c.latencies_ns.reserve(calls > 0 ? calls : 1 << 20);

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_client_new(&c.session, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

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
      c.fail(std::to_string(c.outstanding) + " calls timed out");
      c.failures += c.outstanding - 1;
      break;
    }
    if (n <= 0) {
      c.fail("connection closed by the server with " + std::to_string(c.outstanding) + " calls outstanding");
      if (c.outstanding > 1) c.failures += c.outstanding - 1;
      break;
    }
    if (c.completed >= c.warmup) c.timed_in_bytes += static_cast<uint64_t>(n);
    ssize_t used = nghttp2_session_mem_recv(c.session, inbuf.data(), static_cast<size_t>(n));
    if (used < 0) {
      c.fail(std::string("protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
      break;
    }
  }
  nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
  c.warmup = SIZE_MAX;  // the closing GOAWAY belongs to no call
  flush(c);
  nghttp2_session_del(c.session);
  ::close(c.fd);

  std::vector<int64_t>& lat = c.latencies_ns;
  bench::print_latency_summary(lat, c.failures);
  std::printf(" out_bytes_per_call=%.1f in_bytes_per_call=%.1f\n",
              lat.empty() ? 0.0 : static_cast<double>(c.timed_out_bytes) / static_cast<double>(lat.size()),
              lat.empty() ? 0.0 : static_cast<double>(c.timed_in_bytes) / static_cast<double>(lat.size()));
  for (const std::string& r : c.reasons) std::fprintf(stderr, "failure: %s\n", r.c_str());
  if (dump != nullptr && !bench::dump_latencies(dump, lat)) return 2;
  if (rc != 0) return rc;
  return c.failures == 0 ? 0 : 1;
}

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
               "[--grpc] [--dump FILE] [--body FILE]\n       h2client idle --port P --connections N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  int port = 0;
  size_t concurrency = 1, calls = 0, warmup = 0, connections = 0;
  double seconds = 0;
  bool grpc = false;
  const char* dump = nullptr;
  const char* body = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] { return bench::next_arg(i, argc, argv); };
    if (a == "--port") port = std::atoi(next());
    else if (a == "--concurrency") concurrency = std::strtoul(next(), nullptr, 10);
    else if (a == "--calls") calls = std::strtoul(next(), nullptr, 10);
    else if (a == "--seconds") seconds = std::strtod(next(), nullptr);
    else if (a == "--warmup") warmup = std::strtoul(next(), nullptr, 10);
    else if (a == "--connections") connections = std::strtoul(next(), nullptr, 10);
    else if (a == "--grpc") grpc = true;
    else if (a == "--dump") dump = next();
    else if (a == "--body") body = next();
    else return usage();
  }
  if (port <= 0) return usage();
  if (mode == "calls") {
    if (concurrency == 0 || (calls == 0 && seconds <= 0)) return usage();
    std::vector<uint8_t> request(kRequestMessage.begin(), kRequestMessage.end());
    if (body != nullptr && !read_file(body, request)) {
      std::fprintf(stderr, "cannot read %s: %s\n", body, std::strerror(errno));
      return 2;
    }
    return run_calls(port, concurrency, calls, seconds, warmup, grpc, dump, std::move(request));
  }
  if (mode == "idle") {
    if (connections == 0) return usage();
    return run_idle(port, connections);
  }
  return usage();
}
