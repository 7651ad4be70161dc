#include "server/wire/response_headers.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <string>

#include "lib/http2/hpack.h"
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

namespace rpc {
namespace {

// build_trailers writes a line only for details, which encode_unindexed_trailers never has.
class NoDiagnostics final : public Diagnostics {
 public:
  bool severity_on(Severity) const override { return false; }
  void severity_line(Severity, std::string_view) override {}
  bool verbose_on(Severity) const override { return false; }
  void verbose_line(Severity, std::string_view) override {}
  int http2_debug_level() const override { return 0; }
  void http2_line(int, std::string_view) override {}
};

}  // namespace

uint64_t encode_unindexed_trailers(const Status& status, std::string_view content_subtype, bool headers_sent,
                                   std::string& out) {
  FieldList head;  // every field but the message: a few short ones
  NoDiagnostics quiet;
  build_trailers(head, Status(status.code, ""), content_subtype, headers_sent, nullptr, quiet);
  const auto fields = head.fields();
  // The fields ahead of "grpc-message" (the last one build_trailers adds without details).
  h2::hpack::encode_unindexed_block(fields.first(fields.size() - 1), h2::hpack::HuffmanPolicy::kWhenShorter, out);
  // "grpc-message" as a literal without indexing, new name, raw value (RFC 7541 §6.2.2).
  static constexpr std::string_view kName = "grpc-message";
  out.push_back('\0');
  h2::hpack::encode_string(kName, h2::hpack::HuffmanPolicy::kNever, out);
  const size_t value_size = encoded_status_message_size(status.message);
  uint8_t length[h2::hpack::kMaxIntegerLength];
  out.append(reinterpret_cast<const char*>(length),
             h2::hpack::encode_integer(static_cast<uint32_t>(value_size), 7, 0, length));
  const size_t at = out.size();
  out.resize(at + value_size);
  write_status_message(status.message, out.data() + at);
  return head.header_list_size() + value_size;
}

}  // namespace rpc
