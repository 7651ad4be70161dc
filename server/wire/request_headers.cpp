#include "server/wire/request_headers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/text/quote.h"
#include "server/wire/last_request.h"
#include "server/wire/base64.h"
#include "server/wire/grpc_fields.h"
#include "server/wire/rpc_status_proto.h"
#include "server/wire/timeout.h"

namespace rpc {
namespace {

// Refusal texts quote at most this much of a name or value: a hostile 16 MiB field must not
// become a 64 MiB message.
constexpr size_t kMaxQuotedBytes = 256;

void append_quoted_prefix(std::string& out, std::string_view s) {
  text::append_quoted(out, s.substr(0, kMaxQuotedBytes));
  if (s.size() > kMaxQuotedBytes) out += "...";
}

// RFC 7230 §3.2.6 tchar, minus the upper-case letters HTTP/2 forbids (RFC 7540 §8.1.2).
constexpr std::array<bool, 256> make_name_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kNameChar = make_name_table();

// Field names and values are checked a word at a time. A word whose bytes all pass a quick
// test passes at once; any other word is checked byte by byte. A string whose length is not a
// multiple of 8 ends with a word that overlaps the one before it (or, under 8 bytes, with a word
// made of its own bytes, some repeated): each byte is checked, some twice, which changes nothing.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A word made only of the bytes of p[0..n), every one of them at least once; 1 <= n <= 8.
inline uint64_t covering_word(const char* p, size_t n) {
  if (n >= 4) return load32(p) | static_cast<uint64_t>(load32(p + n - 4)) << 32;
  const uint32_t b0 = static_cast<unsigned char>(p[0]);
  const uint32_t b1 = static_cast<unsigned char>(p[n / 2]);
  const uint32_t b2 = static_cast<unsigned char>(p[n - 1]);
  const uint64_t w = b0 | b1 << 8 | b2 << 16 | b0 << 24;
  return w | w << 32;
}

// Whether every byte of `s` passes byte_ok; word_ok(w) true means all eight bytes of w do.
template <typename WordOk, typename ByteOk>
inline bool all_bytes(std::string_view s, WordOk word_ok, ByteOk byte_ok) {
  auto check = [&](uint64_t w) {
    if (word_ok(w)) return true;
    for (int k = 0; k < 8; ++k)
      if (!byte_ok(static_cast<unsigned char>(w >> (8 * k)))) return false;
    return true;
  };
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (!check(load64(p + i))) return false;
  if (i == n) return true;
  return check(n >= 8 ? load64(p + n - 8) : covering_word(p, n));
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  // Quick test: every byte a lower-case letter or "-", as nearly every name is.
  auto word_ok = [](uint64_t w) {
    if (w & kHigh) return false;                                 // keeps the sums below in their bytes
    const uint64_t from_a = (w + kOnes * (0x80 - 'a')) & kHigh;  // byte >= 'a'
    const uint64_t to_z = ~(w + kOnes * (0x80 - 'z' - 1)) & kHigh;  // byte <= 'z'
    const uint64_t x = w ^ (kOnes * '-');
    const uint64_t dash = ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;  // byte == '-'
    return ((from_a & to_z) | dash) == kHigh;
  };
  return all_bytes(name, word_ok, [](unsigned char c) { return kNameChar[c]; });
}

#if defined(__SSE2__)
// Sixteen bytes at a time: a byte is fine when it is at least a space (as a signed byte: bytes
// from 0x80 on are negative, and fine too), is not DEL, or is HTAB.
inline bool value_bytes_ok(__m128i v) {
  const __m128i below_space = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()),
                                               _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  const __m128i bad = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x09)),
                                       _mm_or_si128(below_space, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))));
  return _mm_movemask_epi8(bad) == 0;
}
#endif

// RFC 7230 §3.2: no control characters other than HTAB, and no DEL.
bool valid_field_value(std::string_view value) {
  if (value.empty()) return true;
#if defined(__SSE2__)
  if (value.size() >= 16) {
    // Whole blocks, then one that ends with the value (overlapping the one before).
    const char* p = value.data();
    const size_t n = value.size();
    for (size_t i = 0; i + 16 <= n; i += 16)
      if (!value_bytes_ok(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return false;
    return value_bytes_ok(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
#endif
  // Quick test: every byte in 0x20..0x7E.
  auto word_ok = [](uint64_t w) {
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;  // some byte < 0x20
    const uint64_t del_or_high = ((w + kOnes * 0x01) | w) & kHigh;  // some byte >= 0x7F
    return (below_space | del_or_high) == 0;
  };
  return all_bytes(value, word_ok, [](unsigned char c) { return !((c < 0x20 && c != 0x09) || c == 0x7F); });
}

// Pseudo-header names a request block may carry, one bit each for the duplicate check.
enum PseudoBit : uint8_t { kMethodBit = 1, kPathBit = 2, kSchemeBit = 4, kAuthorityBit = 8, kStatusBit = 16 };
constexpr uint8_t kRequestPseudoBits = kMethodBit | kPathBit | kSchemeBit | kAuthorityBit;

uint8_t pseudo_bit(std::string_view name) {
  if (name == ":method") return kMethodBit;
  if (name == ":path") return kPathBit;
  if (name == ":scheme") return kSchemeBit;
  if (name == ":authority") return kAuthorityBit;
  if (name == ":status") return kStatusBit;
  return 0;
}

// How the request table treats a field.
enum class FieldKind : uint8_t {
  kPath,
  kContentType,
  kTimeout,
  kEncoding,
  kReservedBinary,  // grpc-tags-bin, grpc-trace-bin
  kGrpcStatus,
  kStatusDetails,
  kHttpStatus,
  kGrpcMessage,
  kKept,     // :authority, user-agent
  kDropped,  // :method, :scheme, te, grpc-message-type
  kOther,
};

FieldKind classify(std::string_view name) {
  if (name.empty()) return FieldKind::kOther;
  if (name[0] == ':') {
    if (name == ":path") return FieldKind::kPath;
    if (name == ":status") return FieldKind::kHttpStatus;
    if (name == ":authority") return FieldKind::kKept;
    return FieldKind::kDropped;  // :method, :scheme (others never get this far)
  }
  switch (name.size()) {
    case 2:
      if (name == "te") return FieldKind::kDropped;
      break;
    case 10:
      if (name == "user-agent") return FieldKind::kKept;
      break;
    case 11:
      if (name == "grpc-status") return FieldKind::kGrpcStatus;
      break;
    case 12:
      if (name == "content-type") return FieldKind::kContentType;
      if (name == "grpc-timeout") return FieldKind::kTimeout;
      if (name == "grpc-message") return FieldKind::kGrpcMessage;
      break;
    case 13:
      if (name == "grpc-encoding") return FieldKind::kEncoding;
      if (name == "grpc-tags-bin") return FieldKind::kReservedBinary;
      break;
    case 14:
      if (name == "grpc-trace-bin") return FieldKind::kReservedBinary;
      break;
    case 17:
      if (name == "grpc-message-type") return FieldKind::kDropped;
      break;
    case 23:
      if (name == "grpc-status-details-bin") return FieldKind::kStatusDetails;
      break;
  }
  return FieldKind::kOther;
}

// Whether `s` is a decimal integer: an optional "+" or "-", then one or more digits, of any length.
// `out` gets its value, saturated to the int64 range when it has more digits than that holds: the
// rules ask only whether a value is a decimal integer, never whether it fits.
bool parse_decimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (saturated) continue;
    int digit = c - '0';
    if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      saturated = true;
      v = std::numeric_limits<int64_t>::min();
      continue;
    }
    v = v * 10 - digit;
  }
  if (!negative) v = v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v;
  out = v;
  return true;
}

// The content subtype of a valid gRPC content type, or nullopt. The comparison is exact and
// case-sensitive: "Application/grpc" is not a gRPC block.
std::optional<std::string_view> grpc_content_subtype(std::string_view content_type) {
  if (content_type == kGrpcContentType) return std::string_view();
  if (!content_type.starts_with(kGrpcContentType) || content_type.size() == kGrpcContentType.size())
    return std::nullopt;
  char next = content_type[kGrpcContentType.size()];
  if (next != '+' && next != ';') return std::nullopt;
  return content_type.substr(kGrpcContentType.size() + 1);
}

void log_rejected_header_block(Diagnostics& diag, std::string_view violation) {
  if (diag.http2_debug_level() < 1) return;
  std::string line = "http2: request header block refused: ";
  line += violation;
  diag.http2_line(1, line);
}

}  // namespace

h2::ErrorCode rst_code_for_rejection(uint32_t status_code) {
  switch (static_cast<Code>(status_code)) {
    case Code::Internal: return h2::ErrorCode::kInternalError;
    case Code::Canceled: return h2::ErrorCode::kCancel;
    case Code::Unavailable: return h2::ErrorCode::kRefusedStream;
    case Code::ResourceExhausted: return h2::ErrorCode::kEnhanceYourCalm;
    case Code::PermissionDenied: return h2::ErrorCode::kInadequateSecurity;
    default: return h2::ErrorCode::kNoError;
  }
}

Code code_for_http_status(int64_t http_status) {
  switch (http_status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

// ---- RequestBlockDecoder ----

void RequestBlockDecoder::reset() {
  // After a large block its buffers go back to the allocator; an ordinary block's stay for the
  // next. Everything the block kept came from its fields, so their total tells which it was.
  if (list_size() > kRetainedBlockBytes) {
    trim();
  } else {
    violation_.clear();
    pseudo_violation_.clear();
    record_.method.clear();
    record_.content_subtype.clear();
    record_.encoding.clear();
    record_.metadata.clear();
    internal_error_.clear();
    content_type_complaint_.clear();
    http_status_text_.clear();
    dropped_.clear();
  }
  stop_ = Stop::kNone;
  saw_regular_ = false;
  pseudo_seen_ = 0;
  remaining_ = kMaxRequestHeaderListSize;
  record_.timeout.reset();
  grpc_block_ = false;
  http_status_seen_ = HttpStatus::kAbsent;
  http_status_ = 0;
  dropped_any_ = false;
}

void RequestBlockDecoder::trim() {
  record_.method.clear();
  for (std::string* str : {&violation_, &pseudo_violation_, &record_.content_subtype, &record_.encoding,
                           &internal_error_, &content_type_complaint_, &http_status_text_, &scratch_}) {
    std::string().swap(*str);
  }
  record_.metadata.release();
  std::vector<DroppedBinary>().swap(dropped_);
}

void RequestBlockDecoder::on_field(std::string_view name, std::string_view value) {
  if (stop_ != Stop::kNone) return;
  // RFC 7540 §8.1.2: the value first, then the pseudo-header order or the name.
  if (!valid_field_value(value)) {
    violation_ = "invalid header field value for ";
    append_quoted_prefix(violation_, name);
    stop_ = Stop::kViolation;
    return;
  }
  bool pseudo = !name.empty() && name[0] == ':';
  if (pseudo) {
    if (saw_regular_) {
      violation_ = "pseudo-header after regular header";
      stop_ = Stop::kViolation;
      return;
    }
  } else {
    saw_regular_ = true;
    if (!valid_field_name(name)) {
      violation_ = "invalid header field name ";
      append_quoted_prefix(violation_, name);
      stop_ = Stop::kViolation;
      return;
    }
  }
  uint64_t size = name.size() + value.size() + kHeaderFieldOverhead;
  if (size > remaining_) {
    stop_ = Stop::kTruncated;
    return;
  }
  remaining_ -= size;
  if (pseudo) check_pseudo(name);
  // A block with a pseudo-header fault is refused whatever else it holds.
  if (pseudo_violation_.empty()) decode_field(name, value);
}

void RequestBlockDecoder::check_pseudo(std::string_view name) {
  if (!pseudo_violation_.empty()) return;
  uint8_t bit = pseudo_bit(name);
  if (bit == 0) {
    pseudo_violation_ = "invalid pseudo-header ";
  } else if (pseudo_seen_ & bit) {
    pseudo_violation_ = "duplicate pseudo-header ";
  } else {
    pseudo_seen_ |= bit;
    return;
  }
  append_quoted_prefix(pseudo_violation_, name);
}

std::string_view RequestBlockDecoder::field_rule_violation() const {
  if (!violation_.empty()) return violation_;
  if (!pseudo_violation_.empty()) return pseudo_violation_;
  if ((pseudo_seen_ & kStatusBit) && (pseudo_seen_ & kRequestPseudoBits)) return "mix of request and response pseudo headers";
  return {};
}

void RequestBlockDecoder::remember_internal(std::string message) {
  internal_error_ = std::move(message);  // never empty: each names its field
}

void RequestBlockDecoder::note_dropped_binary(std::string_view name, std::string_view value, size_t offset) {
  dropped_any_ = true;
  // The line is verbose-only; without it nothing needs keeping.
  if (!diag_.verbose_on(Severity::kError)) return;
  dropped_.push_back(DroppedBinary{std::string(name), std::string(value), offset});
}

void RequestBlockDecoder::log_dropped_binaries() {
  for (const DroppedBinary& d : dropped_) {
    std::string line = "Failed to decode metadata header (";
    text::append_quoted(line, d.name);
    line += ", ";
    text::append_quoted(line, d.value);
    line += "): ";
    line += base64_error_text(d.offset);
    diag_.verbose_line(Severity::kError, line);
  }
  dropped_.clear();
}

void RequestBlockDecoder::decode_field(std::string_view name, std::string_view value) {
  switch (classify(name)) {
    case FieldKind::kPath:
      // A connection's calls mostly name one method: an equal path shares the last one's text.
      record_.method = last_.share_path(value);
      return;
    case FieldKind::kContentType:
      if (auto subtype = grpc_content_subtype(value)) {
        grpc_block_ = true;
        record_.content_subtype.assign(*subtype);
        record_.metadata.add(name, value);
      } else {
        content_type_complaint_ = "transport: received the unexpected content-type ";
        append_quoted_prefix(content_type_complaint_, value);
      }
      return;
    case FieldKind::kTimeout: {
      Duration d;
      if (parse_timeout(value, d)) {
        record_.timeout = d;
      } else {
        std::string msg = "transport: malformed grpc-timeout: ";
        append_quoted_prefix(msg, value);
        remember_internal(std::move(msg));
      }
      return;
    }
    case FieldKind::kEncoding:
      record_.encoding.assign(value);
      return;
    case FieldKind::kReservedBinary: {
      std::string bytes;
      if (size_t bad = decode_binary_value(value, bytes); bad != kBase64Ok) {
        remember_internal("transport: malformed " + std::string(name) + ": " + base64_error_text(bad));
        return;
      }
      record_.metadata.add(name, bytes);
      return;
    }
    case FieldKind::kGrpcStatus: {
      int64_t code;
      if (!parse_decimal(value, code)) {
        std::string msg = "transport: malformed grpc-status: ";
        append_quoted_prefix(msg, value);
        remember_internal(std::move(msg));
      }
      return;
    }
    case FieldKind::kStatusDetails: {
      if (size_t bad = decode_binary_value(value, scratch_); bad != kBase64Ok) {
        remember_internal("transport: malformed grpc-status-details-bin: " + base64_error_text(bad));
        return;
      }
      Status details;
      if (proto::Error err = decode_rpc_status(scratch_, details))
        remember_internal("transport: malformed grpc-status-details-bin: " + err.text());
      return;
    }
    case FieldKind::kHttpStatus: {
      int64_t code;
      // A status beyond the int64 range is still an HTTP status, one that maps to no code.
      if (parse_decimal(value, code)) {
        http_status_seen_ = HttpStatus::kDecimal;
        http_status_ = code;
      } else {
        http_status_seen_ = HttpStatus::kMalformed;
        http_status_text_ = "transport: malformed http-status: ";
        append_quoted_prefix(http_status_text_, value);
      }
      return;
    }
    case FieldKind::kGrpcMessage:
      // Its percent-decoded text has no use in a request; decoding it would change nothing.
      return;
    case FieldKind::kKept:
      record_.metadata.add(name, value);
      return;
    case FieldKind::kDropped:
      return;
    case FieldKind::kOther:
      if (is_binary_name(name)) {
        std::string bytes;
        if (size_t bad = decode_binary_value(value, bytes); bad != kBase64Ok) {
          // Costs only this value; the call goes on without it.
          note_dropped_binary(name, value, bad);
          return;
        }
        record_.metadata.add(name, bytes);
      } else {
        record_.metadata.add(name, value);
      }
      return;
  }
}

bool RequestBlockDecoder::verdict(RequestRecord& out, Rejection& rej) {
  if (std::string_view v = field_rule_violation(); !v.empty()) {
    log_rejected_header_block(diag_, v);
    rej.status = Status(Code::Internal, std::string(v));
    rej.rst_code = h2::ErrorCode::kProtocolError;
    return false;
  }
  if (stop_ == Stop::kTruncated) {
    rej.status = Status(Code::Internal, "transport: header list size exceeds the limit of " +
                                            std::to_string(kMaxRequestHeaderListSize) + " bytes");
    rej.rst_code = rst_code_for_rejection(rej.status.code);
    return false;
  }
  log_dropped_binaries();
  if (grpc_block_) {
    if (!internal_error_.empty()) {
      rej.status = Status(Code::Internal, std::move(internal_error_));
      rej.rst_code = h2::ErrorCode::kInternalError;
      return false;
    }
    // The record moves out; its metadata's bytes go out shared, with the last call's when equal,
    // else as the last call's for the next block to share.
    out.method = std::move(record_.method);
    out.content_subtype = std::move(record_.content_subtype);
    out.timeout = record_.timeout;
    out.encoding = std::move(record_.encoding);
    record_.metadata.move_to(out.metadata, last_.metadata());
    return true;
  }
  if (http_status_seen_ == HttpStatus::kMalformed) {
    rej.status = Status(Code::Internal, std::move(http_status_text_));
  } else if (http_status_seen_ == HttpStatus::kAbsent) {
    rej.status = Status(Code::Internal, content_type_complaint_.empty() ? std::string("transport: missing content-type field")
                                                                        : std::move(content_type_complaint_));
  } else {
    rej.status = Status(code_for_http_status(http_status_),
                        "transport: HTTP status " + std::to_string(http_status_) + " without a gRPC content-type");
  }
  rej.rst_code = rst_code_for_rejection(rej.status.code);
  return false;
}

}  // namespace rpc
