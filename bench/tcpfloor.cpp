// The physical floor for the latency row: plain TCP round trips of the sizes that one gRPC call
// takes on the wire, with no HTTP/2 and no gRPC in between.
//
//   tcpfloor serve --port P --request N --reply M
//     Listens on 127.0.0.1:P. On every connection (each in a thread of its own) it reads N bytes,
//     checks them, and answers with M bytes, until the peer closes. A request that is not the
//     expected bytes closes the connection, which the client counts as a failure.
//
//   tcpfloor client --port P --request N --reply M --seconds S [--warmup W] [--dump FILE]
//     One connection, one round trip at a time, for S seconds after W untimed warm-up round trips.
//     Each round trip is timed from the write of the request to the arrival of the reply's last
//     byte, and every reply is checked byte by byte. Prints the line that h2client prints:
//     calls= failures= mean_us= p50_us= p90_us= p99_us= p999_us= min_us= max_us=
//     and exits 1 when a round trip failed. --dump writes every timed round trip in nanoseconds,
//     one a line.
//
// Both ends use blocking sockets with TCP_NODELAY: a single write each way and a read that wakes
// on arrival, the least that any server and client over loopback can do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "latency.h"

namespace {

using bench::write_all;

using Clock = std::chrono::steady_clock;

// The bytes each side sends: a pattern rather than zeros, so that a reply cut short or shifted
// does not pass the check.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed);
  return v;
}

constexpr uint8_t kRequestSeed = 7;
constexpr uint8_t kReplySeed = 61;

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void serve_connection(int fd, size_t request, size_t reply) {
  const std::vector<uint8_t> want = pattern(request, kRequestSeed);
  const std::vector<uint8_t> out = pattern(reply, kReplySeed);
  std::vector<uint8_t> in(request);
  while (read_all(fd, in.data(), in.size()) && in == want && write_all(fd, out.data(), out.size())) {
  }
  ::close(fd);
}

int serve(int port, size_t request, size_t reply) {
  int lfd = bench::listen_loopback("tcpfloor", port, 128);
  if (lfd < 0) return 1;
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "tcpfloor: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    no_delay(fd);
    std::thread(serve_connection, fd, request, reply).detach();
  }
}

int client(int port, size_t request, size_t reply, double seconds, size_t warmup, const char* dump) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect to port %d failed: %s\n", port, std::strerror(errno));
    return 2;
  }
  no_delay(fd);
  const std::vector<uint8_t> out = pattern(request, kRequestSeed);
  const std::vector<uint8_t> want = pattern(reply, kReplySeed);
  std::vector<uint8_t> in(reply);
  std::vector<int64_t> lat;
  lat.reserve(1 << 20);
  size_t failures = 0;
  const char* reason = nullptr;
  Clock::time_point deadline{};
  for (size_t n = 0;; ++n) {
    if (n == warmup) {
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    if (n > warmup && Clock::now() >= deadline) break;
    auto sent = Clock::now();
    if (!write_all(fd, out.data(), out.size())) {
      reason = "write failed";
    } else if (!read_all(fd, in.data(), in.size())) {
      reason = "connection closed before the whole reply arrived";
    } else if (in != want) {
      reason = "reply bytes differ from the expected ones";
    }
    auto now = Clock::now();
    if (reason != nullptr) {
      ++failures;
      break;
    }
    if (n >= warmup) lat.push_back((now - sent).count());
  }
  ::close(fd);

  bench::print_latency_summary(lat, failures);
  std::printf("\n");
  if (reason != nullptr) std::fprintf(stderr, "failure: %s: %s\n", reason, std::strerror(errno));
  if (dump != nullptr && !bench::dump_latencies(dump, lat)) return 2;
  return failures == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tcpfloor serve --port P --request N --reply M\n"
               "       tcpfloor client --port P --request N --reply M --seconds S [--warmup W] [--dump FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  int port = 0;
  size_t request = 0, reply = 0, warmup = 0;
  double seconds = 0;
  const char* dump = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] { return bench::next_arg(i, argc, argv); };
    if (a == "--port") port = std::atoi(next());
    else if (a == "--request") request = std::strtoul(next(), nullptr, 10);
    else if (a == "--reply") reply = std::strtoul(next(), nullptr, 10);
    else if (a == "--seconds") seconds = std::strtod(next(), nullptr);
    else if (a == "--warmup") warmup = std::strtoul(next(), nullptr, 10);
    else if (a == "--dump") dump = next();
    else return usage();
  }
  if (port <= 0 || request == 0 || reply == 0) return usage();
  if (mode == "serve") return serve(port, request, reply);
  if (mode == "client" && seconds > 0) return client(port, request, reply, seconds, warmup, dump);
  return usage();
}
