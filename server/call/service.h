#pragma once
// How a service binding describes itself to the RPC server, and what a method handler is.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/proto/message.h"
#include "server/transport/context.h"
#include "server/wire/status.h"

namespace rpc {

// Base of every service implementation object, so the server can check at registration that
// an implementation provides the interface its service description names.
class ServiceImpl {
 public:
  virtual ~ServiceImpl() = default;
};

// What a unary handler returns. A null `reply` with no error stands for an absent reply
// message: the codec refuses to encode it.
struct HandlerResult {
  std::unique_ptr<proto::Message> reply;
  Error error;
};

// Fills the given message from the request payload; returns an error carrying INTERNAL on failure.
using DecodeFunc = std::function<Error(proto::Message*)>;

struct UnaryServerInfo {
  ServiceImpl* server;
  std::string_view full_method;
};
using UnaryHandler = std::function<HandlerResult(CallContext&, proto::Message*)>;
using UnaryServerInterceptor =
    std::function<HandlerResult(CallContext&, proto::Message*, const UnaryServerInfo&, const UnaryHandler&)>;

using MethodHandler = HandlerResult (*)(ServiceImpl* srv, CallContext& ctx, const DecodeFunc& dec,
                                        const UnaryServerInterceptor* interceptor);

struct MethodDesc {
  std::string_view method_name;
  MethodHandler handler;
};

struct StreamDesc {
  std::string_view stream_name;
  bool server_streams = false;
  bool client_streams = false;
};

struct ServiceDesc {
  std::string_view service_name;
  // The interface an implementation must provide, by name (for the registration check's line).
  std::string_view handler_type;
  // Whether `impl` provides that interface.
  bool (*implements)(const ServiceImpl* impl);
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  std::string_view metadata;
};

// What RegisterXxxServer functions register with.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void register_service(const ServiceDesc& desc, std::shared_ptr<ServiceImpl> impl) = 0;
};

}  // namespace rpc
