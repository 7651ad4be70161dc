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
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>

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

int main() {
  rpc::Listener lis;
  if (rpc::Error err = rpc::Listener::listen_tcp("127.0.0.1:0", lis)) {
    std::fprintf(stderr, "failed to listen: %s\n", err.text().c_str());
    return 1;
  }
  rpc::RpcServer server;
  inventory::RegisterInventoryServer(server, std::make_shared<app::Server>());
  server.register_service(bulk_desc(), std::make_shared<BulkService>());
  std::printf("port %d\n", lis.port());
  std::fflush(stdout);
  (void)server.serve(lis);
  return 0;
}
