#pragma once
// gRPC request header rules: the request header block's field rules and verdict. Pure: no I/O,
// no clock, no state between blocks; its lines go to the Diagnostics it is given.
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
#include "server/wire/time.h"

namespace rpc {

// The largest request header list we take, counted as RFC 7540 §6.5.2 counts it. We never
// advertise SETTINGS_MAX_HEADER_LIST_SIZE; this bounds what one block can make us hold.
inline constexpr uint64_t kMaxRequestHeaderListSize = 16777216;

// What an accepted request header block tells the call. (RequestBlockDecoder::verdict moves it
// out field by field: a field added here is added there too.)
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
// record, so the decoder holds no copy of the block beyond what the record keeps.
//
// Usage, per block: reset(), on_field() for each field, then verdict().
class RequestBlockDecoder final : public h2::FieldSink {
 public:
  // `diagnostics` takes the lines verdict() writes; it outlives the decoder.
  explicit RequestBlockDecoder(Diagnostics& diagnostics) : diag_(diagnostics) {}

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

  // Lets go of what is kept so that the next block's equal ":path" and metadata share the last
  // one's, and of the metadata buffer: for a connection that has no call left, which should
  // hold no more than it did before its first. Not while a block is being decoded.
  void forget_last_request() {
    last_path_.clear();
    last_metadata_.clear();
    record_.metadata.release();
    memo_.reset();
  }
  bool keeps_last_request() const { return !last_path_.empty() || !last_metadata_.empty() || memo_ != nullptr; }
  // The bytes that forget_last_request() would let go of.
  size_t last_request_bytes() const;

  // A client that repeats a call mostly sends the same header block bytes each time. Decoding
  // the same bytes against the same HPACK table gives the same fields, and so the same verdict.
  //
  // After reset(), instead of on_field(): when `block` (a whole block, as it came in one
  // frame) equals the last remembered one and `table_version` (the HPACK decoder's
  // table_changes()) is what it was when that one was decoded, takes that block's outcome:
  // list_size() and verdict() are then as they were for it, and true. Otherwise false: decode
  // the block as usual.
  bool replay(std::span<const uint8_t> block, uint64_t table_version);
  // After a whole block's fields were given to on_field(), before verdict(): its bytes and the
  // HPACK table versions before and after its decoding. The block is remembered for replay()
  // when it is short, left the table unchanged, and verdict() accepts it with nothing dropped.
  void offer(std::span<const uint8_t> block, uint64_t version_before, uint64_t version_after);
  // Longest block remembered.
  static constexpr size_t kMemoBlockBytes = 1024;

 private:
  static constexpr uint64_t kRetainedBlockBytes = 16384;
  void trim();
  void check_pseudo(std::string_view name);
  void decode_field(std::string_view name, std::string_view value);
  void remember_internal(std::string message);
  void note_dropped_binary(std::string_view name, std::string_view value, size_t offset);
  void log_dropped_binaries();

  Diagnostics& diag_;

  // Field rules.
  // What stopped collection: a violation (violation_) or a field past the list's limit. Later
  // fields are not collected.
  enum class Stop : uint8_t { kNone, kViolation, kTruncated };
  Stop stop_ = Stop::kNone;
  bool saw_regular_ = false;
  uint8_t pseudo_seen_ = 0;   // one bit per known pseudo-header name
  uint64_t remaining_ = kMaxRequestHeaderListSize;
  std::string violation_;         // broken as fields arrived
  std::string pseudo_violation_;  // first pseudo-header check failure among collected fields

  // Decoding.
  RequestRecord record_;
  SharedText last_path_;      // the last block's ":path"
  SharedText last_metadata_;  // the bytes of the last accepted block's metadata
  bool grpc_block_ = false;      // some "content-type" was valid
  std::string internal_error_;  // empty, or the last error that makes the verdict INTERNAL
  std::string content_type_complaint_;
  // The block's ":status": absent, a decimal (http_status_), or malformed (http_status_text_).
  enum class HttpStatus : uint8_t { kAbsent, kDecimal, kMalformed };
  HttpStatus http_status_seen_ = HttpStatus::kAbsent;
  int64_t http_status_ = 0;
  std::string http_status_text_;

  // "-bin" values dropped for bad base64, kept only while verbose logging is on, so their lines
  // can be written once the block is known to have been decoded.
  struct DroppedBinary {
    std::string name, value;
    size_t offset;
  };
  std::vector<DroppedBinary> dropped_;
  bool dropped_any_ = false;  // some "-bin" value was dropped, logged or not
  std::string scratch_;  // base64 decoding of values that are checked, not kept

  // The last whole block offered and, once accepted, its outcome. Taken at the first offer and
  // let go of with the last request's texts.
  // Its bytes follow it in the same allocation, `capacity` of them.
  struct Memo {
    explicit Memo(uint32_t c) : capacity(c) {}
    bool accepted = false;
    uint32_t size = 0;
    const uint32_t capacity;
    uint64_t table_version = 0;
    uint64_t remaining = 0;  // remaining_ after its fields
    RequestRecord record;    // its method and metadata shared
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  struct MemoDelete {
    void operator()(Memo* m) const {
      m->~Memo();
      ::operator delete(m);
    }
  };
  std::unique_ptr<Memo, MemoDelete> memo_;
  // This block and the memo: unrelated; the memo's candidate (offer); the memo's block (replay).
  enum class MemoRole : uint8_t { kNone, kOffered, kReplayed };
  MemoRole memo_role_ = MemoRole::kNone;
};

}  // namespace rpc
