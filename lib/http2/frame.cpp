#include "lib/http2/frame.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace h2 {
namespace {

// The bytes are combined most significant first, so 0x01 0x02 gives 258. There is no bounds check:
// the caller must already know that two bytes are readable.
inline uint32_t read_u16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Bytes are widened to uint32_t before the shift, because a plain uint8_t promotes to int, where a
// first byte of 0x80 or more shifted by 24 would not fit. Four bytes must be readable at p.
inline uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Stores the low 16 bits of v, high byte first, and returns the position just past them so that
// the next field can be written from there.
inline uint8_t* write_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

// The 32-bit counterpart of write_u16, with the same byte order and the same returned position; p
// must have room for four bytes.
inline uint8_t* write_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

inline const char* as_chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Grows `out` by n bytes and returns where they start; for small frames, where one resize beats
// several appends.
inline uint8_t* grow(std::string& out, size_t n) {
  // An offset is kept rather than a pointer because resize may move the buffer. For the same
  // reason the returned pointer is good only until `out` grows again, so fixed fields must be
  // written before anything else is appended.
  const size_t old = out.size();
  out.resize(old + n);
  return reinterpret_cast<uint8_t*>(out.data()) + old;
}

inline void append_bytes(std::string& out, std::span<const uint8_t> bytes) {
  // An empty span may hold a null pointer, so nothing is passed to append in that case.
  if (!bytes.empty()) out.append(as_chars(bytes.data()), bytes.size());
}

// Builds the header in a stack buffer and appends it. The payload, if there is one, is appended by
// the caller and must be exactly `length` bytes, or the reader loses the frame boundary.
inline void append_header(std::string& out, uint32_t length, FrameType type, uint8_t flag_bits,
                          uint32_t stream_id) {
  uint8_t buf[kFrameHeaderSize];
  encode_frame_header(buf, {length, static_cast<uint8_t>(type), flag_bits, stream_id});
  out.append(as_chars(buf), kFrameHeaderSize);
}

// ---- Results ----
// The parsers below fill the caller's ParseResult in place: building a frame on the stack from
// byte-sized fields and then copying it out costs store-forwarding stalls on every frame.

void fail(ParseResult& r, const FrameHeader& h, FrameFault fault, ErrorCode code, const char* why) {
  // Only the pointer `why` is stored, so it must be a string literal or other text that outlives
  // the result.
  r.error = FrameError{fault, h.stream_id, code, why};
  r.frame = UnknownFrame{h};
}
void connection_fault(ParseResult& r, const FrameHeader& h, ErrorCode code, const char* why) {
  fail(r, h, FrameFault::kConnection, code, why);
}
// The payload cannot even hold its fixed fields; RFC 7540 §4.2 calls that a frame size error.
void end_of_connection(ParseResult& r, const FrameHeader& h, const char* why) {
  fail(r, h, FrameFault::kEndOfConnection, ErrorCode::kFrameSizeError, why);
}
void stream_fault(ParseResult& r, const FrameHeader& h, ErrorCode code, const char* why) {
  fail(r, h, FrameFault::kStream, code, why);
}

// Needs five readable bytes. The top bit of the first word is the exclusive flag and the other 31
// are the dependency: 80 00 00 03 10 gives exclusive, dependency 3 and a raw weight of 16.
PriorityFields read_priority(const uint8_t* p) {
  const uint32_t word = read_u32(p);
  return PriorityFields{word & kStreamIdMask, (word >> 31) != 0, p[4]};
}

// ---- One parser per type (RFC 7540 §6.1 to §6.10). Each checks first, then fills r. ----

void parse_data(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id == 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "DATA frame on stream 0");
  }
  const bool padded = (h.flags & flags::kPadded) != 0;
  size_t pos = 0;
  size_t pad = 0;
  if (padded) {
    // The pad length byte must exist before p[0] is read; a padded frame with an empty payload
    // stops here.
    if (p.size() < kPadLengthSize) {
      return end_of_connection(r, h, "DATA frame too short for its pad length");
    }
    pad = p[0];
    pos = kPadLengthSize;
  }
  // pos is at most p.size() after the check above, so the subtraction cannot wrap. For a 5-byte
  // payload starting with 2, rest is 4 and the data is the two bytes at offsets 1 and 2. A pad
  // equal to rest is accepted and leaves empty data.
  const size_t rest = p.size() - pos;
  if (pad > rest) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "DATA padding longer than its payload");
  }
  auto& f = r.frame.emplace<DataFrame>();
  f.stream_id = h.stream_id;
  f.end_stream = (h.flags & flags::kEndStream) != 0;
  f.padded = padded;
  f.flow_length = h.length;
  f.data = p.subspan(pos, rest - pad);
}

void parse_headers(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id == 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "HEADERS frame on stream 0");
  }
  const bool padded = (h.flags & flags::kPadded) != 0;
  const bool has_priority = (h.flags & flags::kPriority) != 0;
  size_t pos = 0;
  size_t pad = 0;
  if (padded) {
    if (p.size() < kPadLengthSize) {
      return end_of_connection(r, h, "HEADERS frame too short for its pad length");
    }
    pad = p[0];
    pos = kPadLengthSize;
  }
  // The priority fields are only located here and decoded once the remaining checks have passed,
  // so their offset is kept while pos moves on to the fragment.
  const size_t priority_at = pos;
  if (has_priority) {
    if (p.size() - pos < kPriorityFieldsSize) {
      return end_of_connection(r, h, "HEADERS frame too short for its priority fields");
    }
    pos += kPriorityFieldsSize;
  }
  // Padding that eats the whole rest leaves no fragment either; both reset just this stream.
  const size_t rest = p.size() - pos;
  // With both optional parts in a 10-byte payload, pos is 1 + 5 = 6 and rest is 4: a pad of 3
  // leaves a one-byte fragment, a pad of 4 is a fault. This test is >= where DATA and PUSH_PROMISE
  // use >, because those two may end up empty.
  if (pad >= rest) {
    return stream_fault(r, h, ErrorCode::kProtocolError, "HEADERS frame with no header block fragment");
  }
  auto& f = r.frame.emplace<HeadersFrame>();
  f.stream_id = h.stream_id;
  f.end_stream = (h.flags & flags::kEndStream) != 0;
  f.end_headers = (h.flags & flags::kEndHeaders) != 0;
  f.fragment = p.subspan(pos, rest - pad);
  f.padded = padded;
  f.has_priority = has_priority;
  if (has_priority) f.priority = read_priority(p.data() + priority_at);
}

void parse_priority(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id == 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "PRIORITY frame on stream 0");
  }
  // The size must match exactly, which also guarantees the five bytes that read_priority reads.
  if (p.size() != kPriorityFieldsSize) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError, "PRIORITY payload not 5 bytes");
  }
  auto& f = r.frame.emplace<PriorityFrame>();
  f.stream_id = h.stream_id;
  f.priority = read_priority(p.data());
}

void parse_rst_stream(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id == 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "RST_STREAM frame on stream 0");
  }
  if (p.size() != kRstStreamPayloadSize) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError, "RST_STREAM payload not 4 bytes");
  }
  auto& f = r.frame.emplace<RstStreamFrame>();
  f.stream_id = h.stream_id;
  // All 32 bits are kept, with no mask and no conversion to ErrorCode, so a code outside the enum
  // reaches the caller unchanged.
  f.error_code = read_u32(p.data());
}

void parse_settings(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id != 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "SETTINGS frame on a stream");
  }
  const bool ack = (h.flags & flags::kAck) != 0;
  // An acknowledgement carries no entries, so this comes before the entry checks; an ACK with an
  // empty payload passes them all and yields a count of 0.
  if (ack && !p.empty()) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError, "SETTINGS ACK with a payload");
  }
  // Whole entries are what keep the loop below, and later SettingsFrame::at, within the payload.
  // An empty payload passes as zero entries.
  if (p.size() % kSettingEntrySize != 0) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError,
                            "SETTINGS payload not a multiple of 6 bytes");
  }
  // Every entry counts, not just the first or last one (RFC 7540 §6.5.2).
  for (size_t off = 0; off < p.size(); off += kSettingEntrySize) {
    // An entry is a 16-bit id followed by a 32-bit value, hence the offset of 2. The value is
    // compared unsigned, so 0x80000000 is refused. Entries with other ids pass through unexamined.
    if (read_u16(p.data() + off) == static_cast<uint16_t>(SettingId::kInitialWindowSize) &&
        read_u32(p.data() + off + 2) > kMaxWindowSize) {
      return connection_fault(r, h, ErrorCode::kFlowControlError,
                              "SETTINGS_INITIAL_WINDOW_SIZE above 2147483647");
    }
  }
  auto& f = r.frame.emplace<SettingsFrame>();
  f.ack = ack;
  // The entries stay in wire form and are decoded on demand by at(), which avoids any allocation
  // here.
  f.entries = p;
}

void parse_push_promise(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id == 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "PUSH_PROMISE frame on stream 0");
  }
  const bool padded = (h.flags & flags::kPadded) != 0;
  size_t pos = 0;
  size_t pad = 0;
  if (padded) {
    if (p.size() < kPadLengthSize) {
      return end_of_connection(r, h, "PUSH_PROMISE frame too short for its pad length");
    }
    pad = p[0];
    pos = kPadLengthSize;
  }
  // The promised id comes after the optional pad length, so the minimum payload is 4 bytes without
  // padding and 5 with it.
  if (p.size() - pos < kPromisedStreamIdSize) {
    return end_of_connection(r, h, "PUSH_PROMISE frame too short for its promised stream id");
  }
  const size_t promised_at = pos;
  pos += kPromisedStreamIdSize;
  // The pad is measured against what follows the promised id, so padding can never overlap the id.
  // A 9-byte padded payload has pos 5 and rest 4: a pad of 4 gives an empty fragment, a pad of 5
  // is a connection fault.
  const size_t rest = p.size() - pos;
  if (pad > rest) {
    return connection_fault(r, h, ErrorCode::kProtocolError,
                            "PUSH_PROMISE padding longer than its payload");
  }
  auto& f = r.frame.emplace<PushPromiseFrame>();
  f.stream_id = h.stream_id;
  f.end_headers = (h.flags & flags::kEndHeaders) != 0;
  f.padded = padded;
  f.promised_stream_id = read_u32(p.data() + promised_at) & kStreamIdMask;
  f.fragment = p.subspan(pos, rest - pad);
}

void parse_ping(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id != 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "PING frame on a stream");
  }
  if (p.size() != kPingPayloadSize) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError, "PING payload not 8 bytes");
  }
  auto& f = r.frame.emplace<PingFrame>();
  f.ack = (h.flags & flags::kAck) != 0;
  // The eight bytes are copied, not viewed, so a PingFrame stays usable after the payload buffer
  // is reused. The exact size check above keeps the read in bounds.
  std::memcpy(f.data.data(), p.data(), kPingPayloadSize);
}

void parse_goaway(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id != 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "GOAWAY frame on a stream");
  }
  // This is a minimum and not an exact size, because whatever follows the two fixed words is debug
  // data, possibly none.
  if (p.size() < kGoawayFixedSize) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError, "GOAWAY payload under 8 bytes");
  }
  auto& f = r.frame.emplace<GoawayFrame>();
  f.last_stream_id = read_u32(p.data()) & kStreamIdMask;
  f.error_code = read_u32(p.data() + 4);
  f.debug_data = p.subspan(kGoawayFixedSize);
}

void parse_window_update(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  // The size is checked before the stream is considered, so a wrong size is a connection fault
  // even on a nonzero stream.
  if (p.size() != kWindowUpdatePayloadSize) {
    return connection_fault(r, h, ErrorCode::kFrameSizeError, "WINDOW_UPDATE payload not 4 bytes");
  }
  // The reserved bit is dropped before the zero test, so a raw 0x80000000 counts as an increment
  // of 0.
  const uint32_t increment = read_u32(p.data()) & kStreamIdMask;
  // RFC 7540 §6.9: a zero increment is an error of whatever the frame applies to.
  if (increment == 0) {
    if (h.stream_id == 0) {
      return connection_fault(r, h, ErrorCode::kProtocolError,
                              "WINDOW_UPDATE increment 0 on stream 0");
    }
    return stream_fault(r, h, ErrorCode::kProtocolError, "WINDOW_UPDATE increment 0");
  }
  auto& f = r.frame.emplace<WindowUpdateFrame>();
  f.stream_id = h.stream_id;
  f.increment = increment;
}

void parse_continuation(const FrameHeader& h, std::span<const uint8_t> p, ParseResult& r) {
  if (h.stream_id == 0) {
    return connection_fault(r, h, ErrorCode::kProtocolError, "CONTINUATION frame on stream 0");
  }
  // No size check is needed, since the whole payload is the fragment and it may be empty. Whether
  // a header block is actually open on this stream is not known here.
  auto& f = r.frame.emplace<ContinuationFrame>();
  f.stream_id = h.stream_id;
  f.end_headers = (h.flags & flags::kEndHeaders) != 0;
  f.fragment = p;
}

// ---- Names ----

constexpr std::string_view kKnownTypeNames[] = {
    "DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
    "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION",
};
// Types below this count index kKnownTypeNames directly, so that array must stay in the order of
// the FrameType values with no gaps.
constexpr size_t kKnownTypes = std::size(kKnownTypeNames);

// "UNKNOWN_FRAME_TYPE_255" is the longest name.
constexpr size_t kTypeNameCapacity = 24;

// Holds the text and length for each possible type byte. Lengths are stored apart because the text
// is not relied on to be null-terminated.
struct TypeNameTable {
  std::array<std::array<char, kTypeNameCapacity>, 256> text{};
  std::array<uint8_t, 256> size{};
};

// Every name is built at compile time, so frame_type_name can hand out views with no allocation.
constexpr TypeNameTable make_type_names() {
  TypeNameTable t;
  for (size_t type = 0; type < 256; ++type) {
    auto& out = t.text[type];
    size_t n = 0;
    if (type < kKnownTypes) {
      for (char c : kKnownTypeNames[type]) out[n++] = c;
    } else {
      // The prefix takes 19 characters and a type at most 3 digits, so the longest name uses 22 of
      // the 24 available.
      for (char c : std::string_view("UNKNOWN_FRAME_TYPE_")) out[n++] = c;
      char digits[3];
      size_t d = 0;
      // Digits come out lowest first and are copied back in reverse: 255 yields 5, 5, 2 and is
      // written as 255. A value of 0 would produce no digits, but type 0 is a known name and never
      // gets here.
      for (size_t v = type; v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0) out[n++] = digits[--d];
    }
    t.size[type] = static_cast<uint8_t>(n);
  }
  return t;
}

// Being constexpr, the table is built by the compiler, and a write past a name's array would fail
// the build instead of corrupting memory.
constexpr TypeNameTable kTypeNames = make_type_names();

struct FlagName {
  uint8_t bit;
  std::string_view name;
};

// Flag names by type (RFC 7540 §6); types without flags have an empty list.
std::span<const FlagName> flag_names(uint8_t type) {
  // These arrays are static so that the returned span stays valid after the call. They are kept
  // per type because one bit can have two meanings: 0x1 is END_STREAM on DATA but ACK on SETTINGS.
  // Their order is the order in which describe prints the names.
  static constexpr FlagName kData[] = {{flags::kEndStream, "END_STREAM"}, {flags::kPadded, "PADDED"}};
  static constexpr FlagName kHeaders[] = {{flags::kEndStream, "END_STREAM"},
                                          {flags::kEndHeaders, "END_HEADERS"},
                                          {flags::kPadded, "PADDED"},
                                          {flags::kPriority, "PRIORITY"}};
  static constexpr FlagName kAckOnly[] = {{flags::kAck, "ACK"}};
  static constexpr FlagName kPushPromise[] = {{flags::kEndHeaders, "END_HEADERS"},
                                              {flags::kPadded, "PADDED"}};
  static constexpr FlagName kContinuation[] = {{flags::kEndHeaders, "END_HEADERS"}};
  switch (static_cast<FrameType>(type)) {
    case FrameType::kData: return kData;
    case FrameType::kHeaders: return kHeaders;
    case FrameType::kSettings:
    case FrameType::kPing: return kAckOnly;
    case FrameType::kPushPromise: return kPushPromise;
    case FrameType::kContinuation: return kContinuation;
    default: return {};
  }
}

}  // namespace

// ---- Header ----

FrameHeader decode_frame_header(const uint8_t* p) {
  // The length is a 24-bit big-endian number, so 00 40 00 gives 16384; type and flags follow at
  // offsets 3 and 4, and the stream id at 5.
  return FrameHeader{(uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], p[3], p[4],
                     read_u32(p + 5) & kStreamIdMask};
}

uint8_t* encode_frame_header(uint8_t* p, const FrameHeader& h) {
  p[0] = static_cast<uint8_t>(h.length >> 16);
  p[1] = static_cast<uint8_t>(h.length >> 8);
  p[2] = static_cast<uint8_t>(h.length);
  p[3] = h.type;
  p[4] = h.flags;
  // write_u32 ends at p + 9, so the returned pointer is where the payload starts.
  return write_u32(p + 5, h.stream_id & kStreamIdMask);
}

FrameError check_frame_header(const FrameHeader& h) {
  if (h.length > kMaxFramePayload) {
    return FrameError{FrameFault::kConnection, h.stream_id, ErrorCode::kFrameSizeError,
                      "frame payload longer than 16384 bytes"};
  }
  return FrameError{};
}

Setting SettingsFrame::at(size_t i) const {
  // There is no range check on i; an index at or beyond count() would read past the payload.
  const uint8_t* p = entries.data() + i * kSettingEntrySize;
  return Setting{static_cast<uint16_t>(read_u16(p)), read_u32(p + 2)};
}

ParseResult parse_frame(const FrameHeader& h, std::span<const uint8_t> payload) {
  ParseResult r;  // the one object returned, so every parser writes straight into the caller's
  // A header that passes leaves r.error at kNone. The parsers touch the error only when they fail,
  // so success needs no further step.
  r.error = check_frame_header(h);
  if (r.error.fault != FrameFault::kNone) {
    r.frame = UnknownFrame{h};
    return r;
  }
  // From here on payload.size() is both the declared length and at most 16384, so the parsers can
  // take all their bounds from the span alone.
  if (payload.size() != h.length) {
    connection_fault(r, h, ErrorCode::kInternalError, "payload size differs from frame length");
    return r;
  }
  // FrameType has a fixed underlying type, so casting any byte to it is well defined and unlisted
  // values fall to the default case.
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData: parse_data(h, payload, r); break;
    case FrameType::kHeaders: parse_headers(h, payload, r); break;
    case FrameType::kPriority: parse_priority(h, payload, r); break;
    case FrameType::kRstStream: parse_rst_stream(h, payload, r); break;
    case FrameType::kSettings: parse_settings(h, payload, r); break;
    case FrameType::kPushPromise: parse_push_promise(h, payload, r); break;
    case FrameType::kPing: parse_ping(h, payload, r); break;
    case FrameType::kGoaway: parse_goaway(h, payload, r); break;
    case FrameType::kWindowUpdate: parse_window_update(h, payload, r); break;
    case FrameType::kContinuation: parse_continuation(h, payload, r); break;
    default:
      // RFC 7540 §4.1: frames of unknown type are ignored, whatever their payload.
      r.frame = UnknownFrame{h};
      break;
  }
  return r;
}

// ---- Writers ----

void append_frame_header(std::string& out, const FrameHeader& h) {
  encode_frame_header(grow(out, kFrameHeaderSize), h);
}

void append_settings(std::string& out, std::span<const Setting> entries) {
  // The body runs before the test so that an empty list still produces one SETTINGS frame with
  // length 0.
  do {
    // A frame holds at most 16384 / 6 = 2730 entries, so 3000 entries become frames of 2730 and
    // 270.
    const size_t n = std::min(entries.size(), kMaxSettingsPerFrame);
    const auto length = static_cast<uint32_t>(n * kSettingEntrySize);
    uint8_t* p = grow(out, kFrameHeaderSize + length);
    p = encode_frame_header(p, {length, static_cast<uint8_t>(FrameType::kSettings), 0, 0});
    for (size_t i = 0; i < n; ++i) {
      p = write_u16(p, entries[i].id);
      p = write_u32(p, entries[i].value);
    }
    entries = entries.subspan(n);
  } while (!entries.empty());
}

void append_settings_ack(std::string& out) {
  append_header(out, 0, FrameType::kSettings, flags::kAck, 0);
}

void append_ping(std::string& out, bool ack, const std::array<uint8_t, kPingPayloadSize>& data) {
  uint8_t* p = grow(out, kFrameHeaderSize + kPingPayloadSize);
  // PING belongs to the connection, so the stream id is 0; parse_ping refuses any other.
  p = encode_frame_header(p, {kPingPayloadSize, static_cast<uint8_t>(FrameType::kPing),
                              ack ? flags::kAck : uint8_t{0}, 0});
  std::memcpy(p, data.data(), kPingPayloadSize);
}

void append_rst_stream(std::string& out, uint32_t stream_id, ErrorCode code) {
  uint8_t* p = grow(out, kFrameHeaderSize + kRstStreamPayloadSize);
  p = encode_frame_header(
      p, {kRstStreamPayloadSize, static_cast<uint8_t>(FrameType::kRstStream), 0, stream_id});
  write_u32(p, static_cast<uint32_t>(code));
}

void append_goaway(std::string& out, uint32_t last_stream_id, ErrorCode code,
                   std::string_view debug) {
  // Cutting first keeps the length field and the appended text in agreement, and the payload
  // within kMaxFramePayload.
  debug = debug.substr(0, kMaxGoawayDebug);
  const auto length = static_cast<uint32_t>(kGoawayFixedSize + debug.size());
  // Only the fixed part is grown here, while `length` already counts the debug text. Both words
  // must be written through p before the final append, which may move the buffer.
  uint8_t* p = grow(out, kFrameHeaderSize + kGoawayFixedSize);
  p = encode_frame_header(p, {length, static_cast<uint8_t>(FrameType::kGoaway), 0, 0});
  p = write_u32(p, last_stream_id & kStreamIdMask);
  write_u32(p, static_cast<uint32_t>(code));
  out.append(debug);
}

void append_window_update(std::string& out, uint32_t stream_id, uint32_t increment) {
  uint8_t* p = grow(out, kFrameHeaderSize + kWindowUpdatePayloadSize);
  p = encode_frame_header(
      p, {kWindowUpdatePayloadSize, static_cast<uint8_t>(FrameType::kWindowUpdate), 0, stream_id});
  // The mask clears the reserved bit but does not guard against 0: an increment of 0 is written as
  // it is, and parse_window_update treats that as a fault.
  write_u32(p, increment & kStreamIdMask);
}

void append_data(std::string& out, uint32_t stream_id, std::span<const uint8_t> data) {
  // 40000 bytes go out as 16384, 16384 and 7232. `data` must not point into `out`, since appending
  // the header may move that buffer.
  do {
    const size_t n = std::min<size_t>(data.size(), kMaxFramePayload);
    append_header(out, static_cast<uint32_t>(n), FrameType::kData, 0, stream_id);
    append_bytes(out, data.first(n));
    data = data.subspan(n);
  } while (!data.empty());
}

void append_header_block(std::string& out, uint32_t stream_id, std::span<const uint8_t> block,
                         bool end_stream) {
  FrameType type = FrameType::kHeaders;
  uint8_t flag_bits = end_stream ? flags::kEndStream : uint8_t{0};
  do {
    const size_t n = std::min<size_t>(block.size(), kMaxFramePayload);
    // The block shrinks on each pass, so this holds exactly when the rest fits in the current
    // frame. A block of exactly 16384 bytes is therefore one HEADERS frame with END_HEADERS and no
    // empty CONTINUATION after it.
    if (n == block.size()) flag_bits |= flags::kEndHeaders;
    append_header(out, static_cast<uint32_t>(n), type, flag_bits, stream_id);
    append_bytes(out, block.first(n));
    block = block.subspan(n);
    // RFC 7540 §6.10: END_STREAM lives on the HEADERS frame only.
    type = FrameType::kContinuation;
    // Clearing the flags keeps END_STREAM off the continuations; END_HEADERS is set again at the
    // top of the loop for the last one.
    flag_bits = 0;
  } while (!block.empty());
}

// ---- Names ----

std::string_view frame_type_name(uint8_t type) {
  // Any byte is a valid index into the 256 entries, and the view refers to static storage, so it
  // never expires.
  return std::string_view(kTypeNames.text[type].data(), kTypeNames.size[type]);
}

std::string_view error_code_name(uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",        "PROTOCOL_ERROR", "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",   "FRAME_SIZE_ERROR", "REFUSED_STREAM",   "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",   "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(ErrorCode::kHttp11Required) + 1);
  return code < std::size(kNames) ? kNames[code] : "UNKNOWN_ERROR_CODE";
}

std::string describe(const FrameHeader& h) {
  std::string s = "[FrameHeader ";
  s += frame_type_name(h.type);
  if (h.flags != 0) {
    s += " flags=";
    uint8_t rest = h.flags;
    bool first = true;
    for (const FlagName& f : flag_names(h.type)) {
      if ((h.flags & f.bit) == 0) continue;
      if (!first) s += '|';
      s += f.name;
      // Named bits are removed from rest, so only those unknown to this type reach the hex part.
      // SETTINGS with flags 0x5 prints as ACK|0x4.
      rest = static_cast<uint8_t>(rest & ~f.bit);
      first = false;
    }
    if (rest != 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      if (!first) s += '|';
      s += "0x";
      // The high digit is left out when it is zero, so leftover bits print as 0x4 or 0x44 but not
      // as 0x04.
      if (rest >= 0x10) s += kHex[rest >> 4];
      s += kHex[rest & 0xf];
    }
  }
  s += " stream=";
  s += std::to_string(h.stream_id);
  s += " len=";
  s += std::to_string(h.length);
  s += ']';
  return s;
}

}  // namespace h2
