// The server the fault and soak tests run against: the real RpcServer with the Inventory service,
// on 127.0.0.1 and a port of the system's choosing, so that tests can run side by side. It prints
// "port N" on its first line of standard output, then serves until accepting fails for good.
//
// Besides Inventory it serves one test method, /robust.fault.v1.Bulk/Fill: its request is a
// GetEntityRequest whose entity id is a decimal byte count, and its reply a GetEntityReply with one
// fact of that many bytes, so tests can ask for large responses.
//
// Signal dispositions are left as inherited: a test starts it with SIGPIPE at its default action,
// as the real binary runs, so that a write to a vanished client would end the process if the
// server ever let the signal through.
//
// --refuse-connection=N: the Nth connection accepted is refused the way a firewall rule or a
// security module refuses one: closed at once, and accept reports EPERM.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/server.h"
#include "protos/inventory.pb.h"
#include "server/server.h"

namespace {

namespace inventory = trelvik::quendaris::inventory::v1alpha1;

// Largest reply Fill makes: enough for any test, small enough that a typo cannot exhaust memory.
constexpr size_t kMaxFillBytes = 64u << 20;

class BulkService final : public rpc::ServiceImpl {};

rpc::HandlerResult fill(rpc::ServiceImpl*, rpc::CallContext&, const rpc::DecodeFunc& dec,
                        const rpc::UnaryServerInterceptor*) {
  inventory::GetEntityRequest req;
  if (rpc::Error e = dec(&req)) return {nullptr, e};
  size_t n = 0;
  if (req.Entity) {
    const std::string& id = req.Entity->Id;
    std::from_chars(id.data(), id.data() + id.size(), n);
  }
  if (n > kMaxFillBytes) n = kMaxFillBytes;
  auto reply = std::make_unique<inventory::GetEntityReply>();
  reply->Facts.emplace_back();
  reply->Facts.back().Name = "fill";
  reply->Facts.back().Value.assign(n, 'f');
  return {std::move(reply), rpc::Error()};
}

const rpc::ServiceDesc& bulk_desc() {
  static const rpc::ServiceDesc desc = {
      "robust.fault.v1.Bulk",
      "BulkServer",
      [](const rpc::ServiceImpl* impl) { return dynamic_cast<const BulkService*>(impl) != nullptr; },
      {{"Fill", &fill}},
      {},
      "tests/fault/bulk.proto",
  };
  return desc;
}

}  // namespace

// Parses the tool's arguments; false (with a line on stderr) for one it does not know.
bool parse_args(int argc, char** argv, int& refuse) {
  constexpr std::string_view kRefuse = "--refuse-connection=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(kRefuse) &&
        std::from_chars(a.data() + kRefuse.size(), a.data() + a.size(), refuse).ec == std::errc()) {
      continue;
    }
    std::fprintf(stderr, "fault_server_tool: unknown argument %s\n", argv[i]);
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  int refuse = 0;
  if (!parse_args(argc, argv, refuse)) return 2;
  rpc::Listener lis;
  if (rpc::Error err = rpc::Listener::listen_tcp("127.0.0.1:0", lis)) {
    std::fprintf(stderr, "failed to listen: %s\n", err.text().c_str());
    return 1;
  }
  rpc::RpcServer server;
  inventory::RegisterInventoryServer(server, std::make_shared<app::Server>());
  server.register_service(bulk_desc(), std::make_shared<BulkService>());
  if (refuse > 0) {
    server.set_accept_for_test([refuse, accepted = 0](int fd, sockaddr* addr, socklen_t* len, int flags) mutable {
      int conn = ::accept4(fd, addr, len, flags);
      if (conn >= 0 && ++accepted == refuse) {
        ::close(conn);
        errno = EPERM;
        return -1;
      }
      return conn;
    });
  }
  std::printf("port %d\n", lis.port());
  std::fflush(stdout);
  (void)server.serve(lis);
  return 0;
}
