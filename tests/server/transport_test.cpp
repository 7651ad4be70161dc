// The connection core driven without sockets: set-up, frame rules, admission, pings, keepalive,
// receive-side flow control, the response throttle, closing and memory bounds. Time is a
// ManualClock, so hours of policy run in microseconds; the server's output is read back with
// libnghttp2's HPACK inflater.
#include "server/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/io/socket_connection.h"
#include "tests/server/support/transport_harness.h"
#include "tests/support/bytes.h"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using rpc::ReadResult;
using rpc::Transport;
using srvtest::ClientFrames;
using srvtest::Fields;
using srvtest::Frame;
using srvtest::grpc_request;
using srvtest::summaries;
using srvtest::TestStream;
using srvtest::TransportHarness;
using Phase = rpc::Transport::Phase;

// The explicit length is needed because the literal starts with a zero byte: without it the
// constructor would stop there and give an empty string. The 15 bytes are a nine-byte frame header
// and one six-byte entry, the frame that the split test reads back as "SETTINGS
// MAX_FRAME_SIZE=16384".
const std::string kServerSettings("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00", 15);
// Hex of the payload that the flow tests send back as an ACK, written there as {2, 4, 16, 16, 9,
// 14, 7, 7}. The two forms have to change together, or the ACK no longer matches the estimator's
// ping.
constexpr const char* kEstimatorPing = "PING 02041010090e0707";
// The all-zero payload tells a keepalive ping apart from the estimator's in the written output;
// `c.ping({}, true)` builds its ACK.
constexpr const char* kKeepalivePing = "PING 0000000000000000";
// Entry identifiers as HTTP/2 numbers them. They are plain integers so that a row can mix them
// with ones that have no name here, such as 0x99.
constexpr uint16_t kHeaderTableSize = 1;
constexpr uint16_t kInitialWindowSize = 4;
constexpr uint16_t kMaxHeaderListSize = 6;

// Repeats one byte eight times, so that pings within a test differ and each answer can be matched
// to its ping. The argument wraps at 256, which matters only to the control flood, where payloads
// are not compared.
std::array<uint8_t, 8> payload_of(uint8_t n) { return {n, n, n, n, n, n, n, n}; }

// The summary expected for the answer to payload_of(n). A PING ACK has to echo the payload it
// answers, so a list of these checks the order of the answers as well as their number.
std::string ack_of(uint8_t n) { return "PING ACK " + testsupport::compact_hex(payload_of(n)); }

// One row of a table-driven test: the label goes to SCOPED_TRACE, and the bytes are fed as they
// stand. Rows are often built from one shared ClientFrames and rely on take() handing over just
// what was added since the last take().
struct FaultRow {
  const char* name;
  std::string bytes;
};

// Every split of `bytes` into two feeds, and a byte-at-a-time feed, must leave the transport
// exactly where the whole feed does: it is an incremental decoder.
template <typename Check>
void for_every_split(const std::string& bytes, Check check) {
  // The bound is inclusive, so the first and last rounds feed an empty chunk beside the whole
  // input: n bytes give n + 1 splits. Each round needs its own harness, because a transport that
  // has moved on to serving cannot be taken back to its first byte.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    TransportHarness h;
    h.feed(bytes.substr(0, cut));
    h.feed(bytes.substr(cut));
    check(h);
  }
  // This trace covers the rest of the function, and the one in the loop has ended with its scope.
  // Feeding single bytes puts a pause inside each multi-byte field at once, which a single cut
  // cannot do.
  SCOPED_TRACE("byte by byte");
  TransportHarness h;
  for (char c : bytes) h.feed(std::string(1, c));
  check(h);
}

// ---------------------------------------------------------------------------------------------
// Set-up

TEST(TransportSetup, ServerSettingsAreTheFirstAndOnlyOutputBeforeThePreface) {
  // No handshake here: the server speaks first, so the transport must have output before it has
  // seen any client byte.
  TransportHarness h;
  EXPECT_TRUE(h.transport.has_output());
  std::string out;
  // write() appends to the string it is given and reports why it stopped. kIdle means that nothing
  // is left to send; the ping tests meet the other outcome, kGoaway.
  EXPECT_EQ(h.transport.write(out), rpc::Writer::Outcome::kIdle);
  EXPECT_EQ(out, kServerSettings);
  EXPECT_FALSE(h.transport.has_output());
  out.clear();
  h.transport.write(out);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(h.transport.phase(), Phase::kPreface);
  // The clock has not moved since the transport was made, so now() is still the time of acceptance
  // that the set-up deadline is counted from.
  EXPECT_EQ(h.transport.next_deadline(), h.clock.now() + 120s);
}

TEST(TransportSetup, SettingsAckIsTheWritersFirstOutput) {
  // Each row must be acknowledged by one frame, whatever its entries are: the reply does not
  // depend on the server having a use for them. A value outside its legal range is another matter
  // and ends the connection, as the 2^31 window row of the frame rules shows.
  const struct {
    const char* name;
    std::initializer_list<h2::Setting> settings;
  } rows[] = {
      {"empty SETTINGS", {}},
      {"window and table", {{kInitialWindowSize, 1000}, {kHeaderTableSize, 100}}},
      {"header list limit only (kept by the reader, still acknowledged)", {{kMaxHeaderListSize, 1 << 20}}},
      {"unknown and unchecked entries", {{0x99, 7}, {2, 5}, {5, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    // handshake() returns what the server wrote in answer to the client, without the server's own
    // first SETTINGS. ElementsAre is exact, so a second ACK or a stray ping would fail the row.
    EXPECT_THAT(summaries(h.handshake(row.settings)), ElementsAre("SETTINGS ACK"));
    EXPECT_TRUE(h.setup_ok);
    EXPECT_THAT(h.setup_failures, IsEmpty());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

TEST(TransportSetup, FirstSettingsWithAckPassesAndIsNotAcknowledged) {
  TransportHarness h;
  std::string first;
  // Drains the server's own SETTINGS first, so that the summaries below hold nothing but answers
  // to the client.
  h.transport.write(first);
  // The PING after the odd first frame does two jobs: its answer shows that frames are being
  // served, and as the sole output it shows that no SETTINGS ACK was queued ahead of it.
  h.client.preface().settings_ack().ping(payload_of(1));
  h.send();
  EXPECT_EQ(h.transport.phase(), Phase::kServing);
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1)));
}

TEST(TransportSetup, FailuresLeaveOnlyTheServerSettings) {
  ClientFrames c;
  // The client preface is 24 bytes long, so substr(0, 23) in the rows is one byte short of it. The
  // later rows put it in front of a bad first frame to get past the greeting check.
  const std::string preface = c.preface().take();
  // The matcher lets a row pin the whole error text where it is fixed and just the telling parts
  // elsewhere. The texts come in two shapes: the "connection error" wrapper, and a bare EOF or
  // unexpected EOF when the stream ends between the preface and a complete first frame.
  const struct {
    const char* name;
    std::string input;
    bool eof;
    Matcher<std::string> error;
  } rows[] = {
      {"EOF before any byte", "", true,
       Eq(R"(connection error: desc = "transport: failed to receive the client preface: EOF")")},
      {"EOF inside the preface", preface.substr(0, 23), true,
       Eq(R"(connection error: desc = "transport: failed to receive the client preface: unexpected EOF")")},
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false,
       AllOf(StartsWith(R"(connection error: desc = "transport: )"), HasSubstr("bogus greeting"),
             HasSubstr(R"(\"GET / HTTP/1.1\\r\\nHost: lo\")"))},
      {"preface with one byte wrong", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", false,
       AllOf(HasSubstr("bogus greeting"), HasSubstr(R"(\"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\r\")"))},
      {"EOF right after the preface", preface, true, Eq("EOF")},
      {"EOF inside the first frame header", preface + std::string("\x00\x00\x00\x04\x00", 5), true,
       Eq("unexpected EOF")},
      {"EOF inside the first frame payload", preface + std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x01", 11),
       true, Eq("unexpected EOF")},
      {"PING instead of SETTINGS", preface + c.ping().take(), false,
       AllOf(StartsWith(R"(connection error: desc = "transport: )"), HasSubstr("preface"), HasSubstr("PING"))},
      {"WINDOW_UPDATE instead of SETTINGS", preface + c.window_update(0, 5).take(), false,
       AllOf(HasSubstr("preface"), HasSubstr("WINDOW_UPDATE"))},
      {"first SETTINGS not a multiple of 6", preface + c.frame(4, 0, 0, "12345").take(), false,
       AllOf(StartsWith(R"(connection error: desc = "transport: )"), HasSubstr("settings frame"))},
      {"first frame over 16384 bytes", preface + std::string("\x00\x40\x01\x04\x00\x00\x00\x00\x00", 9), false,
       AllOf(StartsWith(R"(connection error: desc = "transport: )"), HasSubstr("settings frame"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Chunking must not change the verdict or its text. The HTTP/1.1 row shows why the greeting is
    // judged at 24 bytes and not earlier: the error quotes "GET / HTTP/1.1\r\nHost: lo", which is
    // 14 + 2 + 8 = 24 bytes, even when they arrive one at a time.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "fed byte by byte" : "fed at once");
      TransportHarness h;
      std::string out;
      if (bytewise) {
        // The loop goes on after the transport has failed, so this also checks that bytes fed to a
        // closed transport raise no second failure. In the HTTP/1.1 row the connection is over at
        // byte 24 and the rest still comes in.
        for (char ch : row.input) h.feed(std::string(1, ch));
      } else {
        h.feed(row.input);
      }
      if (row.eof) h.eof();
      // Both calls append to the same string, so a frame left behind by the first write would show
      // up after the second and break the comparison.
      h.transport.write(out);
      h.transport.write(out);
      EXPECT_EQ(out, kServerSettings) << "the client gets the SETTINGS frame and nothing else";
      // Exactly one report for each connection. ASSERT rather than EXPECT, because the next line
      // indexes the vector.
      ASSERT_EQ(h.setup_failures.size(), 1u);
      EXPECT_THAT(h.setup_failures[0], row.error);
      EXPECT_TRUE(h.transport.closed());
      // A closed transport asks for no timer; otherwise the socket layer would keep one armed for
      // a connection that is gone.
      EXPECT_FALSE(h.transport.next_deadline());
      EXPECT_TRUE(h.streams.empty());
    }
  }
}

// A payload too short for its own fixed fields (pad length, priority fields) ends the connection
// as if the client had closed it inside the frame, as in the serving phase: during set-up that is
// the bare end of stream, not a failure to read the settings frame.
TEST(TransportSetup, FirstFrameTooShortForItsFieldsIsABareEndOfStream) {
  ClientFrames c;
  const std::string preface = c.preface().take();
  const FaultRow rows[] = {
      {"DATA too short for its pad length", preface + c.frame(0, h2::flags::kPadded, 1, "").take()},
      {"HEADERS too short for its priority fields",
       preface + c.frame(1, h2::flags::kPriority | h2::flags::kEndHeaders, 1, "ab").take()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.feed(row.bytes);
    EXPECT_TRUE(h.transport.closed());
    ASSERT_EQ(h.setup_failures.size(), 1u);
    // Eq on the bare texts is the point: the "connection error: desc" wrapper would fail the
    // match. Either bare text will do, since both tell of an end of stream and not of a bad
    // settings frame.
    EXPECT_THAT(h.setup_failures[0], AnyOf(Eq("EOF"), Eq("unexpected EOF")));
  }
}

TEST(TransportSetup, PartialPrefaceWaitsWithoutFailing) {
  TransportHarness h;
  ClientFrames c;
  const std::string bytes = c.preface().take();
  // feed() returns how many bytes the transport consumed, not how many were offered. It takes none
  // of an incomplete preface; the harness holds the 23 bytes and offers them again with the next
  // feed.
  EXPECT_EQ(h.feed(bytes.substr(0, 23)), 0u);
  EXPECT_EQ(h.held(), 23u);
  EXPECT_EQ(h.transport.phase(), Phase::kPreface);
  EXPECT_THAT(h.setup_failures, IsEmpty());
  // One new byte, 24 consumed: the 23 held ones and this one go in together once the preface is
  // complete.
  EXPECT_EQ(h.feed(bytes.substr(23)), 24u);
  EXPECT_EQ(h.transport.phase(), Phase::kFirstFrame);
}

TEST(TransportSetup, DeadlineOf120SecondsInEitherPhase) {
  ClientFrames c;
  const std::string preface = c.preface().take();
  // The last column is the step that the timeout error has to name. It depends on whether the 24
  // preface bytes were complete: ten of them still count as waiting for the preface, while a
  // complete preface with four bytes of a frame header counts as waiting for settings.
  const struct {
    const char* name;
    std::string input;
    const char* step;
  } rows[] = {
      {"nothing sent", "", "client preface"},
      {"half a preface", preface.substr(0, 10), "client preface"},
      {"preface, no SETTINGS", preface, "settings frame"},
      {"preface and half a SETTINGS frame", preface + std::string("\x00\x00\x06\x04", 4), "settings frame"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    const rpc::TimePoint accepted = h.clock.now();
    h.feed(row.input);
    ASSERT_EQ(h.transport.next_deadline(), accepted + 120s);
    // Stops one nanosecond short and runs the timer, so an early call has to do nothing. One more
    // nanosecond then reaches 120 s exactly, which already counts as expired.
    h.clock.advance(120s - 1ns);
    h.transport.on_timer();
    EXPECT_FALSE(h.transport.closed());
    EXPECT_THAT(h.setup_failures, IsEmpty());
    h.clock.advance(1ns);
    h.transport.on_timer();
    EXPECT_TRUE(h.transport.closed());
    ASSERT_EQ(h.setup_failures.size(), 1u);
    EXPECT_THAT(h.setup_failures[0], AllOf(StartsWith(R"(connection error: desc = "transport: )"), HasSubstr(row.step),
                                           HasSubstr("i/o timeout")));
    std::string out;
    h.transport.write(out);
    EXPECT_EQ(out, kServerSettings);
  }
}

// Finishes set-up one second before the limit, then moves past it. If the set-up deadline outlived
// the handshake, on_timer() at 121 s would close a connection that is being served.
TEST(TransportSetup, SetUpAt119SecondsIsServedWithNoSetUpDeadlineLeft) {
  TransportHarness h;
  const rpc::TimePoint accepted = h.clock.now();
  std::string first;
  h.transport.write(first);
  h.clock.advance(119s);
  h.client.preface().settings();
  h.send();
  ASSERT_EQ(h.transport.phase(), Phase::kServing);
  EXPECT_THAT(h.write_summaries(), ElementsAre("SETTINGS ACK"));
  // Only the keepalive timer is left: two hours after set-up.
  EXPECT_EQ(h.transport.next_deadline(), accepted + 119s + 2h);
  // 119 s + 2 s = 121 s after acceptance, beyond the old limit of 120 s but far from the keepalive
  // time.
  h.clock.advance(2s);
  h.transport.on_timer();
  EXPECT_FALSE(h.transport.closed());
  EXPECT_THAT(h.setup_failures, IsEmpty());
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  // The send calls return an error value that tests false on success, hence EXPECT_FALSE. With no
  // headers sent before, the status goes out as a single HEADERS frame with END_STREAM; the
  // RST_STREAM follows it because the client has not ended its own side.
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"));
}

TEST(TransportSetup, WholeConversationFedAtEveryByteBoundary) {
  ClientFrames c;
  // The block is encoded once and cut by hand at 7 and at 27 bytes, so that one header block spans
  // HEADERS and two CONTINUATION frames. The cuts fall without regard to field borders, which
  // leaves the decoder with part of a field at a frame's end.
  const std::string block = c.encode_block(grpc_request(srvtest::kGetEntityPath, {{"x-trace", "abc"}}));
  const std::string bytes = c.preface()
                                .settings({{kInitialWindowSize, 100000}})
                                .headers_raw(1, block.substr(0, 7), 0)
                                .continuation(1, block.substr(7, 20), false)
                                .continuation(1, block.substr(27), true)
                                .data(1, std::string("\x00\x00\x00\x00\x02hi", 7), true)
                                .ping(payload_of(9))
                                .window_update(0, 1000)
                                .take();
  // These harnesses skip handshake(), so the server's SETTINGS leads the output. The DATA payload
  // is a five-byte message prefix and "hi", 7 bytes, hence the +7 on the connection. The client's
  // WINDOW_UPDATE draws no answer. An ASSERT here leaves just the lambda, so the remaining splits
  // still run.
  for_every_split(bytes, [](TransportHarness& h) {
    EXPECT_EQ(h.held(), 0u);
    ASSERT_EQ(h.streams.size(), 1u);
    const TestStream& s = *h.streams[0];
    EXPECT_EQ(s.id, 1u);
    EXPECT_EQ(s.method, srvtest::kGetEntityPath);
    EXPECT_EQ(s.state, rpc::StreamState::kHalfClosedRemote);
    ASSERT_TRUE(s.ctx);
    EXPECT_THAT(s.ctx->metadata().get("x-trace"), ElementsAre("abc"));
    EXPECT_THAT(h.write_summaries(), ElementsAre("SETTINGS MAX_FRAME_SIZE=16384", "SETTINGS ACK", "WINDOW_UPDATE s=0 +7",
                                                 kEstimatorPing, ack_of(9)));
  });
}

// ---------------------------------------------------------------------------------------------
// Frame rules

// Faults that end the connection: no GOAWAY, no RST_STREAM, nothing at all is written.
TEST(TransportFrameRules, ConnectionFaultsCloseWithoutAWord) {
  ClientFrames c;
  // The rows cover faults found at several depths: in the nine-byte frame header alone (length,
  // stream id), in the fixed fields of the payload, in the frame order while a header block is
  // open, and in HPACK decoding. In the size update row, 0x3f 0xe2 0x1f codes 31 + 98 + 31 * 128 =
  // 4097, one over HPACK's default table size of 4096.
  const FaultRow rows[] = {
      {"DATA of 16385 bytes", c.data(1, std::string(16385, 'x')).take()},
      {"header announcing 16385 bytes, payload not yet sent", std::string("\x00\x40\x01\x00\x00\x00\x00\x00\x01", 9)},
      {"DATA on stream 0", c.data(0, "abc").take()},
      {"HEADERS on stream 0", c.headers_raw(0, "\x82", h2::flags::kEndHeaders).take()},
      {"PRIORITY on stream 0", c.frame(2, 0, 0, std::string(5, '\0')).take()},
      {"RST_STREAM on stream 0", c.rst_stream(0).take()},
      {"PUSH_PROMISE on stream 0", c.frame(5, h2::flags::kEndHeaders, 0, srvtest::be32(2) + "\x82").take()},
      {"CONTINUATION on stream 0", c.continuation(0, "\x82", true).take()},
      {"SETTINGS on stream 1", c.frame(4, 0, 1, "").take()},
      {"PING on stream 1", c.frame(6, 0, 1, std::string(8, '\0')).take()},
      {"GOAWAY on stream 1", c.frame(7, 0, 1, std::string(8, '\0')).take()},
      {"RST_STREAM of 3 bytes", c.frame(3, 0, 1, "abc").take()},
      {"PING of 7 bytes", c.frame(6, 0, 0, std::string(7, '\0')).take()},
      {"PRIORITY of 4 bytes", c.frame(2, 0, 1, std::string(4, '\0')).take()},
      {"WINDOW_UPDATE of 5 bytes", c.frame(8, 0, 1, std::string(5, '\1')).take()},
      {"GOAWAY of 7 bytes", c.frame(7, 0, 0, std::string(7, '\0')).take()},
      {"SETTINGS of 5 bytes", c.frame(4, 0, 0, "12345").take()},
      {"SETTINGS ACK with a payload", c.frame(4, 1, 0, srvtest::be16(4) + srvtest::be32(1)).take()},
      {"SETTINGS_INITIAL_WINDOW_SIZE 2^31", c.settings({{kInitialWindowSize, 2147483648u}}).take()},
      {"WINDOW_UPDATE 0 on stream 0", c.window_update(0, 0).take()},
      {"DATA padding longer than the rest", c.frame(0, h2::flags::kPadded, 1, "\x05" "abc").take()},
      {"PADDED DATA with no pad length", c.frame(0, h2::flags::kPadded, 1, "").take()},
      {"HEADERS with PRIORITY and 3 bytes", c.headers_raw(1, "abc", h2::flags::kPriority | h2::flags::kEndHeaders).take()},
      {"CONTINUATION with no open block", c.continuation(1, "\x82", true).take()},
      {"PING inside an open block", c.headers_raw(1, "\x83", 0).ping().take()},
      {"CONTINUATION of another stream", c.headers_raw(1, "\x83", 0).continuation(3, "\x86", true).take()},
      {"DATA inside an open block", c.headers_raw(1, "\x83", 0).data(1, "x").take()},
      {"HPACK index 0", c.headers_raw(1, "\x80", h2::flags::kEndHeaders).take()},
      {"HPACK index past the tables", c.headers_raw(1, "\xbf", h2::flags::kEndHeaders).take()},
      {"HPACK size update to 4097", c.headers_raw(1, "\x3f\xe2\x1f\x82", h2::flags::kEndHeaders).take()},
      {"HPACK size update after a field", c.headers_raw(1, "\x83\x20", h2::flags::kEndHeaders).take()},
      {"HPACK block cut inside a literal", c.headers_raw(1, "\x40\x05" "ab", h2::flags::kEndHeaders).take()},
      {"HPACK block cut across CONTINUATION", c.headers_raw(1, "\x40\x05" "ab", 0).continuation(1, "", true).take()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);  // a call in progress, to see it cancelled
    ASSERT_NE(s, nullptr);
    // Clears what set-up and the first call may have left to send, so that the empty output
    // expected below speaks for the fault alone.
    h.write();
    h.client.raw(row.bytes);
    // Whole frames, then a trailing PING that must not be answered.
    h.client.ping(payload_of(7));
    h.send();
    EXPECT_TRUE(h.transport.closed());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
    EXPECT_TRUE(s->ctx->done());
    // Closing takes the streams out of the active table as well as cancelling their contexts. A
    // fault in this phase is not a set-up failure, so the callback for those must stay silent.
    EXPECT_EQ(h.transport.active_streams(), 0u);
    EXPECT_THAT(h.setup_failures, IsEmpty());
  }
}

// The reused stream id 1 in the faults above would end the connection anyway; these rows use
// stream 3, which nothing else touches, so that the RST_STREAM is all that happens.
TEST(TransportFrameRules, StreamFaultsResetOnlyTheirStream) {
  ClientFrames c;
  const FaultRow rows[] = {
      {"HEADERS whose padding leaves nothing", c.headers_raw(3, "\x03\0\0\0", h2::flags::kPadded | h2::flags::kEndHeaders).take()},
      {"HEADERS padding longer than the rest", c.headers_raw(3, "\x0a" "abc", h2::flags::kPadded | h2::flags::kEndHeaders).take()},
      {"HEADERS with only priority fields",
       c.headers_raw(3, std::string(5, '\0'), h2::flags::kPriority | h2::flags::kEndHeaders).take()},
      {"empty HEADERS", c.headers_raw(3, "", h2::flags::kEndHeaders).take()},
      {"WINDOW_UPDATE 0 on an idle stream", c.window_update(3, 0).take()},
      // Each block from a fresh encoder: the server's decoder starts afresh for each row.
      {"upper-case field name", ClientFrames().headers(3, grpc_request(srvtest::kGetEntityPath, {{"X-Upper", "v"}})).take()},
      {"pseudo-header after a regular field",
       ClientFrames().headers(3, {{"content-type", "application/grpc"}, {":path", "/a/b"}}).take()},
      {"unknown pseudo-header", ClientFrames().headers(3, grpc_request(srvtest::kGetEntityPath, {{":protocol", "x"}})).take()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    h.write();
    // The trailing PING shows that the decoder is still in step after the refused frame. Its
    // answer comes second, so the reset was queued when the fault was met and not at some later
    // point.
    h.client.raw(row.bytes).ping(payload_of(7));
    h.send();
    EXPECT_FALSE(h.transport.closed());
    EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=3 PROTOCOL_ERROR", ack_of(7)));
    EXPECT_FALSE(s->ctx->done()) << "the other call goes on";
    // The list holds streams that were admitted; its size stays at one because stream 3 was
    // refused before a stream was made for it.
    EXPECT_EQ(h.streams.size(), 1u);
  }
}

TEST(TransportFrameRules, WindowUpdateZeroOnAnActiveStreamResetsAndCancelsIt) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  // read_into() returns an empty optional while the read has to wait; its result is then added to
  // s->reads when it completes. A read that can finish at once returns its result directly, as the
  // later flow tests show.
  EXPECT_FALSE(h.read_into(*s, 5));
  h.client.window_update(1, 0);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 PROTOCOL_ERROR"));
  EXPECT_TRUE(s->ctx->done());
  // The reset has to complete the pending read. Without that, a call waiting for its five bytes
  // would stay suspended on a stream from which nothing more will be delivered.
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_FALSE(h.transport.closed());
}

TEST(TransportFrameRules, IgnoredFramesChangeNothing) {
  ClientFrames c;
  // Among these rows, the two PING ACKs matter to the bandwidth estimator: one has a foreign
  // payload, and the other has the right payload while no estimator ping is out. Neither may count
  // as the end of a sample, which the estimate of 65535 at the end of each row checks.
  const FaultRow rows[] = {
      {"PRIORITY", c.priority(1, 3).take()},
      {"PRIORITY on an idle stream", c.priority(99).take()},
      {"PUSH_PROMISE", c.frame(5, h2::flags::kEndHeaders, 1, srvtest::be32(2) + "\x82").take()},
      {"unknown frame type", c.frame(0xfa, 0xff, 1, "whatever").take()},
      {"unknown frame type on stream 0", c.frame(0x20, 0, 0, "").take()},
      {"client GOAWAY", c.goaway(0, h2::ErrorCode::kNoError, "bye").take()},
      {"RST_STREAM on an idle stream", c.rst_stream(7).take()},
      {"WINDOW_UPDATE on an idle stream", c.window_update(7, 100).take()},
      {"SETTINGS ACK", c.settings_ack().take()},
      {"PING ACK with a foreign payload", c.ping(payload_of(3), true).take()},
      {"PING ACK with the estimator payload, none sent", c.ping({2, 4, 16, 16, 9, 14, 7, 7}, true).take()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    h.write();
    h.client.raw(row.bytes);
    h.send();
    EXPECT_FALSE(h.transport.closed());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
    // The call is served as before.
    EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
    EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"));
    EXPECT_EQ(h.transport.estimator().estimate(), 65535u);
  }
}

TEST(TransportFrameRules, HeaderBlockOverContinuationFrames) {
  TransportHarness h;
  h.handshake();
  // The value has to survive compression: even at the 7 bits that HPACK's Huffman code gives 'v',
  // 40000 characters take 35000 bytes, more than two full frames of 16384. The assertion below
  // guards this, since the substr(32768) further down needs something left to send.
  const std::string block = h.client.encode_block(grpc_request(srvtest::kGetEntityPath, {{"x-long", std::string(40000, 'v')}}));
  ASSERT_GT(block.size(), 2u * 16384);
  // Two full frames, an empty CONTINUATION and the rest. An empty frame without END_HEADERS is
  // legal inside a block: it must neither end the block nor disturb the bytes gathered so far.
  h.client.headers_raw(1, block.substr(0, 16384), 0)
      .continuation(1, block.substr(16384, 16384), false)
      .continuation(1, "", false)
      .continuation(1, block.substr(32768), true);
  h.send();
  ASSERT_EQ(h.streams.size(), 1u);
  EXPECT_THAT(h.streams[0]->ctx->metadata().get("x-long"), ElementsAre(std::string(40000, 'v')));
}

TEST(TransportFrameRules, PaddingAndPriorityFieldsAroundABlockAreSkipped) {
  // A padded payload starts with its pad length, and that many bytes close it: \x04 in front goes
  // with four zero bytes behind. Priority takes five bytes, a stream dependency and a weight, and
  // comes after the pad length when both are present. The dependency on stream 3, which does not
  // exist, must not matter.
  const struct {
    const char* name;
    uint8_t flags;
    std::string before, after;  // around the block in the HEADERS payload
  } rows[] = {
      {"padded", h2::flags::kPadded, std::string("\x04", 1), std::string(4, '\0')},
      {"priority", h2::flags::kPriority, srvtest::be32(0x80000003) + "\x10", ""},
      {"padded with priority", h2::flags::kPadded | h2::flags::kPriority,
       std::string("\x02", 1) + srvtest::be32(0) + "\xff", std::string(2, '\0')},
      {"zero padding", h2::flags::kPadded, std::string("\x00", 1), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    const std::string block = h.client.encode_block(grpc_request());
    // END_HEADERS and END_STREAM are added to each row's own flags, so a complete request is
    // expected from one frame. If the skipping were off by one byte, the block would decode to
    // something else or fail, and the method check below would notice.
    h.client.headers_raw(1, row.before + block + row.after, row.flags | h2::flags::kEndHeaders | h2::flags::kEndStream);
    h.send();
    ASSERT_EQ(h.streams.size(), 1u);
    EXPECT_EQ(h.streams[0]->method, srvtest::kGetEntityPath);
    EXPECT_EQ(h.streams[0]->state, rpc::StreamState::kHalfClosedRemote);
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------------------------
// Admission

// Calls that overlap on a connection share one copy of an equal method and metadata; once the
// connection has no call left, it keeps neither.
TEST(TransportAdmission, OverlappingCallsShareTheirRequestTextsUntilTheLastEnds) {
  TransportHarness h;
  h.handshake();
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  ASSERT_TRUE(s1 != nullptr && s3 != nullptr);
  EXPECT_EQ(s3->method, srvtest::kGetEntityPath);
  EXPECT_EQ(s1->method.view().data(), s3->method.view().data());
  ASSERT_TRUE(s1->ctx && s3->ctx);
  ASSERT_FALSE(s3->ctx->metadata().empty());
  EXPECT_EQ(s1->ctx->metadata().at(0).second.data(), s3->ctx->metadata().at(0).second.data());
  const rpc::SharedText kept = s1->method;
  EXPECT_EQ(kept.use_count(), 5u);  // both streams, the decoder (its last path and its remembered block), this test

  // The harness keeps deleted streams: what a deleted one held goes with it here.
  auto end = [&](TestStream* s) {
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    h.write();
    h.end_call(*s);
    ASSERT_TRUE(s->deleted);
    s->method.clear();
    s->ctx.reset();
  };
  end(s1);
  EXPECT_EQ(kept.use_count(), 4u);  // s3 and the decoder still share it
  end(s3);
  EXPECT_EQ(kept.use_count(), 3u);  // the idle connection's decoder keeps it for the next call
  EXPECT_TRUE(h.transport.sweep_idle());
  EXPECT_FALSE(h.transport.sweep_idle());
  EXPECT_EQ(kept.use_count(), 1u);  // until a sweep period passes without a call: then none

  TestStream* s5 = h.open(5);
  ASSERT_NE(s5, nullptr);
  EXPECT_EQ(s5->method, srvtest::kGetEntityPath);
  EXPECT_EQ(kept.use_count(), 1u);
  EXPECT_EQ(s5->method.use_count(), 3u);  // a new copy, kept by the decoder for the next call
}

// A client that repeats a call sends the same header block bytes. Each such call gets the
// stream, the charges and the work a decoding of its block gives: the same as on a connection
// whose HTTP/2 debug lines are on, where every block is decoded. Whole or split, refused or not.
TEST(TransportAdmission, RepeatedBlocksGiveWhatTheirDecodingGives) {
  // Two budgets of the same size, one for each connection, so that used() can be compared after
  // each step. They are declared before the harnesses, which refer to them, and are large enough
  // that memory refuses no call here.
  rpc::MemoryBudget budget(size_t{1} << 30, size_t{1} << 29);
  rpc::MemoryBudget decoding_budget(size_t{1} << 30, size_t{1} << 29);
  TransportHarness h(budget);
  TransportHarness decoding(decoding_budget, {.http2_debug = 1});
  h.handshake();
  decoding.handshake();
  const Fields fields = grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "3S"},
                                                               {"grpc-encoding", "gzip"},
                                                               {"x-a", "1"},
                                                               {"x-k-bin", "YWI"}});
  // Feeds `frames` to both; the stream each admitted for `id`, after comparing them. What
  // they wrote goes to `written`.
  std::vector<std::string> written;
  // Drives both connections in lockstep. The debug one decodes each block and so serves as the
  // reference; a shortcut for repeated blocks shows up as a difference in memory used, header
  // credit, output or stream contents. Returns null when no stream was admitted for `id`.
  auto open = [&](uint32_t id, const std::string& frames) -> TestStream* {
    h.feed(frames);
    decoding.feed(frames);
    EXPECT_EQ(budget.used(), decoding_budget.used());
    EXPECT_EQ(h.transport.work_budget().header_credit(), decoding.transport.work_budget().header_credit());
    written = h.write_summaries();
    EXPECT_EQ(written, decoding.write_summaries());
    EXPECT_EQ(h.streams.size(), decoding.streams.size());
    // Looks at the newest stream only: ids rise from call to call, so if the last one admitted has
    // another id, this block was refused.
    if (h.streams.empty() || h.streams.back()->id != id) return nullptr;
    TestStream* a = h.streams.back();
    TestStream* b = decoding.streams.back();
    EXPECT_EQ(a->method, b->method);
    EXPECT_EQ(a->content_subtype, b->content_subtype);
    EXPECT_EQ(a->encoding, b->encoding);
    EXPECT_EQ(a->charged, b->charged);
    EXPECT_EQ(a->header_bytes, b->header_bytes);
    EXPECT_TRUE(a->ctx && b->ctx);
    if (!a->ctx || !b->ctx) return nullptr;
    EXPECT_EQ(a->ctx->deadline(), b->ctx->deadline());
    EXPECT_EQ(a->ctx->metadata().entries(), b->ctx->metadata().entries());
    return a;
  };
  auto expect_call = [&](TestStream* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->method, srvtest::kGetEntityPath);
    EXPECT_EQ(s->encoding, "gzip");
    EXPECT_EQ(s->ctx->deadline(), h.clock.now() + std::chrono::seconds(3));
    EXPECT_EQ(s->ctx->metadata().get("x-k-bin"), std::vector<std::string_view>{"ab"});
  };

  // The first request goes through h.client's encoder, which puts its fields into the HPACK table.
  // The later encode_block() of the same fields then gives just table references, and those bytes
  // stay the same from call to call.
  expect_call(open(1, h.client.headers(1, fields).take()));
  const std::string block = h.client.encode_block(fields);  // indexes only from here on
  // The temporary ClientFrames does the framing alone. The block is already encoded, so its own
  // fresh HPACK table plays no part. 0x4 is the END_HEADERS flag.
  auto whole = [&](uint32_t id, const std::string& b) { return ClientFrames().headers_raw(id, b, 0x4).take(); };
  for (uint32_t id : {3u, 5u, 7u, 9u}) expect_call(open(id, whole(id, block)));

  // The same bytes over HEADERS and CONTINUATION.
  expect_call(open(11, ClientFrames().headers_raw(11, block.substr(0, 3), 0).continuation(11, block.substr(3), true).take()));
  // Goes back to a single frame after the split form, so a block put together from CONTINUATION
  // must not have left the remembered one in a wrong state.
  expect_call(open(13, whole(13, block)));

  // A refused block, then the same bytes again (its first encoding inserted into the table,
  // the next ones only index).
  const Fields bad = grpc_request(srvtest::kGetEntityPath, {{"X-Up", "v"}});
  const std::string refused = h.client.encode_block(bad);
  const std::string refused_again = h.client.encode_block(bad);
  ASSERT_EQ(h.client.encode_block(bad), refused_again);
  // Stream 15 carries the encoding that inserts into the table, and 17 and 19 the bytes that only
  // refer to it. A refused block must be refused again in the same way when its bytes come back,
  // not be taken for the last good one.
  for (uint32_t id : {15u, 17u, 19u}) {
    EXPECT_EQ(open(id, whole(id, id == 15 ? refused : refused_again)), nullptr);
    EXPECT_THAT(written, ElementsAre("RST_STREAM s=" + std::to_string(id) + " PROTOCOL_ERROR"));
  }
  // That insertion shifted the table: the same fields take other bytes, and the old bytes
  // now mean other fields.
  const std::string after = h.client.encode_block(fields);
  // Guards the next step: were the bytes still the same, the test would no longer show that a
  // block's meaning depends on the table as well as on its bytes.
  ASSERT_NE(after, block);
  for (uint32_t id : {21u, 23u, 25u}) expect_call(open(id, whole(id, after)));
  // Sends the old bytes against the shifted table. The result is not examined, because the
  // comparison inside open() is the test: whatever the decoding connection makes of them, the
  // other must do the same. Matching on the bytes alone would wrongly give the earlier request.
  open(27, whole(27, block));
}

// A block accepted but refused a stream (here: past the connection's memory share) on a connection with no
// call leaves no texts kept for a next call; one with a call keeps them until it ends.
TEST(TransportAdmission, BlocksRefusedAStreamKeepNothingOnAnIdleConnection) {
  rpc::MemoryBudget budget(size_t{1} << 20, size_t{1} << 20);
  rpc::MemoryBudget none(64, 64);
  {
    TransportHarness h(none);
    h.handshake();
    for (uint32_t id : {1u, 3u, 5u}) {
      EXPECT_EQ(h.open(id), nullptr);
      EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=" + std::to_string(id) + " ENHANCE_YOUR_CALM"));
      EXPECT_TRUE(h.streams.empty());
      EXPECT_FALSE(h.transport.keeps_last_request());
    }
  }
  TransportHarness h(budget);
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(h.transport.keeps_last_request());
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  h.write();
  h.end_call(*s);
  EXPECT_TRUE(h.transport.keeps_last_request()) << "kept for a next call until an idle sweep";
  EXPECT_TRUE(h.transport.sweep_idle());
  EXPECT_FALSE(h.transport.sweep_idle());
  EXPECT_FALSE(h.transport.keeps_last_request());
}

// A connection making one call at a time keeps its last request between calls, so each block is
// decoded once; a sweep period without a call ending lets go of it, and the next call starts
// from nothing, exactly as the first did.
TEST(TransportAdmission, AnIdleConnectionKeepsItsLastRequestUntilASweepFindsItIdle) {
  rpc::MemoryBudget budget(size_t{1} << 20, size_t{1} << 20);
  TransportHarness h(budget);
  h.handshake();
  auto call = [&](uint32_t id) {
    TestStream* s = h.open(id, true);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    h.write();
    h.end_call(*s);
  };
  EXPECT_FALSE(h.transport.sweep_idle()) << "nothing kept before the first call";
  EXPECT_EQ(h.idle_sweep_asks, 0u);

  call(1);
  EXPECT_EQ(h.idle_sweep_asks, 1u);
  EXPECT_TRUE(h.transport.keeps_last_request());
  call(3);
  EXPECT_EQ(h.idle_sweep_asks, 1u) << "asked once while the sweeps go on";
  EXPECT_TRUE(h.transport.sweep_idle()) << "a call ended in this period";
  call(5);
  EXPECT_TRUE(h.transport.sweep_idle()) << "and again in the next";

  // A call that is still running keeps everything, however many sweeps pass.
  TestStream* s = h.open(7, true);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.transport.sweep_idle());
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  h.write();
  h.end_call(*s);
  EXPECT_TRUE(h.transport.sweep_idle()) << "idle only since this period began";
  EXPECT_TRUE(h.transport.keeps_last_request());
  EXPECT_FALSE(h.transport.sweep_idle()) << "a whole period idle";
  EXPECT_FALSE(h.transport.keeps_last_request());
  EXPECT_FALSE(h.transport.sweep_idle());

  // The next call asks for sweeps again, and is served as the first was.
  call(9);
  EXPECT_EQ(h.idle_sweep_asks, 2u);
  EXPECT_TRUE(h.transport.keeps_last_request());
  ASSERT_EQ(h.streams.size(), 5u);
  // The kept request's ":path" is shared by the calls that follow it, not decoded anew.
  for (size_t i : {1, 2, 3}) EXPECT_EQ(h.streams[i]->method.view().data(), h.streams[0]->method.view().data()) << i;
  EXPECT_NE(h.streams[4]->method.view().data(), h.streams[0]->method.view().data()) << "decoded anew after the sweep";
  EXPECT_EQ(h.streams[4]->method.view(), h.streams[0]->method.view());
}

TEST(TransportAdmission, AdmittedStreamCarriesItsRequest) {
  TransportHarness h;
  h.handshake();
  const rpc::TimePoint t = h.clock.now();
  // "3S" is three seconds in gRPC's timeout format, counted from the arrival of the request. Names
  // ending in -bin carry base64: "AAEC" becomes the bytes 00 01 02, and the expected string needs
  // its explicit length because it starts with a zero byte.
  TestStream* s = h.open(1, false,
                         grpc_request("/pkg.Svc/M", {{"content-type", "application/grpc+json"},
                                                     {"grpc-timeout", "3S"},
                                                     {"grpc-encoding", "identity"},
                                                     {"x-id-bin", "AAEC"}}));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->method, "/pkg.Svc/M");
  EXPECT_EQ(s->encoding, "identity");
  EXPECT_EQ(s->state, rpc::StreamState::kOpen);
  EXPECT_EQ(s->recv.limit(), 65535u);
  ASSERT_TRUE(s->ctx);
  EXPECT_EQ(s->ctx->peer(), TransportHarness::kPeer);
  EXPECT_EQ(s->ctx->deadline(), t + 3s);
  EXPECT_THAT(s->ctx->metadata().get("x-id-bin"), ElementsAre(std::string("\x00\x01\x02", 3)));
  EXPECT_EQ(h.transport.highest_stream_id(), 1u);
  EXPECT_EQ(h.transport.active_streams(), 1u);

  TestStream* s3 = h.open(3, true);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->state, rpc::StreamState::kHalfClosedRemote);
  // Without a grpc-timeout field the context has no deadline at all, rather than some default.
  EXPECT_FALSE(s3->ctx->deadline());
  EXPECT_EQ(h.transport.highest_stream_id(), 3u);
}

TEST(TransportAdmission, IllegalIdsCloseTheConnectionUnlessTheBlockIsRefusedFirst) {
  // The same request with one field changed, so that a difference in outcome between two rows with
  // the same id comes from the content type alone.
  Fields html = grpc_request();
  for (auto& [n, v] : html)
    if (n == "content-type") v = "text/html";
  enum Outcome { kAdmitted, kClosed, kReset };
  // The pairs of rows fix the order of two checks. The block is judged first: a wrong content type
  // resets the stream even if the id is even, reused or too low. Only a block that passes has its
  // id checked, and then an illegal id closes the connection.
  const struct {
    const char* name;
    std::vector<uint32_t> before;  // calls made first, to the end
    uint32_t id;
    bool grpc;
    Outcome outcome;
  } rows[] = {
      {"even id, gRPC block", {}, 2, true, kClosed},
      {"even id, wrong content type", {}, 2, false, kReset},
      {"reused id", {1}, 1, true, kClosed},
      {"reused id, wrong content type", {1}, 1, false, kReset},
      {"lower id", {5}, 3, true, kClosed},
      {"lower id, wrong content type", {5}, 3, false, kReset},
      {"higher odd id", {5}, 7, true, kAdmitted},
      {"the largest id", {5}, 0x7fffffff, true, kAdmitted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    for (uint32_t id : row.before) {
      TestStream* s = h.open(id);
      // Stops the row if the earlier call was not admitted; the reused and lower id rows would
      // then test nothing.
      ASSERT_NE(s, nullptr);
      // The earlier call finishes completely.
      EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
      h.write();
      h.end_call(*s);
    }
    const size_t admitted = h.streams.size();
    h.client.headers(row.id, row.grpc ? grpc_request() : html);
    h.send();
    EXPECT_EQ(h.streams.size(), admitted + (row.outcome == kAdmitted ? 1 : 0));
    EXPECT_EQ(h.transport.closed(), row.outcome == kClosed);
    const std::vector<std::string> out = h.write_summaries();
    if (row.outcome == kReset) {
      EXPECT_THAT(out, ElementsAre("RST_STREAM s=" + std::to_string(row.id) + " INTERNAL_ERROR"));
    } else {
      EXPECT_THAT(out, IsEmpty());
    }
  }
}

// A second header block on a stream still in progress (request trailers) is taken as a new
// request: one without a gRPC content type is refused and ends that call; one with it reuses the
// id and ends the connection.
TEST(TransportAdmission, SecondHeaderBlockOnAnActiveStream) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "gRPC content type" : "no content type");
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    // Leaves a read waiting, to see that both outcomes wake it: the reset of the one stream and
    // the close of the whole connection.
    EXPECT_FALSE(h.read_into(*s, 5));
    if (grpc) {
      h.client.headers(1, grpc_request(), true);
    } else {
      h.client.headers(1, {{"x-trailer", "v"}}, true);
    }
    h.send();
    EXPECT_EQ(h.streams.size(), 1u);
    EXPECT_TRUE(s->ctx->done());
    EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
    EXPECT_EQ(h.transport.active_streams(), 0u);
    EXPECT_EQ(h.transport.closed(), grpc);
    if (grpc) {
      EXPECT_THAT(h.write_summaries(), IsEmpty());
    } else {
      EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 INTERNAL_ERROR"));
      // The handler may still send its status, not knowing that its stream has ended. That is
      // accepted without an error and dropped; a frame for a stream already reset would break the
      // protocol.
      EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
      EXPECT_THAT(h.write_summaries(), IsEmpty()) << "nothing follows for the ended call";
    }
  }
}

TEST(TransportAdmission, RefusedBlocksDoNotUseUpTheirId) {
  TransportHarness h;
  h.handshake();
  // Lacks a content type, so the block is refused before its id is recorded. The second try below
  // fails on a malformed grpc-timeout instead. After both, id 1 has to be as good as new, or the
  // third request would count as a reused id and close the connection.
  h.client.headers(1, {{":path", std::string(srvtest::kGetEntityPath)}});
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 INTERNAL_ERROR"));
  EXPECT_EQ(h.transport.highest_stream_id(), 0u);
  h.client.headers(1, grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "forever"}}));
  h.send();
  // Checks that there was one answer but not which one; what matters here is that
  // highest_stream_id() did not move.
  EXPECT_EQ(h.write_summaries().size(), 1u);
  EXPECT_EQ(h.transport.highest_stream_id(), 0u);
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.transport.closed());
  EXPECT_EQ(h.transport.highest_stream_id(), 1u);
}

TEST(TransportAdmission, DrainingConnectionDropsNewStreamsSilently) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  // Four pings with no time between them: the first is free and the next three each earn a strike.
  // Two strikes are tolerated and the third brings the GOAWAY, which comes after the fourth
  // answer.
  for (uint8_t i = 1; i <= 4; ++i) h.client.ping(payload_of(i));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1), ack_of(2), ack_of(3), ack_of(4),
                                               "GOAWAY last=1 ENHANCE_YOUR_CALM too_many_pings"));
  ASSERT_TRUE(h.goaway_written());
  // The GOAWAY has named stream 1 as the last one, so the client knows that stream 3 was not
  // processed and no reset is owed. The highest id must stay at 1, or it would no longer agree
  // with what was announced.
  EXPECT_EQ(h.open(3), nullptr);
  EXPECT_EQ(h.streams.size(), 1u);
  EXPECT_EQ(h.transport.highest_stream_id(), 1u);
  EXPECT_THAT(h.write_summaries(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Pings and strikes

TEST(TransportPings, StrikePolicy) {
  // The gap without a strike is two hours with no call and five minutes with one, and a gap of
  // exactly that length is allowed. Below it, ping 1 is free, pings 2 and 3 bring the count to 1
  // and 2, and ping 4 goes over, hence the 4 in each failing row.
  const struct {
    const char* name;
    bool call_active;
    rpc::Duration gap;
    int goaway_at;  // the ping that draws the GOAWAY, 0 for none within 6 pings
  } rows[] = {
      {"no call, once a minute", false, 1min, 4},
      {"no call, all at once", false, 0s, 4},
      {"no call, just under 2 h", false, 2h - 1s, 4},
      {"no call, 2 h apart", false, 2h, 0},
      {"call active, once a minute", true, 1min, 4},
      {"call active, just under 5 min", true, 5min - 1ns, 4},
      {"call active, 5 min apart", true, 5min, 0},
      {"call active, 6 min apart", true, 6min, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    if (row.call_active) {
      // Two calls, so that the GOAWAY of the active rows has to name id 3, while the rows without
      // a call name 0.
      ASSERT_NE(h.open(1), nullptr);
      ASSERT_NE(h.open(3), nullptr);
      h.write();
    }
    int goaway_at = 0;
    for (uint8_t i = 1; i <= 6 && goaway_at == 0; ++i) {
      // Moves the clock without running the timer, so the transport's own keepalive ping, due
      // after two hours of silence, does not get into the output of the long gaps.
      if (i > 1) h.clock.advance(row.gap);
      h.client.ping(payload_of(i));
      h.send();
      const std::vector<std::string> out = h.write_summaries();
      ASSERT_GE(out.size(), 1u);
      EXPECT_EQ(out[0], ack_of(i)) << "every ping is answered, the striking ones too";
      if (out.size() > 1) {
        EXPECT_THAT(out, ElementsAre(ack_of(i), row.call_active ? "GOAWAY last=3 ENHANCE_YOUR_CALM too_many_pings"
                                                                : "GOAWAY last=0 ENHANCE_YOUR_CALM too_many_pings"));
        EXPECT_EQ(h.outcomes.back(), rpc::Writer::Outcome::kGoaway);
        goaway_at = i;
      } else {
        // A row that draws no GOAWAY must stay at zero throughout. In the others the count is one
        // behind the ping number, because the first ping has no predecessor to be too close to.
        EXPECT_EQ(h.transport.ping_strikes(), row.goaway_at == 0 ? 0 : i - 1);
      }
    }
    EXPECT_EQ(goaway_at, row.goaway_at);
    if (goaway_at) {
      // The writer has stopped: the socket layer flushes and closes.
      EXPECT_FALSE(h.transport.has_output());
      h.client.ping(payload_of(9));
      h.send();
      EXPECT_THAT(h.write_summaries(), IsEmpty());
    }
  }
}

TEST(TransportPings, OutputClearsStrikes) {
  // Header blocks and DATA each clear strikes. In the DATA case the headers are sent and written
  // beforehand, so that the DATA frame is the sole output between the third ping and the fourth.
  for (bool data_frame : {false, true}) {
    SCOPED_TRACE(data_frame ? "after a DATA frame" : "after a header block");
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    if (data_frame) {
      ASSERT_FALSE(h.transport.send_headers(*s));
      h.write();
    }
    auto ping = [&](uint8_t i) {
      h.clock.advance(1min);
      h.client.ping(payload_of(i));
      h.send();
      return h.write_summaries();
    };
    // Three pings a minute apart leave two strikes, the most a client can have without a GOAWAY.
    // One more ping would end the connection if the output below did not clear the count.
    ping(1);
    ping(2);
    ping(3);
    ASSERT_EQ(h.transport.ping_strikes(), 2);
    if (data_frame) {
      ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(3)));
      // A three-byte message behind its five-byte prefix makes the 8 bytes of this frame.
      EXPECT_THAT(h.write_summaries(), ElementsAre("DATA s=1 len=8"));
    } else {
      ASSERT_FALSE(h.transport.send_headers(*s));
      EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_HEADERS"));
    }
    // After the output the fourth ping is treated like a first one: it is answered and the count
    // stays at zero. Pings 5 and 6 bring it back to two and ping 7 goes over, so the client gets a
    // full new allowance and no more.
    EXPECT_THAT(ping(4), ElementsAre(ack_of(4)));
    EXPECT_EQ(h.transport.ping_strikes(), 0);
    EXPECT_THAT(ping(5), ElementsAre(ack_of(5)));
    EXPECT_THAT(ping(6), ElementsAre(ack_of(6)));
    EXPECT_EQ(h.transport.ping_strikes(), 2);
    EXPECT_THAT(ping(7), ElementsAre(ack_of(7), "GOAWAY last=1 ENHANCE_YOUR_CALM too_many_pings"));
  }
}

TEST(TransportPings, OutputQueuedButNotWrittenDoesNotClearStrikes) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  h.client.ping(payload_of(1)).ping(payload_of(2)).ping(payload_of(3));
  h.send();
  ASSERT_EQ(h.transport.ping_strikes(), 2);
  // The strike is counted when a ping is read, and the count is cleared when the writer puts out
  // headers or data. The fourth ping is read before the writer runs, so it is the third strike
  // even though the headers leave ahead of its answer.
  ASSERT_FALSE(h.transport.send_headers(*s));  // queued, not yet written
  h.client.ping(payload_of(4));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1), ack_of(2), ack_of(3), "HEADERS s=1 END_HEADERS", ack_of(4),
                                               "GOAWAY last=1 ENHANCE_YOUR_CALM too_many_pings"));
}

TEST(TransportPings, GoawayNamesTheHighestStreamIdSoFar) {
  TransportHarness h;
  h.handshake();
  // The first two calls are finished and the third stays open. The gap from 3 to 9 separates the
  // highest id from the number of streams, and the single active call shows that finished streams
  // do not lower it.
  for (uint32_t id : {1u, 3u, 9u}) {
    TestStream* s = h.open(id);
    ASSERT_NE(s, nullptr);
    if (id != 9) {
      h.transport.send_status(*s, rpc::Status());
      h.end_call(*s);
    }
  }
  h.write();
  EXPECT_EQ(h.transport.active_streams(), 1u);
  for (uint8_t i = 1; i <= 4; ++i) h.client.ping(payload_of(i));
  h.send();
  const std::vector<std::string> out = h.write_summaries();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "GOAWAY last=9 ENHANCE_YOUR_CALM too_many_pings");
}

// ---------------------------------------------------------------------------------------------
// Keepalive

TEST(TransportKeepalive, IdleConnectionIsPingedThenClosed) {
  for (bool with_call : {false, true}) {
    SCOPED_TRACE(with_call ? "a call waits" : "no call");
    TransportHarness h;
    h.handshake();
    TestStream* s = with_call ? h.open(1) : nullptr;
    if (with_call) {
      ASSERT_NE(s, nullptr);
      // A waiting read has no deadline of its own here, as the request has no grpc-timeout, so it
      // must not change the keepalive times expected below.
      EXPECT_FALSE(h.read_into(*s, 5));
    }
    const rpc::TimePoint idle_from = h.clock.now();
    EXPECT_EQ(h.transport.next_deadline(), idle_from + 2h);
    h.clock.set(idle_from + 2h - 1ns);
    h.transport.on_timer();
    EXPECT_THAT(h.write_summaries(), IsEmpty());
    h.clock.set(idle_from + 2h);
    h.transport.on_timer();
    EXPECT_THAT(h.write_summaries(), ElementsAre(kKeepalivePing));
    // Once the ping is out, the deadline is that of its answer, 20 s later. Both limits are probed
    // one nanosecond early and then exactly, so a timer that fires too soon does no harm.
    EXPECT_EQ(h.transport.next_deadline(), idle_from + 2h + 20s);
    h.clock.advance(20s - 1ns);
    h.transport.on_timer();
    EXPECT_FALSE(h.transport.closed());
    h.clock.advance(1ns);
    h.transport.on_timer();
    EXPECT_TRUE(h.transport.closed());
    EXPECT_THAT(h.write_summaries(), IsEmpty()) << "no GOAWAY";
    if (with_call) {
      EXPECT_TRUE(s->ctx->done());
      EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
    }
  }
}

TEST(TransportKeepalive, AnyFrameInTimeKeepsTheConnection) {
  ClientFrames c;
  const FaultRow rows[] = {
      {"the PING ACK", c.ping({}, true).take()},
      {"a PING", c.ping(payload_of(5)).take()},
      {"a WINDOW_UPDATE", c.window_update(0, 1).take()},
      {"a PRIORITY frame", c.priority(5).take()},
      {"a SETTINGS ACK", c.settings_ack().take()},
      {"an unknown frame", c.frame(0xee, 0, 0, "x").take()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    const rpc::TimePoint t0 = h.clock.now();
    h.clock.set(t0 + 2h);
    h.transport.on_timer();
    EXPECT_THAT(h.write_summaries(), ElementsAre(kKeepalivePing));
    // One second before the connection would be given up. Any frame will do as a sign of life, not
    // just the ACK of this ping.
    h.clock.advance(19s);
    h.client.raw(row.bytes);
    h.send();
    // Throws away an answer the frame may have caused, such as the ACK in the PING row, before the
    // check of the next keepalive ping.
    h.write();
    const rpc::TimePoint answered = h.clock.now();
    // The moment at which the connection would have closed. A timer armed for the old deadline can
    // still fire, and must then find nothing to do.
    h.clock.set(t0 + 2h + 20s);
    h.transport.on_timer();
    EXPECT_FALSE(h.transport.closed());
    // The next keepalive ping comes two hours after that frame.
    EXPECT_EQ(h.transport.next_deadline(), answered + 2h);
    h.clock.set(answered + 2h);
    h.transport.on_timer();
    EXPECT_THAT(h.write_summaries(), ElementsAre(kKeepalivePing));
  }
}

TEST(TransportKeepalive, ActivityPostponesThePing) {
  TransportHarness h;
  h.handshake();
  const rpc::TimePoint t0 = h.clock.now();
  h.clock.set(t0 + 1h);
  h.client.window_update(0, 1);
  h.send();
  // Runs the timer at the time it was first armed for. The frame received at one hour means the
  // idle period is not over, so this call has to move the deadline to three hours instead of
  // sending a ping.
  h.clock.set(t0 + 2h);
  h.transport.on_timer();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_EQ(h.transport.next_deadline(), t0 + 3h);
  h.clock.set(t0 + 3h);
  h.transport.on_timer();
  EXPECT_THAT(h.write_summaries(), ElementsAre(kKeepalivePing));
}

// ---------------------------------------------------------------------------------------------
// Call deadlines while a read waits

TEST(TransportDeadline, ReadWaitingPastTheDeadlineEnds) {
  TransportHarness h;
  h.handshake();
  const rpc::TimePoint t = h.clock.now();
  // "100m" is 100 milliseconds in gRPC's timeout format, where a small m does not mean minutes.
  TestStream* s = h.open(1, false, grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "100m"}}));
  ASSERT_NE(s, nullptr);
  // Taken before the read so that the count can be compared. The earliest deadline jumps from two
  // hours to 100 ms when the read begins to wait, and a socket layer that was not told would sleep
  // through it.
  const size_t told = h.deadline_changed_calls;
  EXPECT_FALSE(h.read_into(*s, 5));
  EXPECT_EQ(h.transport.next_deadline(), t + 100ms);
  EXPECT_GT(h.deadline_changed_calls, told) << "the socket layer must re-arm its timer";
  h.clock.advance(100ms - 1ns);
  h.transport.on_timer();
  EXPECT_THAT(s->reads, IsEmpty());
  h.clock.advance(1ns);
  h.transport.on_timer();
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
  EXPECT_EQ(s->ctx->done_status().code, static_cast<uint32_t>(rpc::Code::DeadlineExceeded));
  // With the read finished, the call's deadline no longer counts, and the keepalive time of the
  // connection is the next one again.
  EXPECT_EQ(h.transport.next_deadline(), t + 2h);
  // The call still ends normally.
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status(rpc::Code::DeadlineExceeded, "context deadline exceeded")));
  const std::vector<std::string> out = h.write_summaries();
  EXPECT_THAT(out, ElementsAre("HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"));
}

// ---------------------------------------------------------------------------------------------
// Receive-side flow control

TEST(TransportFlow, FirstDataFramesOfAConnection) {
  ClientFrames c;
  // The connection window of 65535 is refilled in steps of a quarter, 16383, with one exception:
  // DATA that starts an estimator sample is credited at once, ahead of the ping. So 1 + 10000 +
  // 6382 gives +1 and then leaves 16382 waiting, and one byte more releases +16383. In the last
  // row, (1 + 255) + (1 + 16127) = 16384.
  const struct {
    const char* name;
    bool open_stream;
    std::string frames;
    std::vector<std::string> expect;
  } rows[] = {
      {"25 bytes on an open stream", true, c.data_of(1, 25).take(), {"WINDOW_UPDATE s=0 +25", kEstimatorPing}},
      {"25 bytes on a stream never opened", false, c.data_of(1, 25).take(), {"WINDOW_UPDATE s=0 +25", kEstimatorPing}},
      {"empty DATA", true, c.data(1, "").take(), {kEstimatorPing}},
      {"empty DATA on a stream never opened", false, c.data(1, "").take(), {kEstimatorPing}},
      {"padding counts: 1 + 3 + 10", true, c.padded_data(1, "abc", 10).take(), {"WINDOW_UPDATE s=0 +14", kEstimatorPing}},
      {"a quarter window at once", true, c.data_of(1, 16383).take(), {"WINDOW_UPDATE s=0 +16383", kEstimatorPing}},
      {"later frames wait for the quarter", true, c.data_of(1, 1).data_of(1, 10000).data_of(1, 6382).take(),
       {"WINDOW_UPDATE s=0 +1", kEstimatorPing}},
      {"quarter reached across frames", true, c.data_of(1, 1).data_of(1, 10000).data_of(1, 6382).data_of(1, 1).take(),
       {"WINDOW_UPDATE s=0 +1", kEstimatorPing, "WINDOW_UPDATE s=0 +16383"}},
      {"padded frames reach the quarter", false,
       c.data(3, "").padded_data(3, "", 255).padded_data(3, std::string(16127, 'p'), 0).take(),
       {kEstimatorPing, "WINDOW_UPDATE s=0 +16384"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    // DATA for a stream that was never opened still uses up the connection's window. If it were
    // not credited back, the window would shrink for good and the other calls would stall.
    if (row.open_stream) {
      ASSERT_NE(h.open(1), nullptr);
    }
    h.client.raw(row.frames);
    h.send();
    EXPECT_THAT(h.write_summaries(), ElementsAreArray(row.expect));
    EXPECT_FALSE(h.transport.closed());
  }
}

TEST(TransportFlow, PaddingIsCreditedToTheStreamAtOnce) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  // 63 frames of 256 bytes, all padding, then one of 255: the stream's pending update reaches
  // a quarter of its window, 16383, with the last.
  for (int i = 0; i < 64; ++i) {
    h.client.padded_data(1, "", i < 63 ? 255 : 254);
    h.send();
    std::vector<std::string> stream_updates;
    // Picks out the updates for stream 1, since the connection's own updates and the estimator's
    // pings appear in the same output.
    for (const Frame& f : h.write())
      if (f.type == srvtest::kWindowUpdate && f.stream == 1) stream_updates.push_back(f.summary());
    if (i < 63) {
      EXPECT_THAT(stream_updates, IsEmpty()) << i;
    } else {
      EXPECT_THAT(stream_updates, ElementsAre("WINDOW_UPDATE s=1 +16383"));
    }
  }
  // No read is ever made in this test. Padding never reaches the call, so it has to be taken off
  // the pending count as it arrives; otherwise the stream's window would fill with bytes that
  // nobody can read.
  EXPECT_EQ(h.streams[0]->recv.pending_data(), 0u);
}

TEST(TransportFlow, LargeReadGrantsTheWholeMessageAtOnce) {
  TransportHarness h;
  h.handshake();
  const std::string message = TransportHarness::framed_message(100000, 'm');
  // Like a call: the prefix first, then the payload from inside the prefix's completion.
  h.on_open = [&](TestStream& s) {
    // The size check tells the two completions apart: after the prefix there is one result and the
    // large read begins; after the payload there are two and nothing more is started.
    s.on_read = [&](TestStream& st, ReadResult r) {
      if (r == ReadResult::kOk && st.reads.size() == 1) {
        EXPECT_FALSE(h.read_into(st, 100000));
      }
    };
    EXPECT_FALSE(h.read_into(s, 5));
  };
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(h.write_summaries(), IsEmpty()) << "five bytes fit the window";
  // The first frame holds the prefix and 16379 payload bytes, enough to complete the first read
  // and start the large one. The grant must come at this point: 100005 - 16384 = 83621 bytes are
  // still to come, while the original window has just 65535 - 16384 = 49151 left.
  h.client.data(1, message.substr(0, 16384));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +16384", kEstimatorPing, "WINDOW_UPDATE s=1 +100000"));
  for (size_t off = 16384; off < message.size(); off += 16384) h.client.data(1, message.substr(off, 16384));
  h.send();
  EXPECT_FALSE(h.transport.closed());
  std::vector<std::string> out = h.write_summaries();
  for (const std::string& f : out) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM"))) << "no overrun";
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kOk, ReadResult::kOk));
  EXPECT_EQ(s->buffer, message.substr(5));
}

TEST(TransportFlow, SmallReadOnAFreshStreamSendsNoUpdate) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  // Exactly the initial window: what the client may already send covers the read, so an update
  // would be pointless. The 100000 of the test before is the case where it is needed.
  EXPECT_FALSE(h.read_into(*s, 65535));
  EXPECT_THAT(h.write_summaries(), IsEmpty());
}

TEST(TransportFlow, OverrunResetsTheStreamWithFlowControlError) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(h.open(3), nullptr);
  // 3 * 16384 + 16383 = 65535 bytes, the whole stream window with nothing read. It is full but not
  // overrun; the single byte sent next crosses the limit.
  for (int i = 0; i < 3; ++i) h.client.data_of(1, 16384);
  h.client.data_of(1, 16383);
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  EXPECT_FALSE(s->ctx->done());
  h.client.data_of(1, 1);
  h.send();
  const std::vector<std::string> out = h.write_summaries();
  EXPECT_THAT(out, ElementsAre("RST_STREAM s=1 FLOW_CONTROL_ERROR"));
  EXPECT_TRUE(s->ctx->done());
  EXPECT_EQ(h.transport.active_streams(), 1u);
  // Later DATA for it is only counted for the connection.
  h.client.data_of(1, 100);
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  EXPECT_FALSE(h.transport.closed());
}

TEST(TransportFlow, DataAfterEndStreamIsCountedAndDiscarded) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  // Asks for ten bytes and gets five before the client ends its side. The five are in the buffer,
  // but the result says that the stream ended inside the read.
  EXPECT_FALSE(h.read_into(*s, 10));
  h.client.data(1, "hello", true);
  h.send();
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kUnexpectedEndOfStream));
  EXPECT_EQ(s->buffer.substr(0, 5), "hello");
  EXPECT_EQ(s->state, rpc::StreamState::kHalfClosedRemote);
  h.write();
  h.client.data(1, "late bytes").data_of(1, 65520);  // 10 + 65520 + the 5 read = the window
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  // 10 + 65520 = 65530. The late bytes stay pending for good, as no read takes them; with the 5
  // already read they fill the window of 65535 exactly.
  EXPECT_EQ(s->recv.pending_data(), 65530u);
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kUnexpectedEndOfStream)) << "nothing delivered";
  EXPECT_EQ(h.read_into(*s, 3), ReadResult::kUnexpectedEndOfStream) << "reads keep failing the same way";
  // It still counts against the window: one byte more is an overrun.
  h.client.data_of(1, 1);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 FLOW_CONTROL_ERROR"));
}

TEST(TransportFlow, EndStreamEndsAWaitingRead) {
  const struct {
    const char* name;
    std::string data;
    ReadResult expect;
  } rows[] = {
      {"before any byte", "", ReadResult::kEndOfStream},
      {"inside the read", "ab", ReadResult::kUnexpectedEndOfStream},
      {"with the last byte", "abcde", ReadResult::kOk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(h.read_into(*s, 5));
    h.client.data(1, row.data, true);
    h.send();
    ASSERT_EQ(s->reads.size(), 1u);
    EXPECT_EQ(s->reads[0], row.expect);
    // The way a stream ended is remembered. A read that got everything it asked for is followed by
    // a plain end of stream; after one that failed, later reads repeat the same result.
    EXPECT_EQ(h.read_into(*s, 1), row.expect == ReadResult::kOk ? ReadResult::kEndOfStream : row.expect);
  }
  // END_STREAM on the request's HEADERS: no data will come.
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(h.read_into(*s, 5), ReadResult::kEndOfStream);
}

TEST(TransportFlow, EstimatorRaisesTheWindowsAfterItsAck) {
  TransportHarness h;
  h.handshake();
  TestStream* s1 = h.open(1);
  ASSERT_NE(s1, nullptr);
  // A sample of 49152 bytes while the estimator's ping is out: more than 0.66 of 65535.
  h.client.data_of(1, 16384);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +16384", kEstimatorPing));
  // This brings the sample to 3 * 16384 = 49152 bytes, above 0.66 * 65535, which is about 43253.
  // The sample is open until the ping's ACK arrives, so all three frames count toward it.
  h.client.data_of(1, 16384).data_of(1, 16384);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +16384", "WINDOW_UPDATE s=0 +16384"));
  // The time between the ping and its ACK is the round trip, hence the 0.010 expected below.
  h.clock.advance(10ms);
  h.client.ping({2, 4, 16, 16, 9, 14, 7, 7}, true);
  h.send();
  EXPECT_THAT(h.write_summaries(),
              ElementsAre("WINDOW_UPDATE s=0 +" + std::to_string(98304 - 65535), "SETTINGS INITIAL_WINDOW_SIZE=98304"));
  EXPECT_EQ(h.transport.estimator().estimate(), 98304u);
  EXPECT_NEAR(h.transport.estimator().rtt(), 0.010, 1e-9);
  // A change of SETTINGS_INITIAL_WINDOW_SIZE also changes the windows of streams that are already
  // open, so the client raises its side by itself. The connection window is not covered by that
  // setting and needs its own WINDOW_UPDATE, here 98304 - 65535 = 32769. 98304 is twice the
  // sample.
  EXPECT_EQ(s1->recv.limit(), 98304u) << "active streams are raised, without an update of their own";
  EXPECT_EQ(h.transport.stream_initial_window(), 98304u);
  TestStream* s3 = h.open(3);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->recv.limit(), 98304u);
  // The raised window is enforced as the limit: 98304 bytes fit, one more does not.
  for (int i = 0; i < 6; ++i) h.client.data_of(3, 16384);
  h.send();
  for (const std::string& f : h.write_summaries()) EXPECT_THAT(f, Not(HasSubstr("RST_STREAM")));
  h.client.data_of(3, 1);
  h.send();
  const std::vector<std::string> out = h.write_summaries();
  // Searches rather than comparing the whole list, because this traffic also starts a new
  // estimator sample and may bring updates for the connection.
  EXPECT_NE(std::find(out.begin(), out.end(), "RST_STREAM s=3 FLOW_CONTROL_ERROR"), out.end());
}

TEST(TransportFlow, SmallSampleLeavesTheWindows) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  // 1000 bytes are far below the share of the window that would suggest a faster link, so the ACK
  // ends the sample without changing anything.
  h.client.data_of(1, 1000);
  h.send();
  h.write();
  h.clock.advance(10ms);
  h.client.ping({2, 4, 16, 16, 9, 14, 7, 7}, true);
  h.send();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_EQ(h.transport.stream_initial_window(), 65535u);
  // The next DATA starts the next sample.
  h.client.data_of(1, 10);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("WINDOW_UPDATE s=0 +10", kEstimatorPing));
}

// ---------------------------------------------------------------------------------------------
// The response throttle

TEST(TransportThrottle, StopsReadingWhileFiftyResponsesWait) {
  ClientFrames c;
  std::string settings_burst, fault_burst;
  // Sixty frames that each need an answer, ten more than may wait. The second burst uses a
  // different idle stream for each fault: ids 1, 3, 5 and so on to 119.
  for (int i = 0; i < 60; ++i) settings_burst += c.settings().take();
  for (uint32_t i = 0; i < 60; ++i) fault_burst += c.window_update(2 * i + 1, 0).take();
  const struct {
    const char* name;
    std::string burst;
    size_t frame_size;
    std::string answer_prefix;
  } rows[] = {
      {"SETTINGS", settings_burst, 9, "SETTINGS ACK"},
      {"stream faults", fault_burst, 13, "RST_STREAM"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    // Of 60 SETTINGS frames of 9 bytes, 540 in all, 450 are consumed. The rest stays with the
    // harness, as it would in the socket's buffer, and is read after the writer has made room.
    EXPECT_EQ(h.feed(row.burst), 50 * row.frame_size);
    EXPECT_FALSE(h.transport.wants_input());
    EXPECT_EQ(h.feed_held(), 0u) << "no room, no reading";
    std::vector<std::string> out = h.write_summaries();
    EXPECT_EQ(out.size(), 50u);
    for (const std::string& f : out) EXPECT_THAT(f, StartsWith(row.answer_prefix));
    EXPECT_TRUE(h.transport.wants_input());
    EXPECT_EQ(h.feed_held(), 10 * row.frame_size);
    EXPECT_EQ(h.write_summaries().size(), 10u);
  }
}

// A trailer block the client could not have asked for faster than it reads counts toward the
// throttle only when the server's RST_STREAM follows it (the client has not ended its side).
TEST(TransportThrottle, TrailersCountOnlyWhenAResetFollowsThem) {
  const struct {
    const char* name;
    bool end_stream;
    bool throttled;
  } rows[] = {
      {"client still sending: trailers and RST_STREAM", false, true},
      {"client done: trailers alone", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    // Odd ids from 1 to 99 make 50 streams, which is exactly the limit if their trailers count.
    for (uint32_t id = 1; id < 100; id += 2) {
      TestStream* s = h.open(id, row.end_stream);
      ASSERT_NE(s, nullptr) << "stream " << id;
      ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    }
    EXPECT_EQ(h.transport.wants_input(), !row.throttled);
    // When throttled, the request for stream 101 is held back unread, so open() finds no new
    // stream. In the other row it is admitted at once.
    EXPECT_EQ(h.open(101, row.end_stream) != nullptr, !row.throttled);
    // Throttled, each of the 50 streams writes trailers and an RST_STREAM, 100 frames that take up
    // 50 places. So a place in the throttle is held by a stream's closing pair and not by each
    // frame.
    EXPECT_EQ(h.write_summaries().size(), row.throttled ? 100u : 50u);  // stream 101 sent nothing yet
    EXPECT_TRUE(h.transport.wants_input());
  }
}

TEST(TransportThrottle, PingsThatNeverStrikeAreThrottledToo) {
  TransportHarness h;
  h.handshake();
  ClientFrames c;
  for (uint8_t i = 1; i <= 50; ++i) {
    // Two hours apart, no ping ever strikes, so the strike policy alone would let unanswered pings
    // pile up without end. Each is 9 + 8 = 17 bytes; the count of 50 waiting answers is what stops
    // the reading.
    h.clock.advance(2h);
    EXPECT_EQ(h.feed(c.ping(payload_of(i)).take()), 17u) << int(i);
  }
  h.clock.advance(2h);
  EXPECT_EQ(h.feed(c.ping(payload_of(51)).take()), 0u);
  EXPECT_EQ(h.held(), 17u);
  const std::vector<std::string> out = h.write_summaries();
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out.front(), ack_of(1));
  EXPECT_EQ(out.back(), ack_of(50));
  EXPECT_EQ(h.feed_held(), 17u);
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(51)));
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST(TransportClose, CloseCancelsEveryCallAndLaterSendsFail) {
  TransportHarness h;
  h.handshake();
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  TestStream* s5 = h.open(5);
  ASSERT_TRUE(s1 && s3 && s5);
  EXPECT_FALSE(h.read_into(*s1, 5));
  ASSERT_FALSE(h.transport.send_headers(*s3));  // queued output is dropped with the connection
  // Closing must also announce the change of deadline, or the socket layer would keep a timer for
  // the keepalive time of a dead connection.
  const size_t told = h.deadline_changed_calls;
  h.transport.close();
  EXPECT_GT(h.deadline_changed_calls, told) << "the socket layer must drop its timer";
  EXPECT_TRUE(h.transport.closed());
  for (TestStream* s : {s1, s3, s5}) {
    EXPECT_TRUE(s->ctx->done());
    EXPECT_EQ(s->ctx->err().text(), "context canceled");
  }
  EXPECT_THAT(s1->reads, ElementsAre(ReadResult::kContextDone));
  const std::string closing = R"(connection error: desc = "transport is closing")";
  EXPECT_EQ(h.transport.send_status(*s1, rpc::Status()).text(), closing);
  EXPECT_EQ(h.transport.send_status(*s3, rpc::Status(rpc::Code::Internal, "x")).text(), closing);
  EXPECT_EQ(h.transport.send_message(*s5, TransportHarness::framed_message(0)).text(), closing);
  EXPECT_EQ(h.transport.send_headers(*s5).text(), closing);
  // A read started after the close fails at once with the result that the waiting read got, so the
  // call layer has one case to handle instead of two.
  EXPECT_EQ(h.read_into(*s5, 5), ReadResult::kContextDone);
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_FALSE(h.transport.has_output());
  EXPECT_FALSE(h.transport.next_deadline());
  EXPECT_EQ(h.transport.active_streams(), 0u);
  h.transport.close();  // a second close does nothing
  h.client.ping();
  EXPECT_EQ(h.send(), 0u);
  EXPECT_THAT(h.setup_failures, IsEmpty());
  // Streams outlive the connection's close until their calls return. active_streams() is already
  // zero above, but live_streams() reaches zero only once each call has been ended here.
  for (TestStream* s : h.streams) h.end_call(*s);
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

TEST(TransportClose, ReadAndWriteFailuresClose) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "EOF" : way == 1 ? "read error" : "write error");
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    if (way == 0) h.eof();
    if (way == 1) h.transport.on_read_error("read tcp 127.0.0.1:40000: connection reset by peer");
    if (way == 2) h.transport.on_write_error("write tcp 127.0.0.1:40000: broken pipe");
    EXPECT_TRUE(h.transport.closed());
    EXPECT_TRUE(s->ctx->done());
    // The connection had finished set-up, so its end is not reported as a set-up failure,
    // whichever way it came about. The failures must still cancel the call that was running.
    EXPECT_THAT(h.setup_failures, IsEmpty());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

TEST(TransportClose, ClientResetStopsTheStreamsOutput) {
  TransportHarness h;
  // The client grants 16384 bytes per stream. The framed message is 5 + 40000 = 40005 bytes, so
  // one full frame goes out, with HEADERS sent first on its behalf, and 23621 bytes wait for
  // window.
  h.handshake({{kInitialWindowSize, 16384}});
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.read_into(*s, 5));
  ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(40000)));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_HEADERS", "DATA s=1 len=16384"));
  h.client.rst_stream(1, h2::ErrorCode::kCancel);
  h.send();
  EXPECT_TRUE(s->ctx->done());
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_THAT(h.write_summaries(), IsEmpty()) << "no RST_STREAM back";
  // Opens both windows wide. If the waiting 23621 bytes were still queued for the reset stream,
  // they would be written now.
  h.client.window_update(1, 100000).window_update(0, 100000);
  h.send();
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status())) << "a status for a reset stream is dropped quietly";
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  h.end_call(*s);
  EXPECT_EQ(h.transport.live_streams(), 0u);
  // The connection goes on.
  TestStream* s3 = h.open(3);
  ASSERT_NE(s3, nullptr);
  EXPECT_FALSE(h.transport.send_status(*s3, rpc::Status()));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=3 END_STREAM END_HEADERS", "RST_STREAM s=3 NO_ERROR"));
}

TEST(TransportClose, StreamsLeaveTheTableWhenTheirTrailersAreWritten) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  // The stream stays active while its trailers are queued, so that a reset from the client can
  // still reach it. The writer ends it, and the context is done from then on.
  EXPECT_EQ(h.transport.active_streams(), 1u) << "until the writer reaches the trailers";
  EXPECT_FALSE(s->ctx->done());
  h.write();
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_TRUE(s->ctx->done());
  h.end_call(*s);
  EXPECT_TRUE(s->deleted);
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Memory bounds

// What one response-causing frame of each kind costs the client: 9 to 17 bytes. The queue
// must not grow with the flood while nothing is written.
std::string control_flood(size_t frames, bool with_pings) {
  ClientFrames c;
  for (size_t i = 0; i < frames; ++i) {
    // Takes the three kinds in turn so that the throttle meets a mixture. Without pings the third
    // frame is a SETTINGS that repeats the default window of 65535: it needs an answer but changes
    // nothing, and it earns no strikes that would end the connection.
    switch (i % 3) {
      case 0:
        c.settings();
        break;
      case 1:
        c.window_update(static_cast<uint32_t>(2 * i + 1), 0);  // a stream fault on an idle stream
        break;
      case 2:
        if (with_pings) {
          c.ping(payload_of(static_cast<uint8_t>(i)));
        } else {
          c.settings({{kInitialWindowSize, 65535}});
        }
        break;
    }
  }
  return c.take();
}

TEST(TransportMemory, ControlFloodWithNoWriterStopsAtTheThrottle) {
  TransportHarness h;
  h.handshake();
  const std::string flood = control_flood(30000, true);
  size_t taken = 0;
  // Slices of 32768 bytes cut frames at arbitrary points. What a slice leaves unread is kept by
  // the harness and offered again with the next one, so `taken` is the total the transport really
  // consumed.
  for (size_t off = 0; off < flood.size(); off += 32768) taken += h.feed(flood.substr(off, 32768));
  // 50 answers wait; the pings' strikes add a GOAWAY item for each ping past the third.
  EXPECT_LE(h.transport.writer().queued(), 2 * rpc::Writer::kMaxResponseItems);
  // The frames are 9, 13 or 17 bytes long, so sixty of the longest is a generous limit for the
  // fifty or so that can be read before input stops.
  EXPECT_LE(taken, 60u * 17u);
  EXPECT_FALSE(h.transport.wants_input());
}

TEST(TransportMemory, ControlFloodWithASlowWriterStaysWithinTheThrottle) {
  TransportHarness h;
  h.handshake();
  constexpr size_t kFrames = 30000;
  const std::string flood = control_flood(kFrames, false);
  size_t offered = 0, max_queued = 0, answers = 0;
  // The round limit is there so that a transport that stops taking input makes the test fail
  // instead of hang. The loop ends when everything has been offered and nothing is held.
  for (int round = 0; round < 100000 && (offered < flood.size() || h.held() > 0); ++round) {
    // The socket layer reads 32768 bytes at a time while the transport wants input.
    if (offered < flood.size() && h.transport.wants_input()) {
      const size_t n = std::min<size_t>(32768, flood.size() - offered);
      h.feed(flood.substr(offered, n));
      offered += n;
    } else {
      h.feed_held();
    }
    max_queued = std::max(max_queued, h.transport.writer().queued());
    // Writing in one round out of four lets the queue fill up in between, so the run keeps
    // switching between throttled and not. The queue's high mark is taken before the write, while
    // it is at its fullest.
    if (round % 4 == 3) answers += h.write().size();  // the writer runs now and then
  }
  answers += h.write().size();
  EXPECT_EQ(h.held(), 0u);
  EXPECT_EQ(answers, kFrames) << "every frame answered once";
  EXPECT_LE(max_queued, rpc::Writer::kMaxResponseItems);
  EXPECT_FALSE(h.transport.closed());
}

// WINDOW_UPDATE frames need no answer, so the response throttle does not count them; a client
// that stops reading (so the writer cannot run) and sends them without end must still not make
// the queue grow with its input.
TEST(TransportMemory, WindowUpdateFloodWithNoWriterStaysBounded) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  h.write();
  ClientFrames c;
  // Three times what the queue may hold, so the limit has to take effect well before the input is
  // used up. Even frames are for the connection and odd ones for stream 1.
  constexpr size_t kFrames = 3 * rpc::Writer::kMaxQueuedItems;
  for (size_t i = 0; i < kFrames; ++i) c.window_update(i % 2 ? 1 : 0, 1);
  const std::string flood = c.take();
  size_t taken = 0;
  for (size_t off = 0; off < flood.size(); off += 32768) taken += h.feed(flood.substr(off, 32768));
  EXPECT_LE(h.transport.writer().queued(), rpc::Writer::kMaxQueuedItems);
  EXPECT_LT(taken, flood.size());
  EXPECT_FALSE(h.transport.wants_input());
  // Once the writer runs, reading goes on and every increment arrives.
  for (int round = 0; round < 10 && h.held() > 0; ++round) {
    h.write();
    h.feed_held();
  }
  EXPECT_EQ(h.held(), 0u);
  h.write();
  // Each increment is one byte, so the final window counts the connection's frames: half of them
  // on top of the initial 65535. An update lost while the input was held back would show as a
  // difference.
  EXPECT_EQ(h.transport.writer().connection_send_window(), 65535u + kFrames / 2);
}

TEST(TransportMemory, ManyResetStreamsLeaveNothingBehind) {
  TransportHarness h;
  h.handshake();
  // A call that reads its prefix and ends once the read ends badly, as the call layer does.
  h.on_open = [&](TestStream& s) {
    if (s.id % 6 == 5) return;  // these calls are busy in their handler: they read nothing
    // Sends a status on a stream that has just been reset, as a handler would, and then ends the
    // call from inside the read's completion. The stream may be deleted there, while the frame
    // that ended it is still being handled.
    s.on_read = [&](TestStream& st, ReadResult r) {
      if (r != ReadResult::kOk) {
        EXPECT_FALSE(h.transport.send_status(st, rpc::Status(rpc::Code::Canceled, "context canceled")));
        h.end_call(st);
      }
    };
    EXPECT_FALSE(h.read_into(s, 5));
  };
  constexpr uint32_t kStreams = 3000;
  size_t max_queued = 0;
  for (uint32_t i = 0; i < kStreams; ++i) {
    const uint32_t id = 2 * i + 1;  // i % 3 == 2 exactly when id % 6 == 5
    h.client.headers(id, grpc_request());
    switch (i % 3) {
      case 0:
        h.client.rst_stream(id);
        break;
      case 1:
        h.client.window_update(id, 0);  // a stream fault: the server resets it
        break;
      case 2:
        // The stream window is 65535, so the last of these 65536 bytes overruns it. These calls
        // have no read waiting, so nothing gives back window and no completion ends them.
        h.client.data_of(id, 65536);  // one byte over the window
        break;
    }
    h.send();
    ASSERT_FALSE(h.transport.closed()) << id;
    if (i % 3 == 2) {
      TestStream& s = *h.streams.back();
      ASSERT_EQ(s.id, id);
      EXPECT_TRUE(s.ctx->done());
      // With no read to fail, these streams are cancelled but stay alive until their handler
      // returns. Forgetting this step would leave a third of the streams in live_streams().
      h.end_call(s);  // its handler returns
    }
    max_queued = std::max(max_queued, h.transport.writer().queued());
    // Writing once every fifty streams keeps the flood under the throttle: at most 34 of any fifty
    // in a row are answered with a reset, so input is never held back and each request is read in
    // its own round.
    if (i % 50 == 49) h.write();
  }
  h.write();
  size_t protocol_resets = 0, flow_resets = 0;
  for (const Frame& f : h.server.frames()) {
    EXPECT_NE(f.type, srvtest::kHeaders) << "no call got a response";
    if (f.type != srvtest::kRstStream) continue;
    // The remainder shows which kind of stream a reset belongs to: ids run 1, 3, 5, 7, so id % 6
    // is 3 for the zero updates and 5 for the overruns. A reset with the wrong code, or for the
    // wrong kind, is not counted and makes the totals below fall short.
    if (f.summary() == "RST_STREAM s=" + std::to_string(f.stream) + " PROTOCOL_ERROR" && f.stream % 6 == 3) ++protocol_resets;
    if (f.summary() == "RST_STREAM s=" + std::to_string(f.stream) + " FLOW_CONTROL_ERROR" && f.stream % 6 == 5) ++flow_resets;
  }
  EXPECT_EQ(protocol_resets, kStreams / 3);
  EXPECT_EQ(flow_resets, kStreams / 3);
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_EQ(h.transport.live_streams(), 0u);
  // Each of the 3000 streams has to be deleted exactly once, whichever of the three ways it ended.
  EXPECT_EQ(h.deleted, kStreams);
  EXPECT_EQ(h.transport.writer().queued(), 0u);
  EXPECT_LT(max_queued, 500u);
}


// ---------------------------------------------------------------------------------------------
// What an idle connection holds

// After the handshake a connection's heap is its SocketConnection (the Transport inside it) and
// its loop timer entry, nothing else (the tests below): this bound keeps an idle connection well
// under 1.5 KiB of memory, so every field added to either has to pay its way.
static_assert(sizeof(rpc::io::SocketConnection) <= 1024, "an idle connection's object grew past 1 KiB");

TEST(TransportIdleMemory, SetUpConnectionHoldsNoQueueRingAndNoRequestDecoder) {
  TransportHarness h;
  // What clients send at set-up: SETTINGS and a connection WINDOW_UPDATE, read in one go.
  std::string out;
  // Takes the server's SETTINGS out of the queue first, so that the count below covers just what
  // the client's frames put there.
  h.transport.write(out);
  h.client.preface().settings({{kInitialWindowSize, 1 << 20}}).window_update(0, 1 << 20).settings_ack();
  h.send();
  // One item is the SETTINGS ACK and the other the connection's window increase, which passes
  // through the queue but writes no frame. The client's SETTINGS ACK queues nothing. Two items
  // still fit the slots inside the object.
  EXPECT_EQ(h.transport.writer().queued(), 2u);
  EXPECT_THAT(h.write_summaries(), ElementsAre("SETTINGS ACK"));
  EXPECT_EQ(h.transport.phase(), Phase::kServing);
  EXPECT_FALSE(h.transport.writer().queue_on_heap());
  EXPECT_FALSE(h.transport.holds_request_decoder());

  // A PING and its ACK do not change that; the first request makes the decoder.
  h.client.ping(payload_of(3));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(3)));
  EXPECT_FALSE(h.transport.writer().queue_on_heap());
  EXPECT_FALSE(h.transport.holds_request_decoder());
  // The request decoder is made on demand by the first header block, so a connection that never
  // makes a call does not pay for it.
  ASSERT_NE(h.open(1), nullptr);
  EXPECT_TRUE(h.transport.holds_request_decoder());
}

TEST(TransportIdleMemory, QueueOutgrowsItsInlineSlotsInOrder) {
  TransportHarness h;
  h.handshake();
  // Five items read in one go go past the inline slots, and are still written in arrival order.
  h.client.ping(payload_of(1)).window_update(0, 100).ping(payload_of(2)).window_update(0, 1000).ping(payload_of(3));
  h.send();
  EXPECT_EQ(h.transport.writer().queued(), 5u);
  EXPECT_TRUE(h.transport.writer().queue_on_heap());
  // The two window increases take up places in the queue but leave no trace in the output. The
  // total of 65535 + 100 + 1000 = 66635 checked next shows that they were not lost when the queue
  // moved to the heap.
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1), ack_of(2), ack_of(3)));
  EXPECT_EQ(h.transport.writer().connection_send_window(), 65535u + 100u + 1000u);
}

}  // namespace
