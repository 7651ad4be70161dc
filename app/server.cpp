/*
 * Answers GetEntity without looking at the request or the context, pairing a newly allocated
 * default reply with a default-constructed error.
 */
#include "app/server.h"

namespace app {

std::pair<std::unique_ptr<inventory::GetEntityReply>, rpc::Error> Server::GetEntity(rpc::CallContext& /*ctx*/,
                                                                                   const inventory::GetEntityRequest* /*in*/) {
  return {std::make_unique<inventory::GetEntityReply>(), rpc::Error()};
}

}  // namespace app
