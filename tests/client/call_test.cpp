// The client's call state machine against canned server bytes: every way a call can end, each
// fed whole and one byte at a time. The server's frames are built with libnghttp2's deflater
// and the client's own bytes read back with its inflater, so neither side leans on our HPACK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/call/call.h"
#include "client/call/options.h"
#include "tests/http2/support/client_frames.h"
#include "tests/http2/support/server_frames.h"

namespace inventory_call {
namespace {

// A peer's frames; built by the helper that the server tests use for the client's side, which
// writes any frame in either direction.
using PeerFrames = srvtest::ClientFrames;
using srvtest::Fields;

constexpr std::string_view kEmptyReply("\0\0\0\0\0", 5);

CallRequest get_entity_request() {
  return CallRequest{"127.0.0.1:50051", std::string(kServicePath) + "GetEntity", "", std::chrono::milliseconds(5000)};
}

Fields response_headers() { return {{":status", "200"}, {"content-type", "application/grpc"}}; }
Fields ok_trailers() { return {{"grpc-status", "0"}, {"grpc-message", ""}}; }

std::string prefixed(std::string_view message) {
  std::string out = srvtest::be32(static_cast<uint32_t>(message.size()));
  return std::string(1, '\0') + out + std::string(message);
}

// The server's bytes up to a successful reply's headers: its SETTINGS and its ACK of ours.
PeerFrames& open(PeerFrames& f) { return f.settings({{5, 16384}}).settings_ack(); }

std::string ok_call(std::string_view body = kEmptyReply) {
  PeerFrames f;
  open(f).headers(1, response_headers()).data(1, body).headers(1, ok_trailers(), true);
  return f.take();
}

struct Fed {
  CallResult result;
  bool done = false;
  std::string written;  // what the call wrote back
};

// Feeds `bytes` whole (split = false) or one byte at a time, then ends the connection with `end`.
enum class End { kNone, kClose, kReset, kDeadline };
Fed feed(const std::string& bytes, bool split, End end = End::kClose, CallRequest request = get_entity_request()) {
  ClientCall call(request);
  Fed out;
  call.start();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (split) {
    for (size_t i = 0; i < bytes.size(); ++i) out.written += call.on_bytes({p + i, 1});
  } else {
    out.written = call.on_bytes({p, bytes.size()});
  }
  out.done = call.done();
  if (end == End::kClose) call.on_closed(false);
  if (end == End::kReset) call.on_closed(true);
  if (end == End::kDeadline) call.on_deadline();
  out.result = call.result();
  return out;
}

struct Row {
  const char* name;
  std::string bytes;
  End end;
  Outcome outcome;
  std::string what;  // the whole line for a failure
};

std::vector<Row> rows() {
  std::vector<Row> r;
  auto add = [&](const char* name, std::string bytes, Outcome o, std::string what, End end = End::kClose) {
    r.push_back({name, std::move(bytes), end, o, std::move(what)});
  };
  add("ok", ok_call(), Outcome::kOk, "");
  {
    PeerFrames f;
    open(f).headers(1, {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "12"},
                        {"grpc-message", "unknown method Nope for service x%0Ay%25"}}, true);
    add("trailers-only error, message percent-decoded and quoted", f.take(), Outcome::kGrpcStatus,
        R"(grpc-status 12 (Unimplemented): "unknown method Nope for service x\ny%")");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).headers(1, {{"grpc-status", "8"}, {"grpc-message", "too big"}}, true);
    add("error in trailers", f.take(), Outcome::kGrpcStatus, R"(grpc-status 8 (ResourceExhausted): "too big")");
  }
  {
    PeerFrames f;
    open(f).headers(1, {{":status", "503"}, {"content-type", "text/plain"}}, true);
    add("HTTP 503", f.take(), Outcome::kHttpStatus, R"(HTTP status 503, content-type "text/plain")");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).rst_stream(1, h2::ErrorCode::kRefusedStream);
    add("RST_STREAM", f.take(), Outcome::kRstStream,
        "stream reset by the server: RST_STREAM REFUSED_STREAM, waiting for the trailers (0 body bytes in)");
  }
  {
    PeerFrames f;
    open(f).rst_stream(1, static_cast<h2::ErrorCode>(0x42));
    add("RST_STREAM with a code RFC 7540 does not name", f.take(), Outcome::kRstStream,
        "stream reset by the server: RST_STREAM UNKNOWN_ERROR_CODE 66, waiting for the response headers");
  }
  {
    PeerFrames f;
    open(f).goaway(0, h2::ErrorCode::kEnhanceYourCalm, "too_many_pings");
    add("GOAWAY with an error", f.take(), Outcome::kGoaway,
        R"(GOAWAY ENHANCE_YOUR_CALM (last stream 0): "too_many_pings", waiting for the response headers)");
  }
  {
    PeerFrames f;
    open(f).goaway(1, h2::ErrorCode::kNoError).headers(1, response_headers()).data(1, kEmptyReply)
        .headers(1, ok_trailers(), true);
    add("GOAWAY NO_ERROR that covers the call lets it finish", f.take(), Outcome::kOk, "");
  }
  {
    PeerFrames f;
    open(f).goaway(1, h2::ErrorCode::kNoError);
    add("GOAWAY NO_ERROR, then the connection closes", f.take(), Outcome::kGoaway,
        "connection closed after GOAWAY NO_ERROR (last stream 1), waiting for the response headers");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, std::string("\0\0\0\0\x0a", 5) + "abc").headers(1, ok_trailers(), true);
    add("truncated body", f.take(), Outcome::kBadReply, "bad body: truncated reply, the prefix announces 10 bytes and 3 came");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, std::string("\0\0\0", 3)).headers(1, ok_trailers(), true);
    add("body ends inside the prefix", f.take(), Outcome::kBadReply,
        "bad body: the stream ended inside the 5-byte message prefix (3 bytes)");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, std::string("\x02\0\0\0\0", 5));
    add("bad prefix flag", f.take(), Outcome::kBadReply, "bad body: message prefix with flag byte 2 (0 or 1 expected)");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, std::string("\x01\0\0\0\0", 5));
    add("compressed reply", f.take(), Outcome::kBadReply, "bad body: a compressed reply (flag 1), which the client did not ask for");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, std::string("\0\x00\x40\x00\x01", 5));
    add("prefix over 4 MiB", f.take(), Outcome::kBadReply, "bad body: the prefix announces 4194305 bytes, over the 4194304-byte limit");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, std::string(kEmptyReply) + std::string(kEmptyReply));
    add("a second message", f.take(), Outcome::kBadReply, "bad body: 5 bytes after the 0-byte reply message (a unary call has one)");
  }
  add("reply that does not decode", ok_call(prefixed("\x0a\x05" "ab")), Outcome::kBadReply,
      "bad body: the reply does not decode as GetEntityReply: unexpected EOF");
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).headers(1, ok_trailers(), true);
    add("grpc-status 0 with no message", f.take(), Outcome::kBadReply, "bad body: grpc-status 0 with no reply message");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, kEmptyReply).headers(1, {{"grpc-message", "x"}}, true);
    add("trailers without grpc-status", f.take(), Outcome::kBadReply, "trailers without grpc-status");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, kEmptyReply).headers(1, {{"grpc-status", "zero"}}, true);
    add("grpc-status not a number", f.take(), Outcome::kBadReply, R"(grpc-status "zero" in the trailers is not a number)");
  }
  {
    PeerFrames f;
    open(f).headers(1, {{":status", "200"}, {"content-type", "text/html"}});
    add("not a gRPC content-type", f.take(), Outcome::kBadReply, R"(content-type "text/html", not application/grpc)");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, kEmptyReply, true);
    add("stream ends without trailers", f.take(), Outcome::kBadReply, "the stream ended without trailers (no grpc-status)");
  }
  {
    PeerFrames f;
    f.ping();
    add("first frame not SETTINGS", f.take(), Outcome::kProtocolError, "the server's first frame was PING, not SETTINGS");
  }
  {
    PeerFrames f;
    open(f).frame(0, 0, 1, std::string(16385, 'x'));
    add("frame over 16384 bytes", f.take(), Outcome::kProtocolError,
        "bad DATA frame: frame payload longer than 16384 bytes");
  }
  {
    PeerFrames f;
    open(f).headers_raw(1, std::string("\x80", 1), 0x4);
    add("header block that does not decode", f.take(), Outcome::kProtocolError,
        "a header block that does not decode: header table index out of range");
  }
  {
    PeerFrames f;
    open(f).headers(3, response_headers());
    add("HEADERS on a stream never opened", f.take(), Outcome::kProtocolError,
        "HEADERS frame on stream 3, which the client never opened");
  }
  {
    PeerFrames f;
    const std::string block = f.encode_block(response_headers());
    open(f).headers_raw(1, block.substr(0, 2), 0).ping();
    add("a frame inside a header block", f.take(), Outcome::kProtocolError,
        "PING frame inside a header block, where CONTINUATION was due");
  }
  {
    PeerFrames f;
    open(f).headers(1, response_headers()).data(1, kEmptyReply);
    add("closed before the trailers", f.take(), Outcome::kClosed,
        "connection closed by the server, waiting for the trailers (5 body bytes in)");
  }
  add("closed before anything", "", Outcome::kClosed, "connection closed by the server, before the server's SETTINGS");
  {
    PeerFrames f;
    open(f);
    add("reset", f.take(), Outcome::kClosed, "connection reset, waiting for the response headers", End::kReset);
  }
  {
    PeerFrames f;
    open(f);
    add("timeout", f.take(), Outcome::kTimedOut, "timed out: the 5s deadline passed waiting for the response headers",
        End::kDeadline);
  }
  return r;
}

TEST(ClientCall, EndsEachWayWithItsOutcomeAndLine) {
  for (const Row& row : rows()) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (split ? ", one byte at a time" : ", whole"));
      const Fed fed = feed(row.bytes, split, row.end);
      EXPECT_EQ(fed.result.outcome, row.outcome);
      EXPECT_EQ(fed.result.what, row.what);
      if (row.outcome != Outcome::kOk) EXPECT_FALSE(fed.result.what.empty());
    }
  }
}

TEST(ClientCall, SuccessReportsTheReplyAndItsStatus) {
  const Fed empty = feed(ok_call(), false, End::kNone);
  ASSERT_TRUE(empty.done);
  EXPECT_TRUE(empty.result.ok());
  EXPECT_EQ(empty.result.reply_bytes, 0u);
  EXPECT_EQ(empty.result.reply_text, "");
  EXPECT_TRUE(empty.result.has_status);
  EXPECT_EQ(empty.result.grpc_status, 0u);

  // entity {kind: "a" id: "b"} facts {name: "n" value: "v"}, encoded by hand.
  const std::string reply("\x0a\x06\x0a\x01" "a\x12\x01" "b\x12\x06\x0a\x01" "n\x12\x01" "v", 16);
  const Fed full = feed(ok_call(prefixed(reply)), true, End::kNone);
  ASSERT_TRUE(full.result.ok()) << full.result.what;
  EXPECT_EQ(full.result.reply_bytes, 16u);
  EXPECT_EQ(full.result.reply_text, R"(entity:<kind:"a" id:"b" > facts:<name:"n" value:"v" >)");
}

TEST(ClientCall, AcknowledgesSettingsAndPingsAndNothingElse) {
  PeerFrames f;
  open(f).ping({1, 2, 3, 4, 5, 6, 7, 8}).ping({9, 9, 9, 9, 9, 9, 9, 9}, true).window_update(0, 100);
  const Fed fed = feed(f.take(), false, End::kNone);
  EXPECT_FALSE(fed.done);
  srvtest::ServerFrames read;
  read.feed(fed.written);
  EXPECT_EQ(srvtest::summaries(read.frames()), (std::vector<std::string>{"SETTINGS ACK", "PING ACK 0102030405060708"}));
}

TEST(ClientCall, TrailersSplitOverContinuationFrames) {
  PeerFrames f;
  const std::string trailers = f.encode_block({{"grpc-status", "0"}, {"grpc-message", "fine"}});
  open(f).headers(1, response_headers()).data(1, kEmptyReply);
  f.headers_raw(1, trailers.substr(0, 3), 0x1).continuation(1, trailers.substr(3, 2), false).continuation(1, trailers.substr(5), true);
  const Fed fed = feed(f.take(), false, End::kNone);
  EXPECT_TRUE(fed.result.ok()) << fed.result.what;
  EXPECT_EQ(fed.result.grpc_message, "fine");
}

TEST(ClientCall, HeaderBlockPastTheLimitIsRefusedNotBuffered) {
  PeerFrames f;
  open(f).headers(1, response_headers()).data(1, kEmptyReply);
  f.headers_raw(1, std::string(16384, '\x40'), 0x1);
  for (size_t sent = 16384; sent <= kMaxHeaderBlock; sent += 16384) f.continuation(1, std::string(16384, '\x40'), false);
  const Fed fed = feed(f.take(), false, End::kNone);
  EXPECT_EQ(fed.result.outcome, Outcome::kBadReply);
  EXPECT_EQ(fed.result.what, "a header block of more than 262144 bytes");
}

TEST(ClientCall, AmplifyingHeaderBlockIsRefusedNotKept) {
  // One 1000-byte field put in the table, then named 1200 times by its index: under 3 KiB on
  // the wire, 1.2 MB decoded.
  PeerFrames f;
  const Fields big = {{"x-big", std::string(1000, 'a')}};
  std::string block = f.encode_block(big);
  const std::string again = f.encode_block(big);
  ASSERT_EQ(again.size(), 1u);
  for (int i = 0; i < 1199; ++i) block += again;
  open(f).headers(1, response_headers()).data(1, kEmptyReply).headers_raw(1, block, 0x5);
  const Fed fed = feed(f.take(), false, End::kNone);
  EXPECT_EQ(fed.result.outcome, Outcome::kBadReply);
  EXPECT_EQ(fed.result.what, "a header block that decodes to more than 1048576 bytes");
}

TEST(ClientCall, StartSendsTheWholeRequestAsAnIndependentPeerReadsIt) {
  CallRequest request = get_entity_request();
  request.message = "\x0a\x03\x0a\x01k";
  request.deadline = std::chrono::milliseconds(1500);
  ClientCall call(request);
  const std::string bytes = call.start();
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_TRUE(bytes.starts_with(kPreface));
  srvtest::ServerFrames read;
  read.feed(bytes.substr(kPreface.size()));
  // That reader checks a server's frames, whose DATA never ends a stream; the client's does.
  EXPECT_EQ(read.errors(), (std::vector<std::string>{"DATA with flags: DATA s=1 len=10 END_STREAM"}));
  ASSERT_EQ(read.frames().size(), 4u);
  EXPECT_EQ(read.frames()[0].summary(), "SETTINGS ENABLE_PUSH=0 INITIAL_WINDOW_SIZE=4259840");
  EXPECT_EQ(read.frames()[1].summary(), "WINDOW_UPDATE s=0 +4194305");
  EXPECT_EQ(read.frames()[3].summary(), "DATA s=1 len=10 END_STREAM");
  EXPECT_EQ(read.frames()[3].payload, std::string("\0\0\0\0\x05", 5) + request.message);
  ASSERT_EQ(read.blocks().size(), 1u);
  EXPECT_EQ(read.blocks()[0].fields, (Fields{{":method", "POST"},
                                              {":scheme", "http"},
                                              {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
                                              {":authority", "127.0.0.1:50051"},
                                              {"content-type", "application/grpc"},
                                              {"te", "trailers"},
                                              {"user-agent", "inventory-call"},
                                              {"grpc-timeout", "1500m"}}));
}

TEST(ClientCall, NothingCountsAfterTheCallEnded) {
  ClientCall call(get_entity_request());
  call.start();
  const std::string bytes = ok_call();
  call.on_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(call.result().ok());
  PeerFrames f;
  f.goaway(0, h2::ErrorCode::kProtocolError);
  const std::string more = f.take();
  EXPECT_EQ(call.on_bytes({reinterpret_cast<const uint8_t*>(more.data()), more.size()}), "");
  call.on_closed(true);
  call.on_deadline();
  EXPECT_TRUE(call.result().ok());
}

}  // namespace
}  // namespace inventory_call
