/*
 * Builds the field lists for a gRPC response's header block and its trailer block. Both builders
 * empty the caller's list, then append in wire order: ":status" first, since HTTP/2 wants
 * pseudo-headers ahead of regular fields, then the protocol's own fields, then the call's
 * metadata. Metadata passes through the reserved-name filter, so it cannot repeat or override a
 * field written here. Encoded values are sized first and then written straight into the space the
 * list hands back, so each size function must agree with its writer.
 */
#include "server/wire/response_headers.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <string>

#include "server/wire/base64.h"
#include "server/wire/grpc_fields.h"
#include "server/wire/percent.h"
#include "server/wire/rpc_status_proto.h"

namespace rpc {

bool is_reserved_header(std::string_view name) {
  // Keeps name[0] below in bounds.
  if (name.empty()) return false;
  if (name[0] == ':') return true;
  static constexpr std::string_view kReserved[] = {
      "content-type", "user-agent",   "grpc-message-type",       "grpc-encoding", "grpc-message",
      "grpc-status",  "grpc-timeout", "grpc-status-details-bin", "te",
  };
  // The match is exact and case-sensitive: "Grpc-Status" would not be caught.
  for (std::string_view r : kReserved)
    if (name == r) return true;
  return false;
}

namespace {

void add_content_type(FieldList& out, std::string_view content_subtype) {
  if (content_subtype.empty()) {
    out.add_static("content-type", kGrpcContentType);
    return;
  }
  // The extra 1 is for the '+': subtype "proto" makes the value 6 bytes longer than the constant.
  char* p = out.add_with_value("content-type", kGrpcContentType.size() + 1 + content_subtype.size());
  std::memcpy(p, kGrpcContentType.data(), kGrpcContentType.size());
  p[kGrpcContentType.size()] = '+';
  std::memcpy(p + kGrpcContentType.size() + 1, content_subtype.data(), content_subtype.size());
}

void add_metadata(FieldList& out, const Metadata* metadata) {
  if (metadata == nullptr) return;
  for (const auto& [name, value] : metadata->entries()) {
    if (is_reserved_header(name)) continue;
    if (is_binary_name(name)) {
      // Without padding, a 4-byte value takes 6 characters, not 8.
      char* p = out.add_with_value(name, base64_unpadded_size(value.size()));
      write_base64_unpadded(value, p);
    } else {
      out.add_copy(name, value);
    }
  }
}

// Indexed by status code, so the order matters.
constexpr std::string_view kStatusDecimal[] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7", "8",
                                               "9", "10", "11", "12", "13", "14", "15", "16"};

}  // namespace

void build_response_headers(FieldList& out, std::string_view content_subtype, std::string_view send_encoding,
                            const Metadata* header_metadata) {
  out.clear();
  out.add_static(":status", "200");
  add_content_type(out, content_subtype);
  if (!send_encoding.empty()) out.add_copy("grpc-encoding", send_encoding);
  add_metadata(out, header_metadata);
}

void build_trailers(FieldList& out, const Status& status, std::string_view content_subtype, bool headers_sent,
                    const Metadata* trailer_metadata, Diagnostics& diagnostics) {
  out.clear();
  if (!headers_sent) {
    out.add_static(":status", "200");
    add_content_type(out, content_subtype);
  }
  // Code 16 is the last one taken from the table; 17 and up are formatted below.
  if (status.code < std::size(kStatusDecimal)) {
    out.add_static("grpc-status", kStatusDecimal[status.code]);
  } else {
    char digits[10];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status.code);
    (void)ec;  // ten digits hold any uint32_t
    // Copied because `digits` goes out of scope with this branch.
    out.add_copy("grpc-status", std::string_view(digits, end - digits));
  }
  if (status.message.empty()) {
    out.add_static("grpc-message", "");
  } else {
    char* p = out.add_with_value("grpc-message", encoded_status_message_size(status.message));
    write_status_message(status.message, p);
  }
  if (!status.details.empty()) {
    std::string encoded;
    // Encoding also fails on a message that is not valid UTF-8, so a bad message costs the details
    // too. "grpc-status" and "grpc-message" are already in the list by then and still go out.
    if (proto::Error err = encode_rpc_status(status, encoded)) {
      // Not verbose-only: a status that cannot be encoded is a fault in our own code.
      diagnostics.severity_line(Severity::kError, "transport: failed to marshal rpc status: " +
                                                      rpc_status_text(status) + ", error: " + err.text());
    } else {
      char* p = out.add_with_value("grpc-status-details-bin", base64_unpadded_size(encoded.size()));
      write_base64_unpadded(encoded, p);
    }
  }
  add_metadata(out, trailer_metadata);
}

}  // namespace rpc
