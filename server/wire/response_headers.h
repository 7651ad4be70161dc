#pragma once
// The response header and trailer blocks we write. Pure: no I/O, no clock, no state between
// blocks; the one line it may write goes to the Diagnostics it is given.
#include <span>
#include <string_view>

#include "lib/http2/header_field.h"
#include "server/wire/diagnostics.h"
#include "server/wire/field_list.h"
#include "server/wire/grpc_fields.h"
#include "server/wire/metadata.h"
#include "server/wire/status.h"

namespace rpc {

// Whether `name` is reserved: never copied from a call's metadata into a response block.
bool is_reserved_header(std::string_view name);

// The response header block: ":status" "200", "content-type", "grpc-encoding" when
// `send_encoding` is not empty, then `header_metadata` (may be null) without reserved names,
// "-bin" values base64-encoded. Replaces what `out` held.
void build_response_headers(FieldList& out, std::string_view content_subtype, std::string_view send_encoding,
                            const Metadata* header_metadata);

// The trailer block: ":status" and "content-type" only when `headers_sent` is false (the
// trailers-only form); "grpc-status"; "grpc-message" (always, percent-encoded);
// "grpc-status-details-bin" when `status` has details and encodes (else an ERROR line to
// `diagnostics` and the field left out); then `trailer_metadata` (may be null) as in the header
// block.
void build_trailers(FieldList& out, const Status& status, std::string_view content_subtype, bool headers_sent,
                    const Metadata* trailer_metadata, Diagnostics& diagnostics);

// The trailer block of `status` (no details; no trailer metadata), HPACK-encoded without the
// connection's tables (h2::hpack::encode_unindexed_block), so that it can be made away from the
// connection's writer: a status message that quotes a long request text takes time in
// proportion to it. The "grpc-message" value is percent-encoded straight into the block, not
// Huffman-coded. Appends the block to `out`; returns the block's header list size.
uint64_t encode_unindexed_trailers(const Status& status, std::string_view content_subtype, bool headers_sent,
                                   std::string& out);

// The two blocks nearly every call sends, as constants an encoder can know by address: the
// response header block without content subtype, encoding or metadata, and the trailer block of
// an OK status without message, details or metadata after the headers. Each is exactly what
// build_response_headers / build_trailers produce for those cases.
inline constexpr h2::HeaderField kPlainResponseHeaders[] = {{":status", "200"}, {"content-type", kGrpcContentType}};
// The same for the content subtype clients name most ("application/grpc+proto").
inline constexpr h2::HeaderField kProtoResponseHeaders[] = {{":status", "200"}, {"content-type", "application/grpc+proto"}};
// The constant response header block for a call with `content_subtype`, no send encoding and no
// metadata, when there is one; else an empty span.
constexpr std::span<const h2::HeaderField> fixed_response_headers(std::string_view content_subtype) {
  if (content_subtype.empty()) return kPlainResponseHeaders;
  if (content_subtype == "proto") return kProtoResponseHeaders;
  return {};
}
inline constexpr h2::HeaderField kOkTrailers[] = {{"grpc-status", "0"}, {"grpc-message", ""}};

// The block's size as FieldList::header_list_size counts it.
constexpr uint64_t fixed_header_list_size(std::span<const h2::HeaderField> fields) {
  uint64_t n = 0;
  for (const h2::HeaderField& f : fields) n += f.name.size() + f.value.size() + kHeaderFieldOverhead;
  return n;
}

}  // namespace rpc
