#pragma once
// The response header and trailer blocks we write. Pure: no I/O, no clock, no state between
// blocks; the one line it may write goes to the Diagnostics it is given.
#include <string_view>

#include "server/wire/diagnostics.h"
#include "server/wire/field_list.h"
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

}  // namespace rpc
