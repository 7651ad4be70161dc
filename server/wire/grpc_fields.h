#pragma once
// What the request rules and the response blocks both know of gRPC's fields.
#include <string_view>

namespace rpc {

// The content type of a gRPC request or response; a subtype may follow it after "+".
inline constexpr std::string_view kGrpcContentType = "application/grpc";

// Whether a field carries binary data: base64 on the wire, raw bytes in Metadata.
inline bool is_binary_name(std::string_view name) { return name.ends_with("-bin"); }

}  // namespace rpc
