// Registers services the way a program should not, so a test can watch the process end.
//   registration_tool duplicate | after_serve | wrong_interface | once
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "app/server.h"
#include "protos/inventory.pb.h"
#include "server/server.h"

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

// An implementation object that is not an InventoryServer.
class NotInventory final : public rpc::ServiceImpl {};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string_view what = argv[1];
  rpc::RpcServer server;
  if (what == "once") {
    inv::RegisterInventoryServer(server, std::make_shared<app::Server>());
    std::puts("registered");
    return 0;
  }
  if (what == "duplicate") {
    inv::RegisterInventoryServer(server, std::make_shared<app::Server>());
    inv::RegisterInventoryServer(server, std::make_shared<app::Server>());
    return 0;
  }
  if (what == "wrong_interface") {
    server.register_service(inv::Inventory_serviceDesc, std::make_shared<NotInventory>());
    return 0;
  }
  if (what == "after_serve") {
    rpc::Listener lis;
    if (rpc::Listener::listen_tcp("127.0.0.1:0", lis)) return 3;
    std::thread([&] { (void)server.serve(lis); }).detach();
    // Serving has started once a client can connect; a short wait is enough for the flag.
    for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inv::RegisterInventoryServer(server, std::make_shared<app::Server>());
    return 0;
  }
  return 2;
}
