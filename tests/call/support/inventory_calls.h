#pragma once
// Real unary calls served in process through the transport harness: an Inventory service whose
// GetEntity each test scripts, registered as the server registers it, the request messages a
// client sends, and what the client saw of one call, read back from the harness's frames.
//
//   srvtest::Service service;
//   rpc::UnaryCallFactory calls(service.registry(), runner, call_log);
//   h.factory = &calls;
//   ... h.client.headers(1, grpc_request()); h.client.data(1, message(0, 0), true); h.send(); ...
//   EXPECT_EQ(seen(h, 1).status, "0");
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protos/inventory.pb.h"
#include "server/call/registry.h"
#include "server/call/service.h"
#include "tests/transport/support/transport_harness.h"

namespace srvtest {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

using Reply = std::pair<std::unique_ptr<inv::GetEntityReply>, rpc::Error>;

// An Inventory implementation whose GetEntity does what the test says (by default: the empty
// reply), and counts its calls.
class ScriptedInventory final : public inv::InventoryServer {
 public:
  Reply GetEntity(rpc::CallContext& ctx, const inv::GetEntityRequest*) override {
    calls.fetch_add(1);
    if (script) return script(ctx);
    return {std::make_unique<inv::GetEntityReply>(), rpc::Error()};
  }

  std::function<Reply(rpc::CallContext&)> script;
  std::atomic<int> calls{0};
};

// The Inventory service registered the way the server registers it, into a registry of its own.
class Service final : public rpc::ServiceRegistrar {
 public:
  Service() { inv::RegisterInventoryServer(*this, impl); }
  void register_service(const rpc::ServiceDesc& desc, std::shared_ptr<rpc::ServiceImpl> impl) override;
  const rpc::ServiceRegistry& registry() const { return registry_; }

  std::shared_ptr<ScriptedInventory> impl = std::make_shared<ScriptedInventory>();

 private:
  rpc::ServiceRegistry registry_;
};

// A message as a client frames it: the flag byte, the 4-byte length, then `payload`.
std::string message(uint8_t flag, uint32_t length, std::string_view payload = {});

// What the client saw of one call.
struct Seen {
  std::vector<std::string> frames;  // summaries of the stream's frames, in order
  std::vector<std::string> data;    // DATA payloads
  std::optional<std::string> status;   // grpc-status of the trailers
  std::optional<std::string> message;  // grpc-message, percent-decoded
  bool trailers_only = false;
};

Seen seen(const TransportHarness& h, uint32_t id);

}  // namespace srvtest
