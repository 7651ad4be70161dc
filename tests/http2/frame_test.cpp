// Frame codec: header layout, every per-frame rule as a table of fault rows, every type's happy path,
// writers to the byte, header block and DATA splitting, and the log names.
#include "lib/http2/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace h2 {
namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::bytes_from_hex;
using testsupport::compact_hex;

// A whole frame: a 9-byte header whose length is the payload's, then the payload. The stream id is
// written as given, reserved bit included.
Bytes wire(uint8_t type, uint8_t flag_bits, uint32_t stream, std::string_view payload_hex) {
  // The hex may hold spaces, which the tables use to set fields apart: "04 616263" is a pad length
  // followed by three bytes.
  Bytes payload = bytes_from_hex(payload_hex);
  Bytes out(kFrameHeaderSize + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  // The length is 24 bits, high byte first: a 3-byte payload gives 00 00 03. It is taken from the
  // payload, so a test that wants a length that disagrees must patch these bytes or build its own
  // header.
  out[0] = static_cast<uint8_t>(n >> 16);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n);
  out[3] = type;
  out[4] = flag_bits;
  out[5] = static_cast<uint8_t>(stream >> 24);
  out[6] = static_cast<uint8_t>(stream >> 16);
  out[7] = static_cast<uint8_t>(stream >> 8);
  out[8] = static_cast<uint8_t>(stream);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

// Takes everything after the first nine bytes as the payload, so w must hold exactly one frame and
// at least a full header. The result may hold views into w, so w has to outlive it; callers keep
// the bytes in a named variable rather than passing a temporary.
ParseResult parse_wire(const Bytes& w) {
  const FrameHeader h = decode_frame_header(w.data());
  return parse_frame(h, std::span(w).subspan(kFrameHeaderSize));
}

// One canonical line per parsed frame, so that a table row states every field at once.
std::string render(const Frame& frame) {
  // One overload per alternative of the variant: std::visit does not compile if a frame type is
  // added without one here. Flags print as 0 or 1 and byte strings as hex, so an expected line can
  // be written by hand.
  struct Visitor {
    std::string operator()(const DataFrame& f) const {
      return "DATA s=" + std::to_string(f.stream_id) + " es=" + std::to_string(f.end_stream) +
             " padded=" + std::to_string(f.padded) + " flow=" + std::to_string(f.flow_length) +
             " data=" + compact_hex(f.data);
    }
    // Shared by HEADERS and PRIORITY, so both print these fields alike. The weight is the raw wire
    // byte, with nothing added: 0f prints as w=15.
    static std::string prio(const PriorityFields& p) {
      return "dep=" + std::to_string(p.dependency) + " excl=" + std::to_string(p.exclusive) +
             " w=" + std::to_string(p.weight);
    }
    std::string operator()(const HeadersFrame& f) const {
      // Without the priority flag the line says noprio instead of showing the priority fields, so
      // a row does not pin down what they hold in that case.
      return "HEADERS s=" + std::to_string(f.stream_id) + " es=" + std::to_string(f.end_stream) +
             " eh=" + std::to_string(f.end_headers) + " padded=" + std::to_string(f.padded) +
             (f.has_priority ? " " + prio(f.priority) : std::string(" noprio")) +
             " frag=" + compact_hex(f.fragment);
    }
    std::string operator()(const PriorityFrame& f) const {
      return "PRIORITY s=" + std::to_string(f.stream_id) + " " + prio(f.priority);
    }
    std::string operator()(const RstStreamFrame& f) const {
      return "RST_STREAM s=" + std::to_string(f.stream_id) + " code=" + std::to_string(f.error_code);
    }
    std::string operator()(const SettingsFrame& f) const {
      std::string s = "SETTINGS ack=" + std::to_string(f.ack) + " [";
      // Walks the entries by index in wire order, so a row also proves that order and repeated ids
      // survive: ids 2, 5, 5, 2 print as four entries.
      for (size_t i = 0; i < f.count(); ++i) {
        if (i) s += ",";
        s += std::to_string(f.at(i).id) + "=" + std::to_string(f.at(i).value);
      }
      return s + "]";
    }
    std::string operator()(const PushPromiseFrame& f) const {
      return "PUSH_PROMISE s=" + std::to_string(f.stream_id) + " eh=" + std::to_string(f.end_headers) +
             " padded=" + std::to_string(f.padded) + " promised=" +
             std::to_string(f.promised_stream_id) + " frag=" + compact_hex(f.fragment);
    }
    std::string operator()(const PingFrame& f) const {
      return "PING ack=" + std::to_string(f.ack) + " data=" + compact_hex(f.data);
    }
    std::string operator()(const GoawayFrame& f) const {
      return "GOAWAY last=" + std::to_string(f.last_stream_id) + " code=" +
             std::to_string(f.error_code) + " debug=" + compact_hex(f.debug_data);
    }
    std::string operator()(const WindowUpdateFrame& f) const {
      return "WINDOW_UPDATE s=" + std::to_string(f.stream_id) + " inc=" + std::to_string(f.increment);
    }
    std::string operator()(const ContinuationFrame& f) const {
      return "CONTINUATION s=" + std::to_string(f.stream_id) + " eh=" + std::to_string(f.end_headers) +
             " frag=" + compact_hex(f.fragment);
    }
    // Only the header is known for such a frame, so the length stands in for the payload: three
    // bytes of type 10 print as len=3.
    std::string operator()(const UnknownFrame& f) const {
      return "UNKNOWN type=" + std::to_string(f.header.type) + " flags=" +
             std::to_string(f.header.flags) + " s=" + std::to_string(f.header.stream_id) +
             " len=" + std::to_string(f.header.length);
    }
  };
  return std::visit(Visitor{}, frame);
}

// Every view a parsed frame holds.
std::vector<std::span<const uint8_t>> views_of(const Frame& frame) {
  // A variant holds one alternative at a time and get_if gives null for the others, so the result
  // has one view or none. A new frame type that refers to payload bytes needs a line here, or its
  // bounds go unchecked by the happy-path test.
  std::vector<std::span<const uint8_t>> v;
  if (auto* f = std::get_if<DataFrame>(&frame)) v.push_back(f->data);
  if (auto* f = std::get_if<HeadersFrame>(&frame)) v.push_back(f->fragment);
  if (auto* f = std::get_if<SettingsFrame>(&frame)) v.push_back(f->entries);
  if (auto* f = std::get_if<PushPromiseFrame>(&frame)) v.push_back(f->fragment);
  if (auto* f = std::get_if<GoawayFrame>(&frame)) v.push_back(f->debug_data);
  if (auto* f = std::get_if<ContinuationFrame>(&frame)) v.push_back(f->fragment);
  return v;
}

// Typed as uint8_t and constexpr so that the tables can brace-initialise byte fields: PAD | EH has
// type int, but as a constant that fits it is not a narrowing error.
constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPush = 5,
                  kPing = 6, kGoaway = 7, kWindow = 8, kCont = 9;
constexpr uint8_t ES = flags::kEndStream, EH = flags::kEndHeaders, PAD = flags::kPadded,
                  PRIO = flags::kPriority, ACK = flags::kAck;
constexpr uint32_t kR = 0x80000000;  // the reserved bit of a 31-bit field

// ---------------------------------------------------------------------------------------------
// Frame header

TEST(FrameHeaderTest, DecodesFieldsAndDropsReservedBit) {
  // Expected values are in the order length, type, flags, stream. Decoding only splits the fields
  // and refuses nothing: 00 40 01 comes back as 16385, one above the payload limit, and leaves the
  // refusal to check_frame_header. All ones shows the mask, since the stream id becomes 0x7fffffff
  // while the other fields keep every bit.
  struct Row {
    const char* wire;
    FrameHeader want;
  } rows[] = {
      {"00 00 00 04 00 00 00 00 00", {0, 4, 0, 0}},
      {"00 40 00 01 05 00 00 00 01", {16384, 1, 5, 1}},
      {"00 40 01 00 00 00 00 00 03", {16385, 0, 0, 3}},
      {"ff ff ff ff ff ff ff ff ff", {0xffffff, 0xff, 0xff, 0x7fffffff}},
      {"00 00 08 06 01 80 00 00 00", {8, 6, 1, 0}},  // reserved bit alone: stream 0
      {"01 02 03 0c 80 81 02 03 04", {0x010203, 12, 0x80, 0x01020304}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.wire);
    const Bytes w = bytes_from_hex(r.wire);
    const FrameHeader h = decode_frame_header(w.data());
    EXPECT_EQ(h.length, r.want.length);
    EXPECT_EQ(h.type, r.want.type);
    EXPECT_EQ(h.flags, r.want.flags);
    EXPECT_EQ(h.stream_id, r.want.stream_id);
  }
}

// The encoder cuts values that do not fit instead of reporting them. A length of 0x1000000 needs
// 25 bits, so its low 24 bits, all zero, are what reaches the wire; a caller must therefore keep
// the length in range itself.
TEST(FrameHeaderTest, EncodesNineBytesWithReservedBitClear) {
  struct Row {
    FrameHeader h;
    const char* want;
  } rows[] = {
      {{74, 1, 5, 1}, "00004a010500000001"},
      {{0xffffff, 0xff, 0xff, 0xffffffff}, "ffffffffff7fffffff"},
      {{0x1000000, 0, 0, kR | 3}, "000000000000000003"},  // length cut to 24 bits
  };
  for (const auto& r : rows) {
    // One byte more than a header needs, holding a marker, so that a write past the ninth byte is
    // seen. The returned pointer must be just past the header, which lets a caller go on writing
    // from there.
    uint8_t buf[kFrameHeaderSize + 1] = {};
    buf[kFrameHeaderSize] = 0xee;
    EXPECT_EQ(encode_frame_header(buf, r.h), buf + kFrameHeaderSize);
    EXPECT_EQ(compact_hex(std::span(buf, kFrameHeaderSize)), r.want);
    EXPECT_EQ(buf[kFrameHeaderSize], 0xee) << "wrote past the header";
    // Starts non-empty so that a writer which replaced the string instead of appending would fail:
    // the x shows up as 78 before the header's hex.
    std::string out = "x";
    append_frame_header(out, r.h);
    EXPECT_EQ(compact_hex(out), "78" + std::string(r.want));
  }
}

// Tries both sides of the limit: 16384 passes and 16385 is a connection fault. Only a header is
// handed over, so the decision can be made before any payload has arrived.
TEST(FrameHeaderTest, CheckRefusesOnlyPayloadsAbove16384) {
  struct Row {
    uint32_t length;
    FrameFault want;
  } rows[] = {{0, FrameFault::kNone},
              {16384, FrameFault::kNone},
              {16385, FrameFault::kConnection},
              {0xffffff, FrameFault::kConnection}};
  for (const auto& r : rows) {
    // DATA, SETTINGS and a type the parser does not know must get the same answer, which shows
    // that the limit does not depend on the type.
    for (uint8_t type : {kData, kSettings, uint8_t{0xfe}}) {
      const FrameError e = check_frame_header({r.length, type, 0, 1});
      EXPECT_EQ(e.fault, r.want) << r.length << " type " << int{type};
      EXPECT_EQ(e.code, r.want == FrameFault::kNone ? ErrorCode::kNoError : ErrorCode::kFrameSizeError);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Faults: every rule a single frame can break, with its class and code.

struct FaultRow {
  // Shown by SCOPED_TRACE when a row fails, so it should tell the rows apart.
  const char* name;
  uint8_t type;
  uint8_t flags;
  // Goes to the wire as given, reserved bit included. The test masks it before comparing, so a row
  // with kR expects stream 0 in the error.
  uint32_t stream;
  const char* payload;
  FrameFault fault;
  ErrorCode code;
};

// Short names that keep each row of the table on a line or two. The first three say how far a
// fault reaches, the last three which error code goes with it.
constexpr auto CONN = FrameFault::kConnection;
constexpr auto EOC = FrameFault::kEndOfConnection;
constexpr auto STREAM = FrameFault::kStream;
constexpr auto PROTO = ErrorCode::kProtocolError;
constexpr auto FSIZE = ErrorCode::kFrameSizeError;
constexpr auto FLOW = ErrorCode::kFlowControlError;

// Padding is judged differently by type. In DATA and PUSH_PROMISE, padding longer than what is
// left is a connection fault, while padding that exactly fills it is legal. In HEADERS both cases
// reset only the stream, because no fragment remains: 03 000000 and c8 8286 get the same answer. A
// payload too short for its pad length, priority or promised id is kEndOfConnection with a size
// error, whereas a wrong size in a fixed-size frame is kConnection.
const FaultRow kFaultRows[] = {
    // Stream 0 where a stream is needed, and a stream where none may be.
    {"DATA on stream 0", kData, 0, 0, "616263", CONN, PROTO},
    {"DATA on stream 0 via reserved bit", kData, 0, kR, "61", CONN, PROTO},
    {"HEADERS on stream 0", kHeaders, EH, 0, "8286", CONN, PROTO},
    {"PRIORITY on stream 0", kPriority, 0, 0, "0000000110", CONN, PROTO},
    {"RST_STREAM on stream 0", kRst, 0, 0, "00000008", CONN, PROTO},
    {"PUSH_PROMISE on stream 0", kPush, EH, 0, "00000002", CONN, PROTO},
    {"CONTINUATION on stream 0", kCont, EH, 0, "8286", CONN, PROTO},
    {"SETTINGS on stream 1", kSettings, 0, 1, "", CONN, PROTO},
    {"SETTINGS ACK on stream 1", kSettings, ACK, 1, "", CONN, PROTO},
    {"PING on stream 1", kPing, 0, 1, "0102030405060708", CONN, PROTO},
    {"GOAWAY on stream 3", kGoaway, 0, 3, "0000000000000000", CONN, PROTO},

    // DATA padding.
    {"DATA padded, empty payload", kData, PAD, 1, "", EOC, FSIZE},
    {"DATA padded, pad 1 of 0 left", kData, PAD, 1, "01", CONN, PROTO},
    {"DATA padded, pad 4 of 3 left", kData, PAD, 1, "04 616263", CONN, PROTO},
    {"DATA padded, pad 255 of 3 left", kData, PAD | ES, 1, "ff 616263", CONN, PROTO},

    // PUSH_PROMISE fixed fields and padding.
    {"PUSH_PROMISE padded, empty payload", kPush, PAD | EH, 1, "", EOC, FSIZE},
    {"PUSH_PROMISE, 3 bytes of promised id", kPush, EH, 1, "000002", EOC, FSIZE},
    {"PUSH_PROMISE padded, 3 bytes of promised id", kPush, PAD | EH, 1, "00 000002", EOC, FSIZE},
    {"PUSH_PROMISE padded, pad 2 of 1 left", kPush, PAD | EH, 1, "02 00000002 82", CONN, PROTO},
    {"PUSH_PROMISE padded, pad 1 of 0 left", kPush, PAD | EH, 1, "01 00000002", CONN, PROTO},

    // HEADERS fixed fields.
    {"HEADERS padded, empty payload", kHeaders, PAD | EH, 1, "", EOC, FSIZE},
    {"HEADERS priority, 4 bytes", kHeaders, PRIO | EH, 1, "00000003", EOC, FSIZE},
    {"HEADERS padded+priority, 5 bytes", kHeaders, PAD | PRIO | EH, 1, "00 00000003", EOC, FSIZE},
    {"HEADERS padded+priority, 1 byte", kHeaders, PAD | PRIO | EH, 1, "00", EOC, FSIZE},

    // HEADERS with nothing left for the fragment: only this stream is reset.
    {"HEADERS empty", kHeaders, EH | ES, 1, "", STREAM, PROTO},
    {"HEADERS priority only", kHeaders, PRIO | EH, 3, "0000000110", STREAM, PROTO},
    {"HEADERS padded, pad 0, nothing else", kHeaders, PAD | EH, 1, "00", STREAM, PROTO},
    {"HEADERS padded, padding fills the rest", kHeaders, PAD | EH, 1, "03 000000", STREAM, PROTO},
    {"HEADERS padded, padding beyond the rest", kHeaders, PAD | EH, 1, "c8 8286", STREAM, PROTO},
    {"HEADERS padded+priority, padding fills the rest", kHeaders, PAD | PRIO | EH, 5,
     "01 0000000110 00", STREAM, PROTO},
    {"HEADERS padded+priority, padding beyond the rest", kHeaders, PAD | PRIO | EH, 5,
     "09 0000000110 8286", STREAM, PROTO},

    // Fixed payload sizes.
    {"PRIORITY 4 bytes", kPriority, 0, 1, "00000000", CONN, FSIZE},
    {"PRIORITY 6 bytes", kPriority, 0, 1, "000000000000", CONN, FSIZE},
    {"PRIORITY empty", kPriority, 0, 1, "", CONN, FSIZE},
    {"RST_STREAM 3 bytes", kRst, 0, 1, "000000", CONN, FSIZE},
    {"RST_STREAM 5 bytes", kRst, 0, 1, "0000000800", CONN, FSIZE},
    {"RST_STREAM empty", kRst, 0, 1, "", CONN, FSIZE},
    {"PING 7 bytes", kPing, 0, 0, "01020304050607", CONN, FSIZE},
    {"PING 9 bytes", kPing, ACK, 0, "010203040506070809", CONN, FSIZE},
    {"PING empty", kPing, 0, 0, "", CONN, FSIZE},
    {"WINDOW_UPDATE 3 bytes on stream 0", kWindow, 0, 0, "000001", CONN, FSIZE},
    {"WINDOW_UPDATE 5 bytes on stream 1", kWindow, 0, 1, "0000000100", CONN, FSIZE},
    {"WINDOW_UPDATE empty on stream 1", kWindow, 0, 1, "", CONN, FSIZE},
    {"GOAWAY 7 bytes", kGoaway, 0, 0, "00000000000000", CONN, FSIZE},
    {"GOAWAY empty", kGoaway, 0, 0, "", CONN, FSIZE},

    // SETTINGS.
    {"SETTINGS 5 bytes", kSettings, 0, 0, "0001000010", CONN, FSIZE},
    {"SETTINGS 7 bytes", kSettings, 0, 0, "00010000100000", CONN, FSIZE},
    {"SETTINGS ACK with one entry", kSettings, ACK, 0, "000100001000", CONN, FSIZE},
    {"SETTINGS ACK with 1 byte", kSettings, ACK, 0, "00", CONN, FSIZE},
    {"INITIAL_WINDOW_SIZE 2^31", kSettings, 0, 0, "000480000000", CONN, FLOW},
    {"INITIAL_WINDOW_SIZE 2^32-1", kSettings, 0, 0, "0004ffffffff", CONN, FLOW},
    {"INITIAL_WINDOW_SIZE too big in the second entry", kSettings, 0, 0,
     "00040000ffff 000480000000", CONN, FLOW},
    {"INITIAL_WINDOW_SIZE too big, then a legal one", kSettings, 0, 0,
     "000480000000 00040000ffff", CONN, FLOW},

    // WINDOW_UPDATE increment 0: the connection on stream 0, else the stream.
    {"WINDOW_UPDATE 0 on stream 0", kWindow, 0, 0, "00000000", CONN, PROTO},
    {"WINDOW_UPDATE reserved bit only on stream 0", kWindow, 0, 0, "80000000", CONN, PROTO},
    {"WINDOW_UPDATE 0 on stream 1", kWindow, 0, 1, "00000000", STREAM, PROTO},
    {"WINDOW_UPDATE reserved bit only on stream 7", kWindow, 0, 7, "80000000", STREAM, PROTO},
};

// Each row is encoded by wire and parsed without calling check_frame_header, so the faults
// asserted here come from parse_frame itself. The rows are independent of each other, and an
// EXPECT lets a row report all its mismatches at once.
TEST(ParseFrameTest, ClassifiesEveryFault) {
  for (const FaultRow& r : kFaultRows) {
    SCOPED_TRACE(r.name);
    const Bytes w = wire(r.type, r.flags, r.stream, r.payload);
    const ParseResult res = parse_wire(w);
    EXPECT_EQ(res.error.fault, r.fault);
    EXPECT_EQ(res.error.code, r.code);
    // The error names the stream as the parser sees it, with the reserved bit gone: the row sent
    // on kR expects 0 here.
    EXPECT_EQ(res.error.stream_id, r.stream & kStreamIdMask);
    EXPECT_STRNE(res.error.description, "");
    // A fault hands back nothing but the header.
    ASSERT_TRUE(std::holds_alternative<UnknownFrame>(res.frame));
    // The fallback frame still carries the header, so a caller can log which frame was refused.
    // The type is compared because the std::get above would succeed for any header.
    EXPECT_EQ(std::get<UnknownFrame>(res.frame).header.type, r.type);
  }
}

TEST(ParseFrameTest, RefusesOversizedHeaderAndMismatchedPayload) {
  // The payload is as long as the header says, so the limit is the one rule this frame can break;
  // a shorter buffer would mix in the mismatch tested below.
  const Bytes big(kMaxFramePayload + 1, 0);
  ParseResult res = parse_frame({kMaxFramePayload + 1, kData, 0, 1}, big);
  EXPECT_EQ(res.error.fault, FrameFault::kConnection);
  EXPECT_EQ(res.error.code, ErrorCode::kFrameSizeError);

  // Unknown types are held to the same limit: the check does not depend on the type.
  res = parse_frame({kMaxFramePayload + 1, 0xfa, 0, 0}, big);
  EXPECT_EQ(res.error.fault, FrameFault::kConnection);

  // Four bytes are a legal WINDOW_UPDATE with increment 1, so only the disagreement between header
  // and span can cause the fault.
  const Bytes four = bytes_from_hex("00000001");
  // Lengths below and above the real 4, up to the largest allowed one, so the size limit stays out
  // of it. The code is kInternalError, not kFrameSizeError: the caller passed a span that does not
  // match its header, which is told apart from a bad frame on the wire.
  for (uint32_t announced : {0u, 3u, 5u, 16384u}) {
    res = parse_frame({announced, kWindow, 0, 1}, four);
    EXPECT_EQ(res.error.fault, FrameFault::kConnection) << announced;
    EXPECT_EQ(res.error.code, ErrorCode::kInternalError) << announced;
  }
}

// ---------------------------------------------------------------------------------------------
// Happy paths

struct HappyRow {
  // Names the row in failure output, as in the fault table.
  const char* name;
  // The full frame, header included. The row owns these bytes, so views from parsing it stay valid
  // for as long as the table does.
  Bytes wire;
  // The exact line render must give, so a change to render's format means changing these strings
  // too.
  const char* want;
};

// Built on the first call and kept until exit, so the returned reference stays good. In DATA rows,
// flow counts the whole payload and data only the content: 02 616263 0000 is one pad length byte,
// three data bytes and two of padding, hence flow=6 with data=616263. Other rows fix what the
// parser lets through, such as a priority that depends on its own stream, unknown flags and
// unknown settings ids.
const std::vector<HappyRow>& happy_rows() {
  static const std::vector<HappyRow> rows = {
      {"DATA", wire(kData, 0, 1, "616263"), "DATA s=1 es=0 padded=0 flow=3 data=616263"},
      {"DATA end stream", wire(kData, ES, 3, "00"), "DATA s=3 es=1 padded=0 flow=1 data=00"},
      {"DATA empty", wire(kData, 0, 5, ""), "DATA s=5 es=0 padded=0 flow=0 data="},
      {"DATA padded", wire(kData, PAD | ES, 1, "02 616263 0000"),
       "DATA s=1 es=1 padded=1 flow=6 data=616263"},
      {"DATA padded, pad 0", wire(kData, PAD, 1, "00 6162"), "DATA s=1 es=0 padded=1 flow=3 data=6162"},
      {"DATA padded, padding fills the rest", wire(kData, PAD, 1, "03 000000"),
       "DATA s=1 es=0 padded=1 flow=4 data="},
      {"DATA padded, pad length only", wire(kData, PAD, 1, "00"), "DATA s=1 es=0 padded=1 flow=1 data="},
      {"DATA unknown flags ignored", wire(kData, 0xf6, 1, "aa"), "DATA s=1 es=0 padded=0 flow=1 data=aa"},
      {"DATA stream id reserved bit", wire(kData, 0, kR | 9, "aa"), "DATA s=9 es=0 padded=0 flow=1 data=aa"},
      {"DATA largest stream", wire(kData, 0, 0x7fffffff, ""),
       "DATA s=2147483647 es=0 padded=0 flow=0 data="},

      {"HEADERS", wire(kHeaders, EH, 1, "828684"), "HEADERS s=1 es=0 eh=1 padded=0 noprio frag=828684"},
      {"HEADERS end stream, no end headers", wire(kHeaders, ES, 3, "82"),
       "HEADERS s=3 es=1 eh=0 padded=0 noprio frag=82"},
      {"HEADERS padded", wire(kHeaders, PAD | EH | ES, 1, "03 8286 000000"),
       "HEADERS s=1 es=1 eh=1 padded=1 noprio frag=8286"},
      {"HEADERS padded, pad 0", wire(kHeaders, PAD | EH, 1, "00 82"),
       "HEADERS s=1 es=0 eh=1 padded=1 noprio frag=82"},
      {"HEADERS priority", wire(kHeaders, PRIO | EH, 5, "00000003 0f 8286"),
       "HEADERS s=5 es=0 eh=1 padded=0 dep=3 excl=0 w=15 frag=8286"},
      {"HEADERS priority exclusive", wire(kHeaders, PRIO | EH, 5, "80000003 ff 82"),
       "HEADERS s=5 es=0 eh=1 padded=0 dep=3 excl=1 w=255 frag=82"},
      {"HEADERS priority on itself is not checked", wire(kHeaders, PRIO | EH, 5, "00000005 00 82"),
       "HEADERS s=5 es=0 eh=1 padded=0 dep=5 excl=0 w=0 frag=82"},
      {"HEADERS padded and priority", wire(kHeaders, PAD | PRIO | EH | ES, 7, "02 ffffffff 10 8286 0000"),
       "HEADERS s=7 es=1 eh=1 padded=1 dep=2147483647 excl=1 w=16 frag=8286"},
      {"HEADERS padded and priority, one byte left", wire(kHeaders, PAD | PRIO, 7, "01 00000000 00 82 00"),
       "HEADERS s=7 es=0 eh=0 padded=1 dep=0 excl=0 w=0 frag=82"},

      {"PRIORITY", wire(kPriority, 0, 3, "00000001 ff"), "PRIORITY s=3 dep=1 excl=0 w=255"},
      {"PRIORITY exclusive", wire(kPriority, 0, 3, "ffffffff 00"),
       "PRIORITY s=3 dep=2147483647 excl=1 w=0"},
      {"PRIORITY bit 30 is part of the dependency", wire(kPriority, 0xff, 3, "40000001 10"),
       "PRIORITY s=3 dep=1073741825 excl=0 w=16"},

      {"RST_STREAM", wire(kRst, 0, 1, "00000008"), "RST_STREAM s=1 code=8"},
      {"RST_STREAM unknown code", wire(kRst, 0xff, 1, "ffffffff"), "RST_STREAM s=1 code=4294967295"},

      {"SETTINGS empty", wire(kSettings, 0, 0, ""), "SETTINGS ack=0 []"},
      {"SETTINGS ACK", wire(kSettings, ACK, 0, ""), "SETTINGS ack=1 []"},
      {"SETTINGS max frame size", wire(kSettings, 0, 0, "0005 00004000"), "SETTINGS ack=0 [5=16384]"},
      {"SETTINGS several, in order",
       wire(kSettings, 0, 0, "0001 00001000 0004 0000ffff 0006 00000010 0003 00000064"),
       "SETTINGS ack=0 [1=4096,4=65535,6=16,3=100]"},
      {"SETTINGS largest legal initial window", wire(kSettings, 0, 0, "0004 7fffffff"),
       "SETTINGS ack=0 [4=2147483647]"},
      {"SETTINGS other values not checked",
       wire(kSettings, 0, 0, "0002 00000007 0005 00000000 0005 ffffffff 0002 00000001"),
       "SETTINGS ack=0 [2=7,5=0,5=4294967295,2=1]"},
      {"SETTINGS unknown ids kept", wire(kSettings, 0, 0, "ffff ffffffff 0000 00000000"),
       "SETTINGS ack=0 [65535=4294967295,0=0]"},
      {"SETTINGS unknown flags ignored", wire(kSettings, 0xfe, 0, "0004 00000000"),
       "SETTINGS ack=0 [4=0]"},

      {"PUSH_PROMISE", wire(kPush, EH, 1, "00000002 8286"),
       "PUSH_PROMISE s=1 eh=1 padded=0 promised=2 frag=8286"},
      {"PUSH_PROMISE padded, reserved bit", wire(kPush, PAD, 1, "02 80000004 82 0000"),
       "PUSH_PROMISE s=1 eh=0 padded=1 promised=4 frag=82"},
      {"PUSH_PROMISE padding fills the rest", wire(kPush, PAD | EH, 1, "01 00000002 00"),
       "PUSH_PROMISE s=1 eh=1 padded=1 promised=2 frag="},
      {"PUSH_PROMISE no fragment", wire(kPush, EH, 3, "00000000"),
       "PUSH_PROMISE s=3 eh=1 padded=0 promised=0 frag="},

      {"PING", wire(kPing, 0, 0, "0102030405060708"), "PING ack=0 data=0102030405060708"},
      {"PING ACK", wire(kPing, ACK, 0, "0204101009 0e0707"), "PING ack=1 data=02041010090e0707"},
      {"PING reserved bit stream", wire(kPing, 0, kR, "0000000000000000"), "PING ack=0 data=0000000000000000"},

      {"GOAWAY", wire(kGoaway, 0, 0, "00000000 00000000"), "GOAWAY last=0 code=0 debug="},
      {"GOAWAY with debug data", wire(kGoaway, 0, 0, "00000007 0000000b 746f6f5f6d616e795f70696e6773"),
       "GOAWAY last=7 code=11 debug=746f6f5f6d616e795f70696e6773"},
      {"GOAWAY last stream reserved bit", wire(kGoaway, 0, 0, "80000005 00000001 00"),
       "GOAWAY last=5 code=1 debug=00"},

      {"WINDOW_UPDATE connection", wire(kWindow, 0, 0, "00000019"), "WINDOW_UPDATE s=0 inc=25"},
      {"WINDOW_UPDATE stream", wire(kWindow, 0, 3, "000186a0"), "WINDOW_UPDATE s=3 inc=100000"},
      {"WINDOW_UPDATE largest", wire(kWindow, 0, 3, "7fffffff"), "WINDOW_UPDATE s=3 inc=2147483647"},
      {"WINDOW_UPDATE reserved bit dropped", wire(kWindow, 0, 0, "80000001"), "WINDOW_UPDATE s=0 inc=1"},

      {"CONTINUATION", wire(kCont, EH, 1, "8286"), "CONTINUATION s=1 eh=1 frag=8286"},
      {"CONTINUATION empty, not last", wire(kCont, 0, 1, ""), "CONTINUATION s=1 eh=0 frag="},
      {"CONTINUATION PADDED flag means nothing", wire(kCont, PAD | EH, 1, "05 82"),
       "CONTINUATION s=1 eh=1 frag=0582"},

      {"unknown type 10", wire(10, 0, 0, "000000"), "UNKNOWN type=10 flags=0 s=0 len=3"},
      {"unknown type 255 on a stream", wire(0xff, 0xff, kR | 5, "01"), "UNKNOWN type=255 flags=255 s=5 len=1"},
  };
  return rows;
}

TEST(ParseFrameTest, ParsesEveryTypeWithViewsInsideThePayload) {
  for (const HappyRow& r : happy_rows()) {
    SCOPED_TRACE(r.name);
    const ParseResult res = parse_wire(r.wire);
    // Stops the test at the first row that faults, since comparing its fallback frame would only
    // add noise; the parser's own description is printed as the reason.
    ASSERT_EQ(res.error.fault, FrameFault::kNone) << res.error.description;
    EXPECT_EQ(render(res.frame), r.want);
    // The payload's bounds. A view outside them would mean the parser copied the bytes elsewhere
    // or ran over the header or the end.
    const uint8_t* begin = r.wire.data() + kFrameHeaderSize;
    const uint8_t* end = r.wire.data() + r.wire.size();
    for (std::span<const uint8_t> v : views_of(res.frame)) {
      // An empty view has no bytes to locate, and its pointer need not lie inside the payload.
      if (v.empty()) continue;
      EXPECT_GE(v.data(), begin);
      EXPECT_LE(v.data() + v.size(), end);
    }
  }
}

// Largest payload together with the largest padding, which a table row could not hold in readable
// form.
TEST(ParseFrameTest, PayloadOfMaximumSize) {
  // wire writes a length of 0 for the empty payload, so the header is patched by hand next and the
  // buffer grown to match. The parser requires the two to agree.
  Bytes w = wire(kData, PAD, 1, "");
  // 0x004000 is 16384, equal to kMaxFramePayload.
  w[0] = 0x00, w[1] = 0x40, w[2] = 0x00;
  // The filler is not zero, and the parse must still succeed: the content of padding bytes is not
  // checked.
  w.resize(kFrameHeaderSize + kMaxFramePayload, 0x5a);
  w[kFrameHeaderSize] = 255;  // the largest padding
  const ParseResult res = parse_wire(w);
  ASSERT_EQ(res.error.fault, FrameFault::kNone);
  const auto& d = std::get<DataFrame>(res.frame);
  // Pad length byte and padding count towards flow control, so this is the full 16384 and not the
  // data size.
  EXPECT_EQ(d.flow_length, kMaxFramePayload);
  // 16384 less the pad length byte and 255 bytes of padding leaves 16128.
  EXPECT_EQ(d.data.size(), kMaxFramePayload - 1 - 255);
  // The data starts right behind the pad length byte in the original buffer, which proves it is a
  // view and not a copy.
  EXPECT_EQ(d.data.data(), w.data() + kFrameHeaderSize + 1);
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(FrameWriterTest, WritesEachFrameToTheByte) {
  // These inputs are named variables because the lambdas below capture them by reference and run
  // later, in the loop; they must live at least as long as the rows.
  const std::array<uint8_t, 8> estimator = {0x02, 0x04, 0x10, 0x10, 0x09, 0x0e, 0x07, 0x07};
  const Setting initial_settings[] = {{5, 16384}};
  const Setting two_settings[] = {{4, 65535}, {1, 0}};
  const Bytes five_zero = bytes_from_hex("0000000000");
  const Bytes abc = bytes_from_hex("616263");
  // Expected hex is split into adjacent literals at field borders, which the compiler joins. For
  // the GOAWAY with debug text the length is 0x16, or 22: four bytes of last stream, four of code
  // and fourteen of text. Rows with kR set show that the writers clear the reserved bit rather
  // than send it.
  struct Row {
    const char* name;
    std::function<void(std::string&)> write;
    const char* want;
  } rows[] = {
      {"server's first SETTINGS", [&](std::string& o) { append_settings(o, initial_settings); },
       "000006040000000000000500004000"},
      {"SETTINGS, two entries", [&](std::string& o) { append_settings(o, two_settings); },
       "00000c040000000000" "00040000ffff" "000100000000"},
      {"SETTINGS, no entries", [&](std::string& o) { append_settings(o, {}); }, "000000040000000000"},
      {"SETTINGS ACK", [&](std::string& o) { append_settings_ack(o); }, "000000040100000000"},
      {"PING", [&](std::string& o) { append_ping(o, false, estimator); },
       "000008060000000000" "02041010090e0707"},
      {"PING ACK", [&](std::string& o) { append_ping(o, true, {1, 2, 3, 4, 5, 6, 7, 8}); },
       "000008060100000000" "0102030405060708"},
      {"RST_STREAM NO_ERROR", [&](std::string& o) { append_rst_stream(o, 1, ErrorCode::kNoError); },
       "000004030000000001" "00000000"},
      {"RST_STREAM FLOW_CONTROL_ERROR, high stream",
       [&](std::string& o) { append_rst_stream(o, 0x7fffffff, ErrorCode::kFlowControlError); },
       "00000403007fffffff" "00000003"},
      {"GOAWAY too many pings",
       [&](std::string& o) { append_goaway(o, 7, ErrorCode::kEnhanceYourCalm, "too_many_pings"); },
       "000016070000000000" "00000007" "0000000b" "746f6f5f6d616e795f70696e6773"},
      {"GOAWAY, no debug, reserved bit dropped",
       [&](std::string& o) { append_goaway(o, kR | 3, ErrorCode::kNoError, ""); },
       "000008070000000000" "00000003" "00000000"},
      {"WINDOW_UPDATE connection", [&](std::string& o) { append_window_update(o, 0, 25); },
       "000004080000000000" "00000019"},
      {"WINDOW_UPDATE stream, reserved bits dropped",
       [&](std::string& o) { append_window_update(o, kR | 3, kR | 100000); },
       "000004080000000003" "000186a0"},
      {"DATA empty message", [&](std::string& o) { append_data(o, 1, five_zero); },
       "000005000000000001" "0000000000"},
      {"DATA empty", [&](std::string& o) { append_data(o, 3, {}); }, "000000000000000003"},
      {"HEADERS one frame", [&](std::string& o) { append_header_block(o, 1, abc, false); },
       "000003010400000001" "616263"},
      {"HEADERS trailers", [&](std::string& o) { append_header_block(o, 1, abc, true); },
       "000003010500000001" "616263"},
      {"HEADERS empty block", [&](std::string& o) { append_header_block(o, 9, {}, true); },
       "000000010500000009"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Writers append, so what the buffer already held must survive. The six characters are checked
    // first and then cut off before the comparison.
    std::string out = "prefix";
    r.write(out);
    ASSERT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(compact_hex(out.substr(6)), r.want);
  }
}

// What matters about a frame when only the splitting is tested; payload bytes are gathered
// separately. The defaulted comparison lets whole vectors of shapes be compared in one EXPECT_EQ.
struct FrameShape {
  uint8_t type;
  uint8_t flags;
  uint32_t length;
  bool operator==(const FrameShape&) const = default;
};

// Splits a buffer of whole frames into their shapes, and gathers their payloads.
std::vector<FrameShape> shapes_of(const std::string& out, uint32_t stream, std::string* payloads) {
  // Uses EXPECT followed by an explicit break, because ASSERT returns without a value and cannot
  // be used in a function that returns one. The break keeps a bad length from leading to reads
  // past the buffer; the caller then gets the shapes found so far.
  std::vector<FrameShape> shapes;
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  size_t pos = 0;
  while (pos < out.size()) {
    EXPECT_GE(out.size() - pos, kFrameHeaderSize);
    if (out.size() - pos < kFrameHeaderSize) break;
    const FrameHeader h = decode_frame_header(p + pos);
    EXPECT_EQ(h.stream_id, stream);
    EXPECT_LE(h.length, kMaxFramePayload);
    pos += kFrameHeaderSize;
    EXPECT_LE(h.length, out.size() - pos);
    if (h.length > out.size() - pos) break;
    // Adds to whatever the string holds, so callers pass an empty one. Headers are left out, so
    // the result is the content the writer was given, provided nothing was lost or reordered.
    payloads->append(out, pos, h.length);
    // An empty HEADERS frame is legal to send (RFC 7540 §6.2) but this parser resets its stream.
    if (h.type != kHeaders || h.length != 0) {
      // Parses every piece by itself, so a split that leaves a frame the parser would refuse fails
      // here even if its shape is the expected one.
      const ParseResult res = parse_frame(h, std::span(p + pos, h.length));
      EXPECT_EQ(res.error.fault, FrameFault::kNone) << describe(h);
    }
    pos += h.length;
    shapes.push_back({h.type, h.flags, h.length});
  }
  return shapes;
}

// Bytes whose pattern does not repeat from one full frame to the next. i * 7 alone has a period of
// 256, which divides 16384, so all full frames would look the same and a swapped or repeated one
// would go unnoticed. With i / 251 added, byte 0 is 0 while byte 16384 is 65.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Sizes on both sides of one and two full frames. END_STREAM belongs on the HEADERS frame and
// END_HEADERS on the last frame of the block, so they sit together only when the block fits in one
// frame. 40000 bytes become 16384, 16384 and 7232, and the middle frame carries neither flag. An
// empty block still produces one HEADERS frame.
TEST(FrameWriterTest, SplitsHeaderBlocksIntoContinuations) {
  struct Row {
    size_t size;
    bool end_stream;
    std::vector<FrameShape> want;
  } rows[] = {
      {0, false, {{kHeaders, EH, 0}}},
      {1, true, {{kHeaders, ES | EH, 1}}},
      {16383, false, {{kHeaders, EH, 16383}}},
      {16384, true, {{kHeaders, ES | EH, 16384}}},
      {16385, true, {{kHeaders, ES, 16384}, {kCont, EH, 1}}},
      {32768, false, {{kHeaders, 0, 16384}, {kCont, EH, 16384}}},
      {40000, true, {{kHeaders, ES, 16384}, {kCont, 0, 16384}, {kCont, EH, 7232}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    const auto block = pattern(r.size);
    std::string out;
    append_header_block(out, 3, block, r.end_stream);
    std::string payloads;
    // This call also fills payloads, so it has to come before the comparison below.
    EXPECT_EQ(shapes_of(out, 3, &payloads), r.want);
    EXPECT_EQ(payloads, std::string(block.begin(), block.end()));
  }
}

// Three ways to deal with too much content: DATA goes on in further frames, SETTINGS splits
// between entries, and GOAWAY drops the rest of its debug text.
TEST(FrameWriterTest, SplitsLongDataSettingsAndCutsGoawayDebug) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> write;
    std::vector<FrameShape> want;
  };
  const auto d40000 = pattern(40000);
  const auto d16384 = pattern(16384);
  // An entry takes 6 bytes, so 2730 of them make 16380. The four bytes left in the frame cannot
  // hold another, and the 2731st goes whole into a second frame of length 6.
  const std::vector<Setting> s2730(2730, Setting{1, 4096});
  const std::vector<Setting> s2731(2731, Setting{1, 4096});
  // GOAWAY uses 8 bytes for its fixed fields, which leaves room for 16376 of these 20000
  // characters.
  const std::string long_debug(20000, 'x');
  const Row rows[] = {
      {"DATA 16384", [&](std::string& o) { append_data(o, 1, d16384); }, {{kData, 0, 16384}}},
      {"DATA 40000", [&](std::string& o) { append_data(o, 1, d40000); },
       {{kData, 0, 16384}, {kData, 0, 16384}, {kData, 0, 7232}}},
      {"SETTINGS 2730 entries", [&](std::string& o) { append_settings(o, s2730); },
       {{kSettings, 0, 16380}}},
      {"SETTINGS 2731 entries", [&](std::string& o) { append_settings(o, s2731); },
       {{kSettings, 0, 16380}, {kSettings, 0, 6}}},
      {"GOAWAY long debug", [&](std::string& o) { append_goaway(o, 1, ErrorCode::kNoError, long_debug); },
       {{kGoaway, 0, 16384}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    r.write(out);
    // The DATA rows write to stream 1, while SETTINGS and GOAWAY belong to stream 0; shapes_of
    // checks the id on each frame.
    const uint32_t stream = r.want[0].type == kData ? 1 : 0;
    std::string payloads;
    EXPECT_EQ(shapes_of(out, stream, &payloads), r.want);
  }
  // The rows compare only shapes, which would still match if a piece carried the wrong bytes.
  // Joining the payloads again shows that the content is whole and in order.
  std::string out, payloads;
  append_data(out, 1, d40000);
  shapes_of(out, 1, &payloads);
  EXPECT_EQ(payloads, std::string(d40000.begin(), d40000.end()));
}

// What the writers put out, the parser reads back as the same values.
TEST(FrameWriterTest, ParserReadsBackWhatWritersWrite) {
  // 2147483647 is the largest initial window the parser accepts; one more would turn this round
  // trip into a flow control fault.
  const Setting entries[] = {{1, 0}, {4, 2147483647}, {6, 16777216}};
  // Fourteen bytes sent both as DATA and as a header block. The frame layer does not look inside a
  // fragment, so the same bytes must come back unchanged either way.
  const Bytes block = bytes_from_hex("88 5f8b1d75d0620d263d4c4d6564");
  struct Row {
    std::function<void(std::string&)> write;
    const char* want;
  } rows[] = {
      {[&](std::string& o) { append_settings(o, entries); },
       "SETTINGS ack=0 [1=0,4=2147483647,6=16777216]"},
      {[&](std::string& o) { append_settings_ack(o); }, "SETTINGS ack=1 []"},
      {[&](std::string& o) { append_ping(o, true, {9, 8, 7, 6, 5, 4, 3, 2}); },
       "PING ack=1 data=0908070605040302"},
      {[&](std::string& o) { append_rst_stream(o, 5, ErrorCode::kRefusedStream); },
       "RST_STREAM s=5 code=7"},
      {[&](std::string& o) { append_goaway(o, 2147483647, ErrorCode::kProtocolError, "bye"); },
       "GOAWAY last=2147483647 code=1 debug=627965"},
      {[&](std::string& o) { append_window_update(o, 7, 1); }, "WINDOW_UPDATE s=7 inc=1"},
      {[&](std::string& o) { append_data(o, 7, block); },
       "DATA s=7 es=0 padded=0 flow=14 data=885f8b1d75d0620d263d4c4d6564"},
      {[&](std::string& o) { append_header_block(o, 7, block, true); },
       "HEADERS s=7 es=1 eh=1 padded=0 noprio frag=885f8b1d75d0620d263d4c4d6564"},
  };
  for (const auto& r : rows) {
    std::string out;
    r.write(out);
    // Copied into bytes that outlive the parse result, whose views point here. A row must write
    // exactly one frame, as parse_wire would count a second one as payload of the first and report
    // a mismatch.
    const Bytes w(out.begin(), out.end());
    const ParseResult res = parse_wire(w);
    ASSERT_EQ(res.error.fault, FrameFault::kNone) << r.want;
    EXPECT_EQ(render(res.frame), r.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Names for log lines

TEST(FrameNamesTest, NamesEveryType) {
  // Indexed by frame type, so the order is that of the codes 0 to 9.
  const char* known[] = {"DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                         "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int t = 0; t < 256; ++t) {
    const std::string want =
        t < 10 ? std::string(known[t]) : "UNKNOWN_FRAME_TYPE_" + std::to_string(t);
    EXPECT_EQ(frame_type_name(static_cast<uint8_t>(t)), want);
  }
}

TEST(FrameNamesTest, NamesEveryErrorCode) {
  // RFC 7540 §7, in code order.
  const char* known[] = {"NO_ERROR",          "PROTOCOL_ERROR",   "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR",
                         "SETTINGS_TIMEOUT",  "STREAM_CLOSED",    "FRAME_SIZE_ERROR",  "REFUSED_STREAM",
                         "CANCEL",            "COMPRESSION_ERROR", "CONNECT_ERROR",    "ENHANCE_YOUR_CALM",
                         "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  for (uint32_t c = 0; c < 14; ++c) EXPECT_EQ(error_code_name(c), known[c]);
  for (uint32_t c : {14u, 0x42u, 0xffffffffu}) EXPECT_EQ(error_code_name(c), "UNKNOWN_ERROR_CODE");
}

// Flag names depend on the frame type: bit 0x1 reads END_STREAM on HEADERS, ACK on SETTINGS and
// plain 0x1 on CONTINUATION or PRIORITY. Bits without a name for that type are put together in one
// hex value at the end, and with no bits set the flags part is left out. For HEADERS, 0x2d splits
// into 0x1, 0x4, 0x8 and 0x20, all of them named.
TEST(FrameNamesTest, DescribesHeaders) {
  struct Row {
    FrameHeader h;
    const char* want;
  } rows[] = {
      {{74, kHeaders, ES | EH, 1}, "[FrameHeader HEADERS flags=END_STREAM|END_HEADERS stream=1 len=74]"},
      {{0, kSettings, 0, 0}, "[FrameHeader SETTINGS stream=0 len=0]"},
      {{0, kSettings, ACK, 0}, "[FrameHeader SETTINGS flags=ACK stream=0 len=0]"},
      {{8, kPing, ACK | 0x80, 0}, "[FrameHeader PING flags=ACK|0x80 stream=0 len=8]"},
      {{16384, kData, ES | PAD | 0x20, 3}, "[FrameHeader DATA flags=END_STREAM|PADDED|0x20 stream=3 len=16384]"},
      {{9, kHeaders, 0x2d, 5}, "[FrameHeader HEADERS flags=END_STREAM|END_HEADERS|PADDED|PRIORITY stream=5 len=9]"},
      {{4, kPush, EH | PAD, 1}, "[FrameHeader PUSH_PROMISE flags=END_HEADERS|PADDED stream=1 len=4]"},
      {{1, kCont, EH | ES, 1}, "[FrameHeader CONTINUATION flags=END_HEADERS|0x1 stream=1 len=1]"},
      {{5, kPriority, 0x1, 1}, "[FrameHeader PRIORITY flags=0x1 stream=1 len=5]"},
      {{4, kWindow, 0, 2147483647}, "[FrameHeader WINDOW_UPDATE stream=2147483647 len=4]"},
      {{3, 12, 0xff, 7}, "[FrameHeader UNKNOWN_FRAME_TYPE_12 flags=0xff stream=7 len=3]"},
  };
  for (const auto& r : rows) EXPECT_EQ(describe(r.h), r.want);
}

}  // namespace
}  // namespace h2
