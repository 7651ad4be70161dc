#pragma once
// HTTP/2 frame codec (RFC 7540 §4, §6): the 9-byte frame header, one complete frame parsed into a
// view of its payload with every rule that a single frame shows by itself, and writers that append
// the frames this server sends to a caller's buffer.
//
// Pure and sans-IO: nothing here reads a socket, keeps state between frames, allocates while parsing
// or throws. Sequencing rules that need more than one frame (open header blocks, CONTINUATION order,
// stream states) and HPACK belong to the connection, not to this codec.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace h2 {

// Frame type codes, RFC 7540 §6.
enum class FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

// Error codes, RFC 7540 §7.
enum class ErrorCode : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kInternalError = 2,
  kFlowControlError = 3,
  kSettingsTimeout = 4,
  kStreamClosed = 5,
  kFrameSizeError = 6,
  kRefusedStream = 7,
  kCancel = 8,
  kCompressionError = 9,
  kConnectError = 10,
  kEnhanceYourCalm = 11,
  kInadequateSecurity = 12,
  kHttp11Required = 13,
};

// Flag bits; their meaning depends on the frame type (RFC 7540 §6).
namespace flags {
inline constexpr uint8_t kEndStream = 0x1;   // DATA, HEADERS
inline constexpr uint8_t kAck = 0x1;         // SETTINGS, PING
inline constexpr uint8_t kEndHeaders = 0x4;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr uint8_t kPadded = 0x8;      // DATA, HEADERS, PUSH_PROMISE
inline constexpr uint8_t kPriority = 0x20;   // HEADERS
}  // namespace flags

// SETTINGS parameters, RFC 7540 §6.5.2.
enum class SettingId : uint16_t {
  kHeaderTableSize = 1,
  kEnablePush = 2,
  kMaxConcurrentStreams = 3,
  kInitialWindowSize = 4,
  kMaxFrameSize = 5,
  kMaxHeaderListSize = 6,
};

struct Setting {
  uint16_t id;
  uint32_t value;
};

inline constexpr size_t kFrameHeaderSize = 9;
// The largest payload this server reads and writes. It never advertises more than the RFC's initial
// SETTINGS_MAX_FRAME_SIZE, so anything longer from a peer is an error (RFC 7540 §4.2).
inline constexpr uint32_t kMaxFramePayload = 16384;
// Largest flow-control window and so the largest legal SETTINGS_INITIAL_WINDOW_SIZE (RFC 7540 §6.9.1).
inline constexpr uint32_t kMaxWindowSize = 2147483647;
// Stream ids, last-stream ids, dependencies and window increments are 31 bits; the top bit is
// reserved and ignored on receipt (RFC 7540 §4.1).
inline constexpr uint32_t kStreamIdMask = 0x7fffffff;

// Fixed payload parts (RFC 7540 §6).
inline constexpr size_t kPadLengthSize = 1;
inline constexpr size_t kPriorityFieldsSize = 5;
inline constexpr size_t kPromisedStreamIdSize = 4;
inline constexpr size_t kRstStreamPayloadSize = 4;
inline constexpr size_t kSettingEntrySize = 6;
inline constexpr size_t kPingPayloadSize = 8;
inline constexpr size_t kGoawayFixedSize = 8;
inline constexpr size_t kWindowUpdatePayloadSize = 4;
// The most SETTINGS entries one frame of at most kMaxFramePayload bytes holds.
inline constexpr size_t kMaxSettingsPerFrame = kMaxFramePayload / kSettingEntrySize;
// The most GOAWAY debug data one frame holds; append_goaway cuts longer text to this.
inline constexpr size_t kMaxGoawayDebug = kMaxFramePayload - kGoawayFixedSize;

// The frame header with the reserved bit of the stream id dropped. `type` stays a raw byte so that
// unknown types survive (RFC 7540 §4.1: unknown types are ignored, not errors).
struct FrameHeader {
  uint32_t length;  // 24 bits on the wire
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;  // 31 bits
};

// Reads a header from p, which must hold at least kFrameHeaderSize bytes.
FrameHeader decode_frame_header(const uint8_t* p);
// Writes kFrameHeaderSize bytes to p and returns p + kFrameHeaderSize. The length is cut to 24 bits
// and the reserved bit is written as 0.
uint8_t* encode_frame_header(uint8_t* p, const FrameHeader& h);

// ---- Parsed frames. Every span is a view into the payload given to parse_frame. ----

// Stream dependency fields of HEADERS (with PRIORITY) and PRIORITY frames (RFC 7540 §6.2, §6.3).
struct PriorityFields {
  uint32_t dependency = 0;  // 31 bits
  bool exclusive = false;
  uint8_t weight = 0;  // as sent: the weight minus one
};

struct DataFrame {
  uint32_t stream_id = 0;
  bool end_stream = false;
  bool padded = false;
  uint32_t flow_length = 0;  // the header's length, padding included: what flow control counts
  std::span<const uint8_t> data;
};

struct HeadersFrame {
  uint32_t stream_id = 0;
  bool end_stream = false;
  bool end_headers = false;
  std::span<const uint8_t> fragment;  // never empty
  bool padded = false;
  bool has_priority = false;
  PriorityFields priority;  // zero unless has_priority
};

struct PriorityFrame {
  uint32_t stream_id = 0;
  PriorityFields priority;
};

struct RstStreamFrame {
  uint32_t stream_id = 0;
  uint32_t error_code = 0;  // raw: peers may send codes this enum does not name
};

struct SettingsFrame {
  bool ack = false;
  std::span<const uint8_t> entries;  // a multiple of kSettingEntrySize bytes
  size_t count() const { return entries.size() / kSettingEntrySize; }
  Setting at(size_t i) const;  // i < count()
};

struct PushPromiseFrame {
  uint32_t stream_id = 0;
  bool end_headers = false;
  bool padded = false;
  uint32_t promised_stream_id = 0;  // 31 bits
  std::span<const uint8_t> fragment;
};

struct PingFrame {
  bool ack = false;
  std::array<uint8_t, kPingPayloadSize> data{};
};

struct GoawayFrame {
  uint32_t last_stream_id = 0;  // 31 bits
  uint32_t error_code = 0;
  std::span<const uint8_t> debug_data;
};

struct WindowUpdateFrame {
  uint32_t stream_id = 0;
  uint32_t increment = 0;  // 31 bits, never 0
};

struct ContinuationFrame {
  uint32_t stream_id = 0;
  bool end_headers = false;
  std::span<const uint8_t> fragment;
};

// A frame of a type this codec does not know; the payload is not looked at.
struct UnknownFrame {
  FrameHeader header{};
};

using Frame = std::variant<DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame,
                           PushPromiseFrame, PingFrame, GoawayFrame, WindowUpdateFrame,
                           ContinuationFrame, UnknownFrame>;

// How a bad frame ends:
//   kConnection       the connection is closed for a framing rule (RFC 7540 §5.4.1);
//   kEndOfConnection  the payload is too short for its fixed fields (pad length, priority fields,
//                     promised stream id): the peer's frame stream is unreadable, so the connection
//                     ends as if the peer had closed it;
//   kStream           the stream in `stream_id` is reset with `code` and the connection goes on.
enum class FrameFault : uint8_t { kNone, kConnection, kEndOfConnection, kStream };

struct FrameError {
  FrameFault fault = FrameFault::kNone;
  uint32_t stream_id = 0;  // the frame's stream: the stream to reset for kStream, context otherwise
  ErrorCode code = ErrorCode::kNoError;  // the RFC's code for the rule broken
  const char* description = "";          // static text naming the rule, for log lines
};

struct ParseResult {
  FrameError error;  // error.fault == kNone when `frame` holds the parsed frame
  Frame frame;       // UnknownFrame with the header when there is a fault
};

// Checks a frame header as soon as its 9 bytes are in, before the payload is read: a length above
// kMaxFramePayload is a connection fault (FRAME_SIZE_ERROR). Nothing else is decided by the header.
FrameError check_frame_header(const FrameHeader& h);

// Applies every rule that one complete frame shows by itself and returns the parsed frame or the
// fault. `payload` must be the h.length bytes that followed the header; any other size is a
// connection fault (INTERNAL_ERROR), as is a header that check_frame_header refuses.
//
// Faults, by frame (RFC 7540 §6; the code is the one in FrameError):
//   stream 0 on DATA, HEADERS, PRIORITY, RST_STREAM, PUSH_PROMISE, CONTINUATION   connection, PROTOCOL
//   stream other than 0 on SETTINGS, PING, GOAWAY                               connection, PROTOCOL
//   DATA / HEADERS / PUSH_PROMISE payload too short for pad length, priority
//     fields or promised stream id                                               end of connection
//   DATA / PUSH_PROMISE padding longer than the rest of the payload             connection, PROTOCOL
//   HEADERS with no fragment left after pad length, priority and padding        stream, PROTOCOL
//   PRIORITY payload not 5, RST_STREAM not 4, PING not 8, WINDOW_UPDATE not 4,
//     GOAWAY under 8                                                            connection, FRAME_SIZE
//   SETTINGS with ACK and a payload, or a payload not a multiple of 6           connection, FRAME_SIZE
//   SETTINGS_INITIAL_WINDOW_SIZE above kMaxWindowSize (any entry)               connection, FLOW_CONTROL
//   WINDOW_UPDATE increment 0: on stream 0                                      connection, PROTOCOL
//                              on another stream                                stream, PROTOCOL
// Other SETTINGS values, PRIORITY dependencies and the promised stream id are not checked; unknown
// frame types parse as UnknownFrame. Never reads outside `payload` and never allocates.
ParseResult parse_frame(const FrameHeader& h, std::span<const uint8_t> payload);

// ---- Writers: each appends complete frames to `out` (reserving room is the caller's concern). ----

void append_frame_header(std::string& out, const FrameHeader& h);
// One SETTINGS frame; more than kMaxSettingsPerFrame entries go out as several frames, so that no
// frame exceeds kMaxFramePayload (each is then acknowledged on its own, RFC 7540 §6.5.3).
void append_settings(std::string& out, std::span<const Setting> entries);
void append_settings_ack(std::string& out);
void append_ping(std::string& out, bool ack, const std::array<uint8_t, kPingPayloadSize>& data);
void append_rst_stream(std::string& out, uint32_t stream_id, ErrorCode code);
// Debug text beyond kMaxGoawayDebug bytes is cut: it is diagnostics only.
void append_goaway(std::string& out, uint32_t last_stream_id, ErrorCode code,
                   std::string_view debug);
void append_window_update(std::string& out, uint32_t stream_id, uint32_t increment);
// DATA without flags (this server ends streams with trailers and never pads). Data longer than
// kMaxFramePayload goes out as several frames; empty data is one empty frame.
void append_data(std::string& out, uint32_t stream_id, std::span<const uint8_t> data);
// A header block as one HEADERS frame with up to kMaxFramePayload bytes of it, then CONTINUATION
// frames of up to kMaxFramePayload bytes each, END_HEADERS on the last (RFC 7540 §6.10), END_STREAM
// on the HEADERS frame when asked. An empty block is one empty HEADERS frame.
void append_header_block(std::string& out, uint32_t stream_id, std::span<const uint8_t> block,
                         bool end_stream);

// ---- For log lines ----

// "DATA", "HEADERS", ..., "CONTINUATION", or "UNKNOWN_FRAME_TYPE_<n>" for other types.
std::string_view frame_type_name(uint8_t type);
// "NO_ERROR", "PROTOCOL_ERROR", ..., "HTTP_1_1_REQUIRED" (RFC 7540 §7), or "UNKNOWN_ERROR_CODE" for
// codes past them, which peers may send and must not be treated as errors of their own.
std::string_view error_code_name(uint32_t code);
// One line, e.g. "[FrameHeader HEADERS flags=END_STREAM|END_HEADERS stream=1 len=74]". Flags are
// named as the type defines them; other bits show as hex; "flags=" is left out when none are set.
std::string describe(const FrameHeader& h);

}  // namespace h2
