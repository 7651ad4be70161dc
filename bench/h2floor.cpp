// The least that an HTTP/2 server can do for a unary call: the floor that the throughput rows set
// beside our server. It decodes nothing. It walks the frame headers of what arrives and, for each
// stream that the client ends, writes one canned reply: HEADERS (:status 200, content-type
// application/grpc), one DATA frame with the 5-byte empty message, and trailers (grpc-status 0)
// with END_STREAM. The reply's header blocks hold a static-table index and literals without
// indexing, so the same bytes stay valid whatever the client's decoder holds.
//
//   h2floor --port P [--threads N]
//     Listens on 127.0.0.1:P with N event loops (one thread each, connections handed out in turn).
//
// What it still does, since a client needs it: it skips the preface, acknowledges SETTINGS and
// PING, opens the connection's receive window once to its maximum and tops it up as request DATA
// uses it, and holds replies back while the client's connection window is too small for their
// DATA. What it does not do: HPACK decoding (a request's header block is skipped unread), stream
// windows (it assumes the client's initial stream window, 65,535 bytes unless its SETTINGS lower
// it, holds the 5 reply bytes, and sends no stream WINDOW_UPDATE, so a request body must fit in
// the client's initial window), priorities, and any check of the client's frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "latency.h"

namespace {

constexpr size_t kPrefaceBytes = 24;
constexpr size_t kFrameHeader = 9;
constexpr size_t kReadChunk = 65536;
constexpr uint32_t kMaxWindow = 0x7fffffff;
constexpr uint32_t kDefaultWindow = 65535;
// Request DATA taken since the last WINDOW_UPDATE: topped up past half the window, so that the
// client never waits for it.
constexpr uint64_t kTopUpAt = kMaxWindow / 2;
constexpr size_t kReplyData = 5;

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_frame_header(uint8_t* p, size_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  p[0] = static_cast<uint8_t>(len >> 16);
  p[1] = static_cast<uint8_t>(len >> 8);
  p[2] = static_cast<uint8_t>(len);
  p[3] = type;
  p[4] = flags;
  put32(p + 5, stream);
}

// A WINDOW_UPDATE frame for the connection.
void append_window_update(std::vector<uint8_t>& out, uint32_t increment) {
  uint8_t f[kFrameHeader + 4];
  put_frame_header(f, 4, kWindowUpdate, 0, 0);
  put32(f + kFrameHeader, increment);
  out.insert(out.end(), f, f + sizeof f);
}

uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The reply of every call, laid out once; each reply copies it and stamps its stream id into the
// three frame headers.
struct CannedReply {
  std::vector<uint8_t> bytes;
  size_t stream_offsets[3];

  CannedReply() {
    // :status 200 is static entry 8; content-type (static name 31) and grpc-status (a new name)
    // are literals without indexing.
    static const uint8_t kHeaderBlock[] = {0x88, 0x0f, 0x10, 0x10, 'a', 'p', 'p', 'l', 'i', 'c',
                                           'a',  't',  'i',  'o',  'n', '/', 'g', 'r', 'p', 'c'};
    static const uint8_t kTrailerBlock[] = {0x00, 0x0b, 'g', 'r', 'p', 'c', '-', 's',
                                            't',  'a',  't', 'u', 's', 0x01, '0'};
    static const uint8_t kMessage[kReplyData] = {0, 0, 0, 0, 0};
    add(kHeaderBlock, sizeof kHeaderBlock, kHeaders, kEndHeaders, 0);
    add(kMessage, sizeof kMessage, kData, 0, 1);
    add(kTrailerBlock, sizeof kTrailerBlock, kHeaders, kEndHeaders | kEndStream, 2);
  }

  void add(const uint8_t* payload, size_t len, uint8_t type, uint8_t flags, int index) {
    size_t at = bytes.size();
    bytes.resize(at + kFrameHeader + len);
    put_frame_header(bytes.data() + at, len, type, flags, 0);
    std::memcpy(bytes.data() + at + kFrameHeader, payload, len);
    stream_offsets[index] = at + 5;
  }

  void append_to(std::vector<uint8_t>& out, uint32_t stream) const {
    size_t at = out.size();
    out.insert(out.end(), bytes.begin(), bytes.end());
    for (size_t off : stream_offsets) put32(out.data() + at + off, stream);
  }
};

const CannedReply& canned() {
  static const CannedReply reply;
  return reply;
}

struct Conn {
  int fd = -1;
  size_t preface_left = kPrefaceBytes;
  // The frame being read: its header gathered first, then its payload kept (the few frames whose
  // payload matters) or skipped.
  uint8_t header[kFrameHeader];
  size_t header_have = 0;
  size_t payload_left = 0;
  bool keep_payload = false;
  std::vector<uint8_t> payload;
  uint32_t block_stream = 0;     // a header block still open in CONTINUATION frames
  bool block_ends_stream = false;
  int64_t send_window = kDefaultWindow;  // the client's connection window for our DATA
  uint64_t taken = 0;                    // request DATA since our last WINDOW_UPDATE
  std::vector<uint32_t> held;            // replies waiting for window
  std::vector<uint8_t> out;
  size_t out_pos = 0;
  bool want_out = false;
  bool closing = false;
};

class Loop {
 public:
  Loop() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {}

  // Takes a connection accepted by any loop's thread; from here on only this loop touches it.
  void adopt(int fd) {
    auto* c = new Conn;
    c->fd = fd;
    // Our SETTINGS (empty: the defaults), then the connection's receive window opened in full.
    c->out.resize(kFrameHeader);
    put_frame_header(c->out.data(), 0, kSettings, 0, 0);
    append_window_update(c->out, kMaxWindow - kDefaultWindow);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = c;
    c->want_out = true;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      delete c;
    }
  }

  void listen_on(int lfd) {
    lfd_ = lfd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, lfd, &ev);
  }

  void run(std::vector<std::unique_ptr<Loop>>& loops, std::atomic<size_t>& next) {
    std::vector<uint8_t> in(kReadChunk);
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          accept_some(loops, next);
          continue;
        }
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          if (!read_ready(*c, in)) {
            drop(c);
            continue;
          }
        }
        if (!flush(*c) || (c->closing && c->out_pos == c->out.size())) drop(c);
      }
    }
  }

 private:
  void accept_some(std::vector<std::unique_ptr<Loop>>& loops, std::atomic<size_t>& next) {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->adopt(fd);
    }
  }

  void drop(Conn* c) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
  }

  // False when the connection is over.
  bool read_ready(Conn& c, std::vector<uint8_t>& in) {
    for (;;) {
      ssize_t n = ::recv(c.fd, in.data(), in.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      walk(c, in.data(), static_cast<size_t>(n));
      if (static_cast<size_t>(n) < in.size()) return true;
    }
  }

  void walk(Conn& c, const uint8_t* p, size_t n) {
    if (c.preface_left > 0) {
      size_t k = std::min(n, c.preface_left);
      c.preface_left -= k;
      p += k;
      n -= k;
    }
    while (n > 0) {
      if (c.header_have < kFrameHeader) {
        size_t k = std::min(n, kFrameHeader - c.header_have);
        std::memcpy(c.header + c.header_have, p, k);
        c.header_have += k;
        p += k;
        n -= k;
        if (c.header_have < kFrameHeader) return;
        c.payload_left = (size_t(c.header[0]) << 16) | (size_t(c.header[1]) << 8) | c.header[2];
        uint8_t type = c.header[3];
        c.keep_payload = type == kSettings || type == kPing || type == kWindowUpdate;
        c.payload.clear();
        if (!c.keep_payload) on_frame(c);  // known from the header alone
        if (c.payload_left == 0) {
          if (c.keep_payload) on_frame(c);
          c.header_have = 0;
        }
        continue;
      }
      size_t k = std::min(n, c.payload_left);
      if (c.keep_payload) c.payload.insert(c.payload.end(), p, p + k);
      c.payload_left -= k;
      p += k;
      n -= k;
      if (c.payload_left == 0) {
        if (c.keep_payload) on_frame(c);
        c.header_have = 0;
      }
    }
  }

  void on_frame(Conn& c) {
    const uint8_t type = c.header[3], flags = c.header[4];
    const uint32_t stream = get32(c.header + 5) & 0x7fffffff;
    const size_t len = (size_t(c.header[0]) << 16) | (size_t(c.header[1]) << 8) | c.header[2];
    switch (type) {
      case kData:
        c.taken += len;
        if (c.taken >= kTopUpAt) {
          append_window_update(c.out, static_cast<uint32_t>(c.taken));
          c.taken = 0;
        }
        if (flags & kEndStream) reply(c, stream);
        break;
      case kHeaders:
        if (flags & kEndHeaders) {
          if (flags & kEndStream) reply(c, stream);
        } else {
          c.block_stream = stream;
          c.block_ends_stream = (flags & kEndStream) != 0;
        }
        break;
      case kContinuation:
        if ((flags & kEndHeaders) && c.block_stream != 0) {
          if (c.block_ends_stream) reply(c, c.block_stream);
          c.block_stream = 0;
        }
        break;
      case kSettings:
        if (!(flags & kAck)) {
          uint8_t f[kFrameHeader];
          put_frame_header(f, 0, kSettings, kAck, 0);
          c.out.insert(c.out.end(), f, f + sizeof f);
        }
        break;
      case kPing:
        if (!(flags & kAck) && c.payload.size() == 8) {
          uint8_t f[kFrameHeader];
          put_frame_header(f, 8, kPing, kAck, 0);
          c.out.insert(c.out.end(), f, f + sizeof f);
          c.out.insert(c.out.end(), c.payload.begin(), c.payload.end());
        }
        break;
      case kWindowUpdate:
        if (stream == 0 && c.payload.size() == 4) {
          c.send_window += get32(c.payload.data()) & 0x7fffffff;
          size_t i = 0;
          for (; i < c.held.size() && c.send_window >= static_cast<int64_t>(kReplyData); ++i) {
            c.send_window -= kReplyData;
            canned().append_to(c.out, c.held[i]);
          }
          c.held.erase(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case kGoaway:
        c.closing = true;
        break;
      default:  // RST_STREAM, PRIORITY, PUSH_PROMISE and unknown kinds: nothing to do
        break;
    }
  }

  void reply(Conn& c, uint32_t stream) {
    if (c.send_window < static_cast<int64_t>(kReplyData) || !c.held.empty()) {
      c.held.push_back(stream);
      return;
    }
    c.send_window -= kReplyData;
    canned().append_to(c.out, stream);
  }

  // False when the socket failed.
  bool flush(Conn& c) {
    while (c.out_pos < c.out.size()) {
      ssize_t w = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watch_output(c, true);
      if (w < 0) return false;
      c.out_pos += static_cast<size_t>(w);
    }
    c.out.clear();
    c.out_pos = 0;
    return watch_output(c, false);
  }

  bool watch_output(Conn& c, bool on) {
    if (c.want_out == on) return true;
    c.want_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    return ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev) == 0;
  }

  int epfd_;
  int lfd_ = -1;
};

int serve(int port, size_t threads) {
  int lfd = bench::listen_loopback("h2floor", port, 4096, SOCK_NONBLOCK);
  if (lfd < 0) return 1;
  std::vector<std::unique_ptr<Loop>> loops;
  for (size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
  for (auto& l : loops) l->listen_on(lfd);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i) workers.emplace_back([&, i] { loops[i]->run(loops, next); });
  loops[0]->run(loops, next);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: h2floor --port P [--threads N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  size_t threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port") port = std::atoi(bench::next_arg(i, argc, argv));
    else if (a == "--threads") threads = std::strtoul(bench::next_arg(i, argc, argv), nullptr, 10);
    else return usage();
  }
  if (port <= 0 || threads == 0) return usage();
  return serve(port, threads);
}
