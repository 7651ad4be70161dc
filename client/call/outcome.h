#pragma once
// How one call of inventory-call ended: the class of the outcome, which sets the exit status, and
// the one line that says what was seen.
#include <cstdint>
#include <string>
#include <utility>

namespace inventory_call {

// Each class has an exit status of its own, so that a script or a probe can tell them apart
// without reading the line. The numbers are part of the program's interface: never renumber.
enum class Outcome : uint8_t {
  kOk = 0,             // HTTP 200, grpc-status 0 and a well-formed reply message
  kLocalError = 1,     // the program could not do its part (no socket, no memory)
  kUsage = 2,          // the arguments do not make a call
  kConnectFailed = 3,  // refused, unreachable, or any other failed connect
  kTimedOut = 4,       // the deadline passed before the call ended
  kHttpStatus = 5,     // the response's :status was not 200
  kGrpcStatus = 6,     // the call ended with a grpc-status other than 0
  kBadReply = 7,       // the response broke gRPC's rules: content-type, message prefix, length, decoding, trailers
  kClosed = 8,         // the connection was closed or reset before the call ended
  kGoaway = 9,         // the server sent GOAWAY, and the call did not complete under it
  kRstStream = 10,     // the server reset the call's stream
  kProtocolError = 11, // the server broke HTTP/2's rules: a malformed frame, a header block that does not decode
};

inline int exit_status(Outcome o) { return static_cast<int>(o); }

struct CallResult {
  Outcome outcome = Outcome::kOk;
  // For a failure, the line for standard error (no newline): what was seen, never empty.
  std::string what;
  // Filled when the call ended with a grpc-status (any code).
  bool has_status = false;
  uint32_t grpc_status = 0;
  std::string grpc_message;  // percent-decoded
  // Filled for a call that succeeded: the reply's size and its text form.
  size_t reply_bytes = 0;
  std::string reply_text;

  bool ok() const { return outcome == Outcome::kOk; }
};

inline CallResult failure(Outcome o, std::string what) {
  CallResult r;
  r.outcome = o;
  r.what = std::move(what);
  return r;
}

}  // namespace inventory_call
