#pragma once
// The Inventory service. This version keeps no inventory: every call gets an empty reply.
#include <memory>
#include <utility>

#include "protos/inventory.pb.h"

namespace app {

namespace inventory = trelvik::quendaris::inventory::v1alpha1;

// Stateless: one instance serves every call, concurrently.
class Server final : public inventory::InventoryServer {
 public:
  std::pair<std::unique_ptr<inventory::GetEntityReply>, rpc::Error> GetEntity(rpc::CallContext& ctx,
                                                                             const inventory::GetEntityRequest* in) override;
};

}  // namespace app
