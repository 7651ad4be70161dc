#include "lib/http2/frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace h2 {
namespace {

inline uint32_t read_u16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

inline uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint8_t* write_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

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
  const size_t old = out.size();
  out.resize(old + n);
  return reinterpret_cast<uint8_t*>(out.data()) + old;
}

inline void append_bytes(std::string& out, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) out.append(as_chars(bytes.data()), bytes.size());
}

inline void append_header(std::string& out, uint32_t length, FrameType type, uint8_t flag_bits,
                          uint32_t stream_id) {
  uint8_t buf[kFrameHeaderSize];
  encode_frame_header(buf, {length, static_cast<uint8_t>(type), flag_bits, stream_id});
  out.append(as_chars(buf), kFrameHeaderSize);
}

// ---- Fault results ----

ParseResult fail(const FrameHeader& h, FrameFault fault, ErrorCode code, const char* why) {
  return {FrameError{fault, h.stream_id, code, why}, UnknownFrame{h}};
}
ParseResult connection_fault(const FrameHeader& h, ErrorCode code, const char* why) {
  return fail(h, FrameFault::kConnection, code, why);
}
// The payload cannot even hold its fixed fields; RFC 7540 §4.2 calls that a frame size error.
ParseResult end_of_connection(const FrameHeader& h, const char* why) {
  return fail(h, FrameFault::kEndOfConnection, ErrorCode::kFrameSizeError, why);
}
ParseResult stream_fault(const FrameHeader& h, ErrorCode code, const char* why) {
  return fail(h, FrameFault::kStream, code, why);
}
ParseResult ok(Frame frame) { return {FrameError{}, std::move(frame)}; }

PriorityFields read_priority(const uint8_t* p) {
  const uint32_t word = read_u32(p);
  return PriorityFields{word & kStreamIdMask, (word >> 31) != 0, p[4]};
}

// ---- One parser per type (RFC 7540 §6.1 to §6.10) ----

ParseResult parse_data(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id == 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "DATA frame on stream 0");
  }
  const bool padded = (h.flags & flags::kPadded) != 0;
  size_t pos = 0;
  size_t pad = 0;
  if (padded) {
    if (p.size() < kPadLengthSize) return end_of_connection(h, "DATA frame too short for its pad length");
    pad = p[0];
    pos = kPadLengthSize;
  }
  const size_t rest = p.size() - pos;
  if (pad > rest) {
    return connection_fault(h, ErrorCode::kProtocolError, "DATA padding longer than its payload");
  }
  return ok(DataFrame{h.stream_id, (h.flags & flags::kEndStream) != 0, padded, h.length,
                      p.subspan(pos, rest - pad)});
}

ParseResult parse_headers(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id == 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "HEADERS frame on stream 0");
  }
  HeadersFrame f;
  f.stream_id = h.stream_id;
  f.end_stream = (h.flags & flags::kEndStream) != 0;
  f.end_headers = (h.flags & flags::kEndHeaders) != 0;
  f.padded = (h.flags & flags::kPadded) != 0;
  f.has_priority = (h.flags & flags::kPriority) != 0;
  size_t pos = 0;
  size_t pad = 0;
  if (f.padded) {
    if (p.size() < kPadLengthSize) {
      return end_of_connection(h, "HEADERS frame too short for its pad length");
    }
    pad = p[0];
    pos = kPadLengthSize;
  }
  if (f.has_priority) {
    if (p.size() - pos < kPriorityFieldsSize) {
      return end_of_connection(h, "HEADERS frame too short for its priority fields");
    }
    f.priority = read_priority(p.data() + pos);
    pos += kPriorityFieldsSize;
  }
  // Padding that eats the whole rest leaves no fragment either; both reset just this stream.
  const size_t rest = p.size() - pos;
  if (pad >= rest) {
    return stream_fault(h, ErrorCode::kProtocolError, "HEADERS frame with no header block fragment");
  }
  f.fragment = p.subspan(pos, rest - pad);
  return ok(f);
}

ParseResult parse_priority(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id == 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "PRIORITY frame on stream 0");
  }
  if (p.size() != kPriorityFieldsSize) {
    return connection_fault(h, ErrorCode::kFrameSizeError, "PRIORITY payload not 5 bytes");
  }
  return ok(PriorityFrame{h.stream_id, read_priority(p.data())});
}

ParseResult parse_rst_stream(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id == 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "RST_STREAM frame on stream 0");
  }
  if (p.size() != kRstStreamPayloadSize) {
    return connection_fault(h, ErrorCode::kFrameSizeError, "RST_STREAM payload not 4 bytes");
  }
  return ok(RstStreamFrame{h.stream_id, read_u32(p.data())});
}

ParseResult parse_settings(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id != 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "SETTINGS frame on a stream");
  }
  const bool ack = (h.flags & flags::kAck) != 0;
  if (ack && !p.empty()) {
    return connection_fault(h, ErrorCode::kFrameSizeError, "SETTINGS ACK with a payload");
  }
  if (p.size() % kSettingEntrySize != 0) {
    return connection_fault(h, ErrorCode::kFrameSizeError,
                            "SETTINGS payload not a multiple of 6 bytes");
  }
  // Every entry counts, not just the first or last one (RFC 7540 §6.5.2).
  for (size_t off = 0; off < p.size(); off += kSettingEntrySize) {
    if (read_u16(p.data() + off) == static_cast<uint16_t>(SettingId::kInitialWindowSize) &&
        read_u32(p.data() + off + 2) > kMaxWindowSize) {
      return connection_fault(h, ErrorCode::kFlowControlError,
                              "SETTINGS_INITIAL_WINDOW_SIZE above 2147483647");
    }
  }
  return ok(SettingsFrame{ack, p});
}

ParseResult parse_push_promise(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id == 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "PUSH_PROMISE frame on stream 0");
  }
  PushPromiseFrame f;
  f.stream_id = h.stream_id;
  f.end_headers = (h.flags & flags::kEndHeaders) != 0;
  f.padded = (h.flags & flags::kPadded) != 0;
  size_t pos = 0;
  size_t pad = 0;
  if (f.padded) {
    if (p.size() < kPadLengthSize) {
      return end_of_connection(h, "PUSH_PROMISE frame too short for its pad length");
    }
    pad = p[0];
    pos = kPadLengthSize;
  }
  if (p.size() - pos < kPromisedStreamIdSize) {
    return end_of_connection(h, "PUSH_PROMISE frame too short for its promised stream id");
  }
  f.promised_stream_id = read_u32(p.data() + pos) & kStreamIdMask;
  pos += kPromisedStreamIdSize;
  const size_t rest = p.size() - pos;
  if (pad > rest) {
    return connection_fault(h, ErrorCode::kProtocolError,
                            "PUSH_PROMISE padding longer than its payload");
  }
  f.fragment = p.subspan(pos, rest - pad);
  return ok(f);
}

ParseResult parse_ping(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id != 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "PING frame on a stream");
  }
  if (p.size() != kPingPayloadSize) {
    return connection_fault(h, ErrorCode::kFrameSizeError, "PING payload not 8 bytes");
  }
  PingFrame f;
  f.ack = (h.flags & flags::kAck) != 0;
  std::memcpy(f.data.data(), p.data(), kPingPayloadSize);
  return ok(f);
}

ParseResult parse_goaway(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id != 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "GOAWAY frame on a stream");
  }
  if (p.size() < kGoawayFixedSize) {
    return connection_fault(h, ErrorCode::kFrameSizeError, "GOAWAY payload under 8 bytes");
  }
  return ok(GoawayFrame{read_u32(p.data()) & kStreamIdMask, read_u32(p.data() + 4),
                        p.subspan(kGoawayFixedSize)});
}

ParseResult parse_window_update(const FrameHeader& h, std::span<const uint8_t> p) {
  if (p.size() != kWindowUpdatePayloadSize) {
    return connection_fault(h, ErrorCode::kFrameSizeError, "WINDOW_UPDATE payload not 4 bytes");
  }
  const uint32_t increment = read_u32(p.data()) & kStreamIdMask;
  // RFC 7540 §6.9: a zero increment is an error of whatever the frame applies to.
  if (increment == 0) {
    if (h.stream_id == 0) {
      return connection_fault(h, ErrorCode::kProtocolError, "WINDOW_UPDATE increment 0 on stream 0");
    }
    return stream_fault(h, ErrorCode::kProtocolError, "WINDOW_UPDATE increment 0");
  }
  return ok(WindowUpdateFrame{h.stream_id, increment});
}

ParseResult parse_continuation(const FrameHeader& h, std::span<const uint8_t> p) {
  if (h.stream_id == 0) {
    return connection_fault(h, ErrorCode::kProtocolError, "CONTINUATION frame on stream 0");
  }
  return ok(ContinuationFrame{h.stream_id, (h.flags & flags::kEndHeaders) != 0, p});
}

// ---- Names ----

constexpr std::string_view kKnownTypeNames[] = {
    "DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
    "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION",
};
constexpr size_t kKnownTypes = std::size(kKnownTypeNames);

// "UNKNOWN_FRAME_TYPE_255" is the longest name.
constexpr size_t kTypeNameCapacity = 24;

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
      for (char c : std::string_view("UNKNOWN_FRAME_TYPE_")) out[n++] = c;
      char digits[3];
      size_t d = 0;
      for (size_t v = type; v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0) out[n++] = digits[--d];
    }
    t.size[type] = static_cast<uint8_t>(n);
  }
  return t;
}

constexpr TypeNameTable kTypeNames = make_type_names();

struct FlagName {
  uint8_t bit;
  std::string_view name;
};

// Flag names by type (RFC 7540 §6); types without flags have an empty list.
std::span<const FlagName> flag_names(uint8_t type) {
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
  return FrameHeader{(uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], p[3], p[4],
                     read_u32(p + 5) & kStreamIdMask};
}

uint8_t* encode_frame_header(uint8_t* p, const FrameHeader& h) {
  p[0] = static_cast<uint8_t>(h.length >> 16);
  p[1] = static_cast<uint8_t>(h.length >> 8);
  p[2] = static_cast<uint8_t>(h.length);
  p[3] = h.type;
  p[4] = h.flags;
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
  const uint8_t* p = entries.data() + i * kSettingEntrySize;
  return Setting{static_cast<uint16_t>(read_u16(p)), read_u32(p + 2)};
}

ParseResult parse_frame(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (FrameError e = check_frame_header(h); e.fault != FrameFault::kNone) {
    return {e, UnknownFrame{h}};
  }
  if (payload.size() != h.length) {
    return connection_fault(h, ErrorCode::kInternalError, "payload size differs from frame length");
  }
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData: return parse_data(h, payload);
    case FrameType::kHeaders: return parse_headers(h, payload);
    case FrameType::kPriority: return parse_priority(h, payload);
    case FrameType::kRstStream: return parse_rst_stream(h, payload);
    case FrameType::kSettings: return parse_settings(h, payload);
    case FrameType::kPushPromise: return parse_push_promise(h, payload);
    case FrameType::kPing: return parse_ping(h, payload);
    case FrameType::kGoaway: return parse_goaway(h, payload);
    case FrameType::kWindowUpdate: return parse_window_update(h, payload);
    case FrameType::kContinuation: return parse_continuation(h, payload);
  }
  // RFC 7540 §4.1: frames of unknown type are ignored, whatever their payload.
  return ok(UnknownFrame{h});
}

// ---- Writers ----

void append_frame_header(std::string& out, const FrameHeader& h) {
  encode_frame_header(grow(out, kFrameHeaderSize), h);
}

void append_settings(std::string& out, std::span<const Setting> entries) {
  do {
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
  debug = debug.substr(0, kMaxGoawayDebug);
  const auto length = static_cast<uint32_t>(kGoawayFixedSize + debug.size());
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
  write_u32(p, increment & kStreamIdMask);
}

void append_data(std::string& out, uint32_t stream_id, std::span<const uint8_t> data) {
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
    if (n == block.size()) flag_bits |= flags::kEndHeaders;
    append_header(out, static_cast<uint32_t>(n), type, flag_bits, stream_id);
    append_bytes(out, block.first(n));
    block = block.subspan(n);
    // RFC 7540 §6.10: END_STREAM lives on the HEADERS frame only.
    type = FrameType::kContinuation;
    flag_bits = 0;
  } while (!block.empty());
}

// ---- Names ----

std::string_view frame_type_name(uint8_t type) {
  return std::string_view(kTypeNames.text[type].data(), kTypeNames.size[type]);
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
      rest = static_cast<uint8_t>(rest & ~f.bit);
      first = false;
    }
    if (rest != 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      if (!first) s += '|';
      s += "0x";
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
