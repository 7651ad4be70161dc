// What the benchmark's tools (h2client, tcpfloor, h2floor) share: the loopback listener, the
// blocking socket write, the summary line of timed round trips that bench.py parses, the --dump
// file of raw round trips and the reading of "--name value" arguments. Header-only, so that
// bench/run.sh still builds each tool from its one source file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {

// A socket listening on 127.0.0.1:port (`flags` go to socket(), e.g. SOCK_NONBLOCK); -1 when it
// cannot listen, with the reason on stderr under the tool's `name`.
inline int listen_loopback(const char* name, int port, int backlog, int flags = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    std::fprintf(stderr, "%s: cannot listen on port %d: %s\n", name, port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline double percentile_us(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(idx, sorted.size() - 1)]) / 1000.0;
}

// Sorts the round trips (nanoseconds) and prints
//   calls= failures= mean_us= p50_us= p90_us= p99_us= p999_us= min_us= max_us=
// without the end of line, so that a tool can append figures of its own to the same line.
inline void print_latency_summary(std::vector<int64_t>& lat, size_t failures) {
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (int64_t v : lat) sum += static_cast<double>(v);
  double mean = lat.empty() ? 0 : sum / static_cast<double>(lat.size()) / 1000.0;
  std::printf("calls=%zu failures=%zu mean_us=%.2f p50_us=%.2f p90_us=%.2f p99_us=%.2f p999_us=%.2f "
              "min_us=%.2f max_us=%.2f",
              lat.size(), failures, mean, percentile_us(lat, 0.5), percentile_us(lat, 0.9),
              percentile_us(lat, 0.99), percentile_us(lat, 0.999), lat.empty() ? 0.0 : lat.front() / 1000.0,
              lat.empty() ? 0.0 : lat.back() / 1000.0);
}

// Writes every round trip in nanoseconds, one a line, so that runs can be pooled; false (with the
// reason on stderr) when the file cannot be written.
inline bool dump_latencies(const char* path, const std::vector<int64_t>& lat) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s: %s\n", path, std::strerror(errno));
    return false;
  }
  for (int64_t v : lat) std::fprintf(f, "%lld\n", static_cast<long long>(v));
  std::fclose(f);
  return true;
}

// The value after argv[i] (advancing i), or "0" when the option is the last argument, which the
// tools' checks then turn down as a missing value.
inline const char* next_arg(int& i, int argc, char** argv) { return i + 1 < argc ? argv[++i] : "0"; }

}  // namespace bench
