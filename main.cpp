// The Inventory server: gRPC over cleartext HTTP/2 on TCP port 50051, every local address.
#include <cstdlib>
#include <memory>

#include "app/server.h"
#include "lib/log/log.h"
#include "protos/inventory.pb.h"
#include "server/server.h"

int main() {
  rpc::Listener lis;
  if (rpc::Error err = rpc::Listener::listen_tcp(":50051", lis)) {
    logging::standard_line("failed to listen: " + err.text());
    return 1;
  }
  rpc::RpcServer grpcServer;
  trelvik::quendaris::inventory::v1alpha1::RegisterInventoryServer(grpcServer, std::make_shared<app::Server>());
  // Serving ends only when accepting fails for good; that error is not reported.
  (void)grpcServer.serve(lis);
  return 0;
}
