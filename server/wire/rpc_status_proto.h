#pragma once
// google.rpc.Status in its protobuf binary form, as "grpc-status-details-bin" carries it:
//   message Status { int32 code = 1; string message = 2; repeated google.protobuf.Any details = 3; }
//   message Any    { string type_url = 1; bytes value = 2; }
#include <string>
#include <string_view>

#include "lib/proto/error.h"
#include "server/wire/status.h"

namespace rpc {

// Nesting of unknown groups skipped while decoding; deeper input is refused rather than
// tracked without bound.
inline constexpr int kMaxSkippedGroupDepth = 100;

// Appends the encoding of `status` to `out`. Fields at their default are left out (proto3);
// `code` goes out as an int32. Fails, leaving `out` as it was, when `message` or a `type_url`
// is not valid UTF-8 (proto3 string fields must be).
proto::Error encode_rpc_status(const Status& status, std::string& out);

// Decodes `bytes` into `out` (reset first). Unknown fields, and known ones with another wire
// type, are skipped; the last value of a repeated singular field wins. Fails on truncated or
// overlong varints, lengths past the end, field number 0, unmatched group markers, wire types
// 6 and 7, and invalid UTF-8 in `message` or a `type_url`.
proto::Error decode_rpc_status(std::string_view bytes, Status& out);

// A readable one-line form for log lines: code:13 message:"..." details:{type_url:"..." value:"..."}.
std::string rpc_status_text(const Status& status);

}  // namespace rpc
