#pragma once
// gRPC request header rules: the request header block's field rules and verdict. Pure: no I/O
// and no clock; its lines go to the Diagnostics it is given. Between blocks it keeps only buffers
// for the next one: the texts an equal next block shares belong to its LastRequest
// (last_request.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http2/frame.h"
#include "lib/http2/header_field.h"
#include "server/wire/diagnostics.h"
#include "server/wire/field_list.h"
#include "server/wire/metadata.h"
#include "server/wire/shared_text.h"
#include "server/wire/status.h"
#include "lib/base/time.h"

namespace rpc {

class LastRequest;

// The largest request header list we take, counted as RFC 7540 §6.5.2 counts it. We never
// advertise SETTINGS_MAX_HEADER_LIST_SIZE; this bounds what one block can make us hold.
inline constexpr uint64_t kMaxRequestHeaderListSize = 16777216;

// What an accepted request header block tells the call. (RequestBlockDecoder::verdict moves it
// out field by field, and LastRequest copies it so: a field added here is added there too.)
struct RequestRecord {
  SharedText method;                 // ":path", empty when absent; shared with the last block's
                                     // record when equal
  std::string content_subtype;       // after "application/grpc+" or "application/grpc;"
  std::optional<Duration> timeout;   // "grpc-timeout"; zero or negative: already expired
  std::string encoding;              // "grpc-encoding", empty when absent
  Metadata metadata;                 // incoming metadata, "-bin" values decoded
};

// Why a block was refused. The status stays inside the server (log lines); the client sees
// only RST_STREAM with `rst_code`.
struct Rejection {
  Status status;
  h2::ErrorCode rst_code = h2::ErrorCode::kNoError;
};

// The RST_STREAM code for a rejection's status code: INTERNAL → INTERNAL_ERROR, CANCELLED →
// CANCEL, UNAVAILABLE → REFUSED_STREAM, RESOURCE_EXHAUSTED → ENHANCE_YOUR_CALM,
// PERMISSION_DENIED → INADEQUATE_SECURITY, anything else NO_ERROR.
h2::ErrorCode rst_code_for_rejection(uint32_t status_code);
// The status code a non-gRPC block's ":status" stands for.
Code code_for_http_status(int64_t http_status);

// Collects one request header block as the HPACK decoder yields its fields.
//
// Each field first meets the HTTP/2 field rules (RFC 7540 §8.1.2, RFC 7230 §3.2), in the order a
// careful framer applies them: the value, then for a pseudo-header that no regular field came
// before it, else that the name is a lower-case token. The first violation stops collection.
// A field that would take the header list past kMaxRequestHeaderListSize marks the block
// truncated and stops collection too. Collected fields are decoded at once into the request
// record, so the decoder holds no copy of the block beyond what the record keeps. A ":path" and
// metadata equal to the last block's share that block's texts, which `last` keeps.
//
// Usage, per block: reset(), on_field() for each field, then verdict(). A connection's decoder
// is its LastRequest's block(), which also takes in whole blocks.
class RequestBlockDecoder final : public h2::FieldSink {
 public:
  // `diagnostics` takes the lines verdict() writes; `last` keeps the texts equal blocks share.
  // Both outlive the decoder.
  RequestBlockDecoder(Diagnostics& diagnostics, LastRequest& last) : diag_(diagnostics), last_(last) {}

  // Starts a new block. Keeps the buffers it can keep.
  void reset();
  void on_field(std::string_view name, std::string_view value) override;

  // Whether a field would have taken the list past kMaxRequestHeaderListSize.
  bool truncated() const { return stop_ == Stop::kTruncated; }
  // The header list size of the fields taken so far in this block.
  uint64_t list_size() const { return kMaxRequestHeaderListSize - remaining_; }
  // The field-rule violation of the block so far, or empty: a field rule broken as fields
  // arrived (e.g. `invalid header field name "Foo"`, `pseudo-header after regular header`)
  // takes precedence, then the pseudo-header checks on the collected fields (`invalid
  // pseudo-header ":foo"`, `duplicate pseudo-header ":path"`, `mix of request and response
  // pseudo headers`). Such a block ends its stream with PROTOCOL_ERROR.
  std::string_view field_rule_violation() const;

  // The verdict on the complete block. True with `out` filled when accepted (the decoder's
  // record moves out; call reset() before the next block). False with `rej` filled when
  // refused: a field-rule violation gives PROTOCOL_ERROR (and, with the HTTP/2 debug switch
  // at 1 or more, an HTTP/2 debug line naming it); a truncated block INTERNAL; otherwise the
  // gRPC rules (valid "content-type", remembered INTERNAL errors, ":status" mapping) decide.
  // Also writes the verbose-only lines for "-bin" values that were dropped.
  bool verdict(RequestRecord& out, Rejection& rej);

  // Whether collection stopped before the block's end: a field rule broken as fields arrived,
  // or a field past kMaxRequestHeaderListSize.
  bool stopped() const { return stop_ != Stop::kNone; }
  // Whether a "-bin" value was dropped for bad base64 (its line depends on the verbose switch).
  bool dropped_binary() const { return dropped_any_; }
  // After reset(), instead of on_field(): the block is one decoded before, whose header list
  // size was `list_size` (its LastRequest gives its outcome).
  void replayed(uint64_t list_size) { remaining_ = kMaxRequestHeaderListSize - list_size; }
  // The buffer the next block's metadata is collected in, kept between blocks: its bytes, and
  // letting go of it (for a connection that should hold no more than before its first request).
  size_t metadata_buffer_bytes() const { return record_.metadata.held_bytes(); }
  void release_metadata_buffer() { record_.metadata.release(); }

 private:
  static constexpr uint64_t kRetainedBlockBytes = 16384;
  void trim();
  void check_pseudo(std::string_view name);
  void decode_field(std::string_view name, std::string_view value);
  void remember_internal(std::string message);
  void note_dropped_binary(std::string_view name, std::string_view value, size_t offset);
  void log_dropped_binaries();

  Diagnostics& diag_;
  LastRequest& last_;

  // The small fields of both parts below sit together, so that the decoder carries no padding.
  // What stopped collection: a violation (violation_) or a field past the list's limit. Later
  // fields are not collected.
  enum class Stop : uint8_t { kNone, kViolation, kTruncated };
  Stop stop_ = Stop::kNone;
  bool saw_regular_ = false;
  uint8_t pseudo_seen_ = 0;   // one bit per known pseudo-header name
  bool grpc_block_ = false;   // some "content-type" was valid
  // The block's ":status": absent, a decimal (http_status_), or malformed (http_status_text_).
  enum class HttpStatus : uint8_t { kAbsent, kDecimal, kMalformed };
  HttpStatus http_status_seen_ = HttpStatus::kAbsent;
  bool dropped_any_ = false;  // some "-bin" value was dropped, logged or not

  // Field rules.
  uint64_t remaining_ = kMaxRequestHeaderListSize;
  std::string violation_;         // broken as fields arrived
  std::string pseudo_violation_;  // first pseudo-header check failure among collected fields

  // Decoding.
  RequestRecord record_;
  std::string internal_error_;  // empty, or the last error that makes the verdict INTERNAL
  std::string content_type_complaint_;
  int64_t http_status_ = 0;
  std::string http_status_text_;

  // "-bin" values dropped for bad base64, kept only while verbose logging is on, so their lines
  // can be written once the block is known to have been decoded.
  struct DroppedBinary {
    std::string name, value;
    size_t offset;
  };
  std::vector<DroppedBinary> dropped_;
  std::string scratch_;  // base64 decoding of values that are checked, not kept
};

}  // namespace rpc
