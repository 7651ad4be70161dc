#pragma once
// The RPC server: the service registry, the listener and the accept loop.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/call/registry.h"
#include "server/call/service.h"
#include "server/wire/status.h"

namespace rpc {

namespace io {
class LoopGroup;
}
class UnaryCallFactory;

// What the accept loop does after accept failed with errno `err`.
enum class AcceptFailure : uint8_t {
  kSkip,              // one pending connection failed: accept the next one at once
  kBackOff,           // a passing condition: wait (5 ms, doubling up to 1 s), then accept again
  kOutOfDescriptors,  // as kBackOff, and close the oldest connection still in its set-up
  kPermanent,         // serving ends
};
AcceptFailure classify_accept_error(int err);

// A listening TCP socket.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_.exchange(-1)) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  // Listens on `address` ("host:port"; an empty host means every local address). Where the
  // system allows it, one IPv6 socket takes IPv4 connections too. The error text reads like
  // "listen tcp :50051: bind: address already in use".
  static Error listen_tcp(const std::string& address, Listener& out);

  int fd() const { return fd_.load(std::memory_order_acquire); }
  // The port actually bound (for ":0").
  int port() const;
  // Makes a blocked accept fail, so that serve returns (tests).
  void shutdown();
  void close();

 private:
  // Atomic: shutdown() may come from another thread than the accept loop that closes it.
  std::atomic<int> fd_{-1};
};

class RpcServer final : public ServiceRegistrar {
 public:
  RpcServer();
  ~RpcServer() override;

  // Registration: every failed check is a FATAL line and exit status 1.
  void register_service(const ServiceDesc& desc, std::shared_ptr<ServiceImpl> impl) override;

  // Accepts connections on `lis` until accepting fails for good; then closes the listener and
  // returns that error. Connections are served on one event loop per available core. Before it
  // starts, the soft descriptor limit is raised to the hard one, and the allocator's arenas are
  // capped (see serve in server.cpp).
  Error serve(Listener& lis);

  // accept4(2) by default; tests put a function in its place to provoke accept failures.
  using AcceptFunc = std::function<int(int fd, sockaddr* addr, socklen_t* len, int flags)>;
  void set_accept_for_test(AcceptFunc f) { accept_ = std::move(f); }

  const ServiceRegistry& registry() const { return *registry_; }

 private:
  std::mutex mu_;  // guards the registry while it is written, the serving flag, the listener record
  bool serving_ = false;
  Listener* listener_ = nullptr;
  // Once serving has started, connections on the loops use the registry until the process ends,
  // whatever happens to this object: the destructor hands both over to process lifetime.
  std::unique_ptr<ServiceRegistry> registry_ = std::make_unique<ServiceRegistry>();
  std::unique_ptr<io::LoopGroup> loops_;
  // The streams of each loop's connections, by loop index: unary calls that queue their
  // handlers on that loop. They live as long as the loops.
  std::vector<std::unique_ptr<UnaryCallFactory>> calls_;
  AcceptFunc accept_;
};

}  // namespace rpc
