#pragma once
// Call outcomes: gRPC status codes, the Status record, and the error value that carries one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code's text name: "OK", "Canceled", "ResourceExhausted", ...; "Code(17)" outside 0..16.
inline std::string code_name(uint32_t code) {
  static const char* const kNames[] = {
      "OK",         "Canceled",         "Unknown",           "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",    "Internal",          "Unavailable",        "DataLoss",         "Unauthenticated",
  };
  if (code < sizeof(kNames) / sizeof(kNames[0])) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

// google.protobuf.Any, as carried in google.rpc.Status details.
struct Any {
  std::string type_url;
  std::string value;
};

struct Status {
  uint32_t code = 0;
  std::string message;
  std::vector<Any> details;

  Status() = default;
  Status(Code c, std::string msg) : code(static_cast<uint32_t>(c)), message(std::move(msg)) {}
  Status(uint32_t c, std::string msg) : code(c), message(std::move(msg)) {}
  bool ok() const { return code == 0; }
};

// An error value: success, an error that carries a Status, or a plain error with only a text.
class Error {
 public:
  Error() = default;  // success
  static Error from_status(Status s) {
    Error e;
    e.kind_ = Kind::kStatus;
    e.status_ = std::move(s);
    return e;
  }
  static Error from_status(Code c, std::string msg) { return from_status(Status(c, std::move(msg))); }
  static Error plain(std::string text) {
    Error e;
    e.kind_ = Kind::kPlain;
    e.status_.message = std::move(text);
    return e;
  }

  explicit operator bool() const { return kind_ != Kind::kNone; }  // true when an error
  bool has_status() const { return kind_ == Kind::kStatus; }
  // For a status-carrying error, its status; for a plain error, UNKNOWN with its text.
  Status status() const {
    if (kind_ == Kind::kPlain) return Status(Code::Unknown, status_.message);
    return status_;
  }
  // Status errors: "rpc error: code = %s desc = %s"; plain errors: their text.
  std::string text() const {
    switch (kind_) {
      case Kind::kNone:
        return "";
      case Kind::kPlain:
        return status_.message;
      case Kind::kStatus:
        return "rpc error: code = " + code_name(status_.code) + " desc = " + status_.message;
    }
    return "";
  }

 private:
  enum class Kind : uint8_t { kNone, kStatus, kPlain };
  Kind kind_ = Kind::kNone;
  Status status_;
};

}  // namespace rpc
