// The socket shell around a call, against sockets of this test: a port nobody listens on, a
// listener that never answers, one that resets, and one that plays a whole call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client/call/call.h"
#include "client/io/connection.h"
#include "tests/http2/support/client_frames.h"

namespace inventory_call {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a port the kernel picks.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Address address() const { return *parse_address("127.0.0.1:" + std::to_string(port)); }
};

CallResult call_with(const Address& address, std::chrono::milliseconds deadline) {
  ClientCall call(CallRequest{address.authority, "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity", "", deadline});
  return run_call(address, call, Clock::now() + deadline);
}

TEST(Connection, RefusedWhenNothingListens) {
  Listener l;
  const Address a = l.address();
  l.close();
  const CallResult r = call_with(a, 2s);
  EXPECT_EQ(r.outcome, Outcome::kConnectFailed);
  EXPECT_EQ(r.what, "connection refused");
}

TEST(Connection, DeadlineEndsACallThatGetsNoAnswer) {
  Listener l;  // the kernel completes the handshake; nobody reads
  const auto start = Clock::now();
  const CallResult r = call_with(l.address(), 300ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_EQ(r.what, "timed out: the 300ms deadline passed before the server's SETTINGS");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(Connection, ResetByThePeer) {
  Listener l;
  std::thread peer([&] {
    const int c = ::accept(l.fd, nullptr, nullptr);
    char buf[256];
    (void)::read(c, buf, sizeof buf);
    const linger abort{1, 0};  // close with RST
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(c);
  });
  const CallResult r = call_with(l.address(), 5s);
  peer.join();
  EXPECT_EQ(r.outcome, Outcome::kClosed);
  EXPECT_EQ(r.what, "connection reset, before the server's SETTINGS");
}

TEST(Connection, AWholeCallOverTheSocket) {
  Listener l;
  std::string received;
  std::thread peer([&] {
    const int c = ::accept(l.fd, nullptr, nullptr);
    srvtest::ClientFrames f;
    f.settings().settings_ack().ping({1, 2, 3, 4, 5, 6, 7, 8});
    f.headers(1, {{":status", "200"}, {"content-type", "application/grpc"}});
    f.data(1, std::string("\0\0\0\0\0", 5)).headers(1, {{"grpc-status", "0"}}, true);
    const std::string bytes = f.take();
    EXPECT_EQ(::write(c, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Read until the client closes: its request, then its acknowledgements.
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
    ::close(c);
  });
  const CallResult r = call_with(l.address(), 5s);
  peer.join();
  EXPECT_TRUE(r.ok()) << r.what;
  EXPECT_TRUE(received.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  // Before it closed, the client acknowledged the PING and said goodbye (GOAWAY NO_ERROR,
  // last stream 0): the 9-byte frame headers and their payloads, back to back.
  EXPECT_TRUE(received.ends_with(std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08"
                                             "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                             34)));
}

}  // namespace
}  // namespace inventory_call
