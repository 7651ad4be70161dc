// The connection core driven without sockets, from its set-up to the dispatch of each frame:
// set-up and its deadline, the frame rules, pings and their strikes, keepalive, and what a set-up
// connection holds. Time is a ManualClock, so hours of policy run in microseconds; the server's
// output is read back with libnghttp2's HPACK inflater. The transport's other rooms have tests of
// their own: request_intake_test, stream_io_test and teardown_test.
#include "server/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transport/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using rpc::ReadResult;
using rpc::Transport;
using srvtest::ack_of;
using srvtest::ClientFrames;
using srvtest::Frame;
using srvtest::grpc_request;
using srvtest::kEstimatorPing;
using srvtest::kHeaderTableSize;
using srvtest::kInitialWindowSize;
using srvtest::kKeepalivePing;
using srvtest::kMaxHeaderListSize;
using srvtest::kServerSettings;
using srvtest::payload_of;
using srvtest::summaries;
using srvtest::TestStream;
using srvtest::TransportHarness;
using Phase = rpc::Transport::Phase;

struct FaultRow {
  const char* name;
  std::string bytes;
};

// Every split of `bytes` into two feeds, and a byte-at-a-time feed, must leave the transport
// exactly where the whole feed does: it is an incremental decoder.
template <typename Check>
void for_every_split(const std::string& bytes, Check check) {
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    TransportHarness h;
    h.feed(bytes.substr(0, cut));
    h.feed(bytes.substr(cut));
    check(h);
  }
  SCOPED_TRACE("byte by byte");
  TransportHarness h;
  for (char c : bytes) h.feed(std::string(1, c));
  check(h);
}

// ---------------------------------------------------------------------------------------------
// Set-up

TEST(TransportSetup, ServerSettingsAreTheFirstAndOnlyOutputBeforeThePreface) {
  TransportHarness h;
  EXPECT_TRUE(h.transport.has_output());
  std::string out;
  EXPECT_EQ(h.transport.write(out), rpc::Writer::Outcome::kIdle);
  EXPECT_EQ(out, kServerSettings);
  EXPECT_FALSE(h.transport.has_output());
  out.clear();
  h.transport.write(out);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(h.transport.phase(), Phase::kPreface);
  EXPECT_EQ(h.transport.next_deadline(), h.clock.now() + 120s);
}

TEST(TransportSetup, SettingsAckIsTheWritersFirstOutput) {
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
    EXPECT_THAT(summaries(h.handshake(row.settings)), ElementsAre("SETTINGS ACK"));
    EXPECT_TRUE(h.setup_ok);
    EXPECT_THAT(h.setup_failures, IsEmpty());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

TEST(TransportSetup, FirstSettingsWithAckPassesAndIsNotAcknowledged) {
  TransportHarness h;
  std::string first;
  h.transport.write(first);
  h.client.preface().settings_ack().ping(payload_of(1));
  h.send();
  EXPECT_EQ(h.transport.phase(), Phase::kServing);
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1)));
}

TEST(TransportSetup, FailuresLeaveOnlyTheServerSettings) {
  ClientFrames c;
  const std::string preface = c.preface().take();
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
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "fed byte by byte" : "fed at once");
      TransportHarness h;
      std::string out;
      if (bytewise) {
        for (char ch : row.input) h.feed(std::string(1, ch));
      } else {
        h.feed(row.input);
      }
      if (row.eof) h.eof();
      h.transport.write(out);
      h.transport.write(out);
      EXPECT_EQ(out, kServerSettings) << "the client gets the SETTINGS frame and nothing else";
      ASSERT_EQ(h.setup_failures.size(), 1u);
      EXPECT_THAT(h.setup_failures[0], row.error);
      EXPECT_TRUE(h.transport.closed());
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
    EXPECT_THAT(h.setup_failures[0], AnyOf(Eq("EOF"), Eq("unexpected EOF")));
  }
}

TEST(TransportSetup, PartialPrefaceWaitsWithoutFailing) {
  TransportHarness h;
  ClientFrames c;
  const std::string bytes = c.preface().take();
  EXPECT_EQ(h.feed(bytes.substr(0, 23)), 0u);
  EXPECT_EQ(h.held(), 23u);
  EXPECT_EQ(h.transport.phase(), Phase::kPreface);
  EXPECT_THAT(h.setup_failures, IsEmpty());
  EXPECT_EQ(h.feed(bytes.substr(23)), 24u);
  EXPECT_EQ(h.transport.phase(), Phase::kFirstFrame);
}

TEST(TransportSetup, DeadlineOf120SecondsInEitherPhase) {
  ClientFrames c;
  const std::string preface = c.preface().take();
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
  h.clock.advance(2s);
  h.transport.on_timer();
  EXPECT_FALSE(h.transport.closed());
  EXPECT_THAT(h.setup_failures, IsEmpty());
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"));
}

TEST(TransportSetup, WholeConversationFedAtEveryByteBoundary) {
  ClientFrames c;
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
    h.write();
    h.client.raw(row.bytes);
    // Whole frames, then a trailing PING that must not be answered.
    h.client.ping(payload_of(7));
    h.send();
    EXPECT_TRUE(h.transport.closed());
    EXPECT_THAT(h.write_summaries(), IsEmpty());
    EXPECT_TRUE(s->ctx->done());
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
    h.client.raw(row.bytes).ping(payload_of(7));
    h.send();
    EXPECT_FALSE(h.transport.closed());
    EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=3 PROTOCOL_ERROR", ack_of(7)));
    EXPECT_FALSE(s->ctx->done()) << "the other call goes on";
    EXPECT_EQ(h.streams.size(), 1u);
  }
}

TEST(TransportFrameRules, WindowUpdateZeroOnAnActiveStreamResetsAndCancelsIt) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(h.read_into(*s, 5));
  h.client.window_update(1, 0);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 PROTOCOL_ERROR"));
  EXPECT_TRUE(s->ctx->done());
  EXPECT_THAT(s->reads, ElementsAre(ReadResult::kContextDone));
  EXPECT_EQ(h.transport.active_streams(), 0u);
  EXPECT_FALSE(h.transport.closed());
}

TEST(TransportFrameRules, IgnoredFramesChangeNothing) {
  ClientFrames c;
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
  const std::string block = h.client.encode_block(grpc_request(srvtest::kGetEntityPath, {{"x-long", std::string(40000, 'v')}}));
  ASSERT_GT(block.size(), 2u * 16384);
  h.client.headers_raw(1, block.substr(0, 16384), 0)
      .continuation(1, block.substr(16384, 16384), false)
      .continuation(1, "", false)
      .continuation(1, block.substr(32768), true);
  h.send();
  ASSERT_EQ(h.streams.size(), 1u);
  EXPECT_THAT(h.streams[0]->ctx->metadata().get("x-long"), ElementsAre(std::string(40000, 'v')));
}

TEST(TransportFrameRules, PaddingAndPriorityFieldsAroundABlockAreSkipped) {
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
    h.client.headers_raw(1, row.before + block + row.after, row.flags | h2::flags::kEndHeaders | h2::flags::kEndStream);
    h.send();
    ASSERT_EQ(h.streams.size(), 1u);
    EXPECT_EQ(h.streams[0]->method, srvtest::kGetEntityPath);
    EXPECT_EQ(h.streams[0]->state, rpc::StreamState::kHalfClosedRemote);
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------------------------
// Pings and strikes

TEST(TransportPings, StrikePolicy) {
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
      ASSERT_NE(h.open(1), nullptr);
      ASSERT_NE(h.open(3), nullptr);
      h.write();
    }
    int goaway_at = 0;
    for (uint8_t i = 1; i <= 6 && goaway_at == 0; ++i) {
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
    ping(1);
    ping(2);
    ping(3);
    ASSERT_EQ(h.transport.ping_strikes(), 2);
    if (data_frame) {
      ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(3)));
      EXPECT_THAT(h.write_summaries(), ElementsAre("DATA s=1 len=8"));
    } else {
      ASSERT_FALSE(h.transport.send_headers(*s));
      EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_HEADERS"));
    }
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
  ASSERT_FALSE(h.transport.send_headers(*s));  // queued, not yet written
  h.client.ping(payload_of(4));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1), ack_of(2), ack_of(3), "HEADERS s=1 END_HEADERS", ack_of(4),
                                               "GOAWAY last=1 ENHANCE_YOUR_CALM too_many_pings"));
}

TEST(TransportPings, GoawayNamesTheHighestStreamIdSoFar) {
  TransportHarness h;
  h.handshake();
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
    h.clock.advance(19s);
    h.client.raw(row.bytes);
    h.send();
    h.write();
    const rpc::TimePoint answered = h.clock.now();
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
  h.clock.set(t0 + 2h);
  h.transport.on_timer();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  EXPECT_EQ(h.transport.next_deadline(), t0 + 3h);
  h.clock.set(t0 + 3h);
  h.transport.on_timer();
  EXPECT_THAT(h.write_summaries(), ElementsAre(kKeepalivePing));
}

// ---------------------------------------------------------------------------------------------
// What an idle connection holds

// After the handshake a connection's heap is its SocketConnection (the Transport inside it) and
// its loop timer entry, nothing else (the tests below; tests/io/idle_sweep_alloc_test bounds the
// object's size).

TEST(TransportIdleMemory, SetUpConnectionHoldsNoQueueRingAndNoRequestDecoder) {
  TransportHarness h;
  // What clients send at set-up: SETTINGS and a connection WINDOW_UPDATE, read in one go.
  std::string out;
  h.transport.write(out);
  h.client.preface().settings({{kInitialWindowSize, 1 << 20}}).window_update(0, 1 << 20).settings_ack();
  h.send();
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
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1), ack_of(2), ack_of(3)));
  EXPECT_EQ(h.transport.writer().connection_send_window(), 65535u + 100u + 1000u);
}

}  // namespace
