#include "server/server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lib/log/log.h"
#include "server/io/errno_text.h"
#include "lib/text/quote.h"
#include "server/call/call.h"
#include "server/transport/clock.h"
#include "server/io/log_diagnostics.h"
#include "server/io/loop.h"
#include "server/io/process_memory.h"
#include "server/io/setup_registry.h"
#include "server/io/socket_connection.h"

namespace rpc {
namespace {

// Accept back-off on a temporary failure (out of descriptors, say): 5 ms, doubling, at most 1 s.
constexpr auto kAcceptBackoffStart = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
// The listen queue: the system's maximum, 128 when it cannot be read, never above 65535.
constexpr int kDefaultBacklog = 128;
constexpr int kMaxBacklog = 65535;

int listen_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (!(in >> n) || n <= 0) return kDefaultBacklog;
  return n > kMaxBacklog ? kMaxBacklog : static_cast<int>(n);
}

// "1.2.3.4:5" or "[::1]:5"; IPv4 clients of an IPv6 socket show as IPv4.
std::string address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a.sin6_addr) + 12, host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "unknown";
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : t.name();
  std::free(demangled);
  return out;
}

// Whether a connection waits in the listen queue (the listener is readable).
bool connection_waiting(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Descriptors are what a server runs out of first, and the soft limit (often 1024) is only a
// default: take all that the hard limit allows.
void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

AcceptFailure classify_accept_error(int err) {
  switch (err) {
    // Errors of one pending connection that Linux reports through accept (accept(2), "Error
    // handling"): like a connection aborted before it was accepted, they end that connection only.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    // A firewall rule that refuses one connection (accept(2): "Firewall rules forbid
    // connection") concerns that connection alone, as an aborted one does.
    case EPERM:
      return AcceptFailure::kSkip;
    // Shortages pass: a full descriptor table, in the process or in the whole system, frees up as
    // connections close. ENFILE is treated like EMFILE, not as the end of serving: a short
    // system-wide shortage, which many clients can cause, would otherwise end the server with
    // status 0 and nothing written, and a supervisor would not restart it.
    case EMFILE:
    case ENFILE:
      return AcceptFailure::kOutOfDescriptors;
    // Kernel memory for a new socket (its buffers, the socket itself) runs short in the same
    // way and for the same reasons, and comes back the same way: the same back-off, not the end.
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return AcceptFailure::kBackOff;
    default:
      return AcceptFailure::kPermanent;
  }
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_.store(o.fd_.exchange(-1));
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Listener::shutdown() {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

Error Listener::listen_tcp(const std::string& address, Listener& out) {
  auto fail = [&](const char* op, int err) { return Error::plain("listen tcp " + address + ": " + op + ": " + io::errno_text(err)); };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error::plain("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(address.c_str() + colon + 1);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int fd = -1;
  in6_addr a6{};
  in_addr a4{};
  if (host.empty() || host == "::") {
    // One IPv6 socket for both families where the system allows it, else IPv4 only.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 && host.empty()) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
      s6.sin6_family = AF_INET6;
      s6.sin6_addr = in6addr_any;
      s6.sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof s6;
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
      s4.sin_family = AF_INET;
      s4.sin_addr.s_addr = htonl(INADDR_ANY);
      s4.sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof s4;
    }
  } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
    s4.sin_family = AF_INET;
    s4.sin_addr = a4;
    s4.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof s4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = a6;
    s6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof s6;
  } else {
    return Error::plain("listen tcp " + address + ": unsupported host");
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, listen_backlog()) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  out = Listener(fd);
  return Error();
}

RpcServer::RpcServer() = default;

RpcServer::~RpcServer() {
  // The loops' threads are detached and may be serving connections (or finishing a stalled
  // handler) that use the registry: neither may go away before the process does. Kept reachable
  // from here, so they are not reported as leaks either.
  if (!loops_) return;
  struct Kept {
    std::vector<std::unique_ptr<ServiceRegistry>> registries;
    std::vector<std::unique_ptr<io::LoopGroup>> loops;
    std::vector<std::vector<std::unique_ptr<UnaryCallFactory>>> calls;
  };
  static Kept* kept = new Kept();
  static std::mutex kept_mu;
  std::lock_guard<std::mutex> lock(kept_mu);
  kept->registries.push_back(std::move(registry_));
  kept->loops.push_back(std::move(loops_));
  kept->calls.push_back(std::move(calls_));
}

void RpcServer::register_service(const ServiceDesc& desc, std::shared_ptr<ServiceImpl> impl) {
  if (impl == nullptr || desc.implements == nullptr || !desc.implements(impl.get())) {
    std::string impl_type = "nullptr";
    if (impl) {
      const ServiceImpl& object = *impl;
      impl_type = type_name(typeid(object));
    }
    logging::fatal("server: RegisterService: the implementation of type " + impl_type + " does not provide " +
                   std::string(desc.handler_type));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (serving_) {
    logging::fatal("server: RegisterService after serving started, for " + text::quote(desc.service_name));
  }
  if (registry_->find(desc.service_name) != nullptr) {
    logging::fatal("server: RegisterService found a second registration of " + text::quote(desc.service_name));
  }
  ServiceEntry entry;
  entry.impl = std::move(impl);
  for (const MethodDesc& m : desc.methods) entry.methods.emplace(std::string(m.method_name), m);
  for (const StreamDesc& s : desc.streams) entry.streams.emplace(std::string(s.stream_name), s);
  entry.metadata = desc.metadata;
  registry_->services.emplace(std::string(desc.service_name), std::move(entry));
}

Error RpcServer::serve(Listener& lis) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    serving_ = true;
    listener_ = &lis;
    if (!loops_) {
      raise_descriptor_limit();
      loops_ = io::install_process_memory(io::LoopGroup::default_count());
      for (size_t i = 0; i < loops_->size(); ++i) calls_.push_back(std::make_unique<UnaryCallFactory>(*registry_, loops_->at(i), io::LogDiagnostics::instance()));
    }
  }
  io::SetupRegistry& setups = io::SetupRegistry::instance();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept_ ? accept_(lis.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC)
                     : ::accept4(lis.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      AcceptFailure kind = classify_accept_error(err);
      if (kind == AcceptFailure::kSkip) continue;
      if (kind == AcceptFailure::kPermanent) {
        lis.close();
        return Error::plain("accept tcp: " + io::errno_text(err));
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(kAcceptBackoffStart) : backoff * 2;
      if (backoff > kAcceptBackoffMax) backoff = kAcceptBackoffMax;
      // Out of descriptors with a connection waiting to be accepted: free one held by a client
      // that has not finished its set-up, and try again as soon as it is closed. With nobody
      // waiting (accept fails for the descriptor before it looks at the queue), no client loses
      // its connection for a descriptor that would serve no one.
      if (kind == AcceptFailure::kOutOfDescriptors && connection_waiting(lis.fd()) &&
          setups.close_oldest(SteadyClock::instance().now())) {
        setups.wait_for_closes(backoff);
      } else {
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    io::Loop& loop = loops_->next();
    StreamFactory& calls = *calls_[static_cast<size_t>(loop.index())];
    io::SetupRegistry::Ticket ticket = setups.add(loop, SteadyClock::instance().now());
    try {
      loop.post([&loop, &calls, &setups, fd, ticket, p = address_text(peer), l = address_text(local)]() mutable {
        try {
          io::SocketConnection::start(loop, calls, fd, std::move(p), std::move(l), ticket);
        } catch (const std::bad_alloc&) {
          setups.remove(ticket);
          ::close(fd);  // no memory for this connection: it alone is dropped
        }
      });
    } catch (const std::bad_alloc&) {
      setups.remove(ticket);
      ::close(fd);
    }
  }
}

}  // namespace rpc
