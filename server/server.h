#pragma once
// The RPC server: the service registry, the listener and the accept loop.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "server/registry.h"
#include "server/service.h"
#include "server/status.h"

namespace rpc {

namespace io {
class LoopGroup;
}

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
  // returns that error. Connections are served on one event loop per available core.
  Error serve(Listener& lis);

  const ServiceRegistry& registry() const { return *registry_; }

 private:
  std::mutex mu_;  // guards the registry while it is written, the serving flag, the listener record
  bool serving_ = false;
  Listener* listener_ = nullptr;
  // Once serving has started, connections on the loops use the registry until the process ends,
  // whatever happens to this object: the destructor hands both over to process lifetime.
  std::unique_ptr<ServiceRegistry> registry_ = std::make_unique<ServiceRegistry>();
  std::unique_ptr<io::LoopGroup> loops_;
};

}  // namespace rpc
