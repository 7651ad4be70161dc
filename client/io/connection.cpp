#include "client/io/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace inventory_call {
namespace {

// One read's worth: the server's frames are at most 16 KiB, so this takes several at once.
constexpr size_t kReadSize = 64 * 1024;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until `deadline`, rounded up so that poll never wakes just before it; 0 once
// it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

std::string system_text(int err) { return std::strerror(err); }

// Waits for `events` on fd until the deadline. Returns the revents, 0 when the deadline passed,
// -1 (errno set) on a poll failure other than an interruption.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return p.revents;
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

CallResult run_call(const Address& address, ClientCall& call, Clock::time_point deadline) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  Socket sock(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return failure(Outcome::kLocalError, "socket: " + system_text(errno));
  const int one = 1;
  // The request goes out in one write; Nagle's algorithm would only hold back the acknowledgements.
  ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      return failure(Outcome::kConnectFailed, err == ECONNREFUSED ? "connection refused" : "connect: " + system_text(err));
    }
    const int ready = wait_for(sock.fd(), POLLOUT, deadline);
    if (ready == 0) {
      call.on_deadline(true);
      return call.result();
    }
    if (ready < 0) return failure(Outcome::kLocalError, "poll: " + system_text(errno));
    int err = 0;
    socklen_t err_length = sizeof(err);
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &err_length) != 0) err = errno;
    if (err != 0) {
      return failure(Outcome::kConnectFailed, err == ECONNREFUSED ? "connection refused" : "connect: " + system_text(err));
    }
  }

  std::string pending = call.start();
  size_t sent = 0;
  std::string buffer(kReadSize, '\0');
  while (!call.done()) {
    const short events = static_cast<short>(POLLIN | (sent < pending.size() ? POLLOUT : 0));
    const int ready = wait_for(sock.fd(), events, deadline);
    if (ready == 0) {
      call.on_deadline();
      break;
    }
    if (ready < 0) return failure(Outcome::kLocalError, "poll: " + system_text(errno));
    if ((ready & POLLOUT) != 0 && sent < pending.size()) {
      const ssize_t n = ::send(sock.fd(), pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        if (sent == pending.size()) {
          pending.clear();
          sent = 0;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Whatever the server sent before it went is still worth reading: it may say why.
        const int err = errno;
        if (err != EPIPE && err != ECONNRESET) return failure(Outcome::kLocalError, "send: " + system_text(err));
      }
    }
    if ((ready & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      pending += call.on_bytes({reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n)});
    } else if (n == 0) {
      call.on_closed(false);
    } else if (errno == ECONNRESET) {
      call.on_closed(true);
    } else if (errno != EAGAIN && errno != EINTR) {
      call.on_closed(true, system_text(errno));
    }
  }
  if (call.done() && call.result().outcome != Outcome::kTimedOut) {
    // What is still due (acknowledgements) and the goodbye, if the socket takes them at once.
    pending.erase(0, sent);
    pending += call.closing_bytes();
    (void)::send(sock.fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return call.result();
}

}  // namespace inventory_call
