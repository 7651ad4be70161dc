// Request intake driven without sockets: the stream a header block is admitted as and what it
// carries, the ids a client may use, blocks refused before their stream, a draining connection,
// and what a connection keeps of its last request between calls (shared by calls that overlap,
// let go of once a whole idle period has passed after the last call ended).
#include "server/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transport/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rpc::ReadResult;
using srvtest::ack_of;
using srvtest::ClientFrames;
using srvtest::Fields;
using srvtest::grpc_request;
using srvtest::payload_of;
using srvtest::TestStream;
using srvtest::TransportHarness;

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
  EXPECT_EQ(kept.use_count(), 5u);  // both streams, the last request (its path and its remembered block), this test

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
  EXPECT_EQ(kept.use_count(), 3u);  // the idle connection keeps it for the next call
  h.clock.advance(rpc::IdleRetention::kIdle);
  h.transport.on_timer();
  EXPECT_EQ(kept.use_count(), 1u);  // until an idle period passes without a call: then none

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
  auto open = [&](uint32_t id, const std::string& frames) -> TestStream* {
    h.feed(frames);
    decoding.feed(frames);
    EXPECT_EQ(budget.used(), decoding_budget.used());
    EXPECT_EQ(h.transport.work_budget().header_credit(), decoding.transport.work_budget().header_credit());
    written = h.write_summaries();
    EXPECT_EQ(written, decoding.write_summaries());
    EXPECT_EQ(h.streams.size(), decoding.streams.size());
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

  expect_call(open(1, h.client.headers(1, fields).take()));
  const std::string block = h.client.encode_block(fields);  // indexes only from here on
  auto whole = [&](uint32_t id, const std::string& b) { return ClientFrames().headers_raw(id, b, 0x4).take(); };
  for (uint32_t id : {3u, 5u, 7u, 9u}) expect_call(open(id, whole(id, block)));

  // The same bytes over HEADERS and CONTINUATION.
  expect_call(open(11, ClientFrames().headers_raw(11, block.substr(0, 3), 0).continuation(11, block.substr(3), true).take()));
  expect_call(open(13, whole(13, block)));

  // A refused block, then the same bytes again (its first encoding inserted into the table,
  // the next ones only index).
  const Fields bad = grpc_request(srvtest::kGetEntityPath, {{"X-Up", "v"}});
  const std::string refused = h.client.encode_block(bad);
  const std::string refused_again = h.client.encode_block(bad);
  ASSERT_EQ(h.client.encode_block(bad), refused_again);
  for (uint32_t id : {15u, 17u, 19u}) {
    EXPECT_EQ(open(id, whole(id, id == 15 ? refused : refused_again)), nullptr);
    EXPECT_THAT(written, ElementsAre("RST_STREAM s=" + std::to_string(id) + " PROTOCOL_ERROR"));
  }
  // That insertion shifted the table: the same fields take other bytes, and the old bytes
  // now mean other fields.
  const std::string after = h.client.encode_block(fields);
  ASSERT_NE(after, block);
  for (uint32_t id : {21u, 23u, 25u}) expect_call(open(id, whole(id, after)));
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
  EXPECT_TRUE(h.transport.keeps_last_request()) << "kept for a next call for an idle period";
  h.clock.advance(rpc::IdleRetention::kIdle);
  h.transport.on_timer();
  EXPECT_FALSE(h.transport.keeps_last_request());
}

// A connection making one call at a time keeps its last request between calls, so each block is
// decoded once; a whole idle period after its last call ended lets go of it, and the next call
// starts from nothing, exactly as the first did. The transport's next deadline says when: the
// timer is armed when the first call ends, not moved by the calls that end while it waits, and
// moved once when it fires early.
TEST(TransportAdmission, AnIdleConnectionKeepsItsLastRequestForAWholeIdlePeriod) {
  using rpc::IdleRetention;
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
  auto next = [&] { return h.transport.next_deadline().value_or(rpc::TimePoint()); };
  const rpc::TimePoint keepalive = next();
  EXPECT_FALSE(h.transport.keeps_last_request()) << "nothing kept before the first call";

  size_t moves = h.deadline_changed_calls;
  call(1);
  const rpc::TimePoint first_end = h.clock.now();
  EXPECT_TRUE(h.transport.keeps_last_request());
  EXPECT_EQ(next(), first_end + IdleRetention::kIdle);
  EXPECT_EQ(h.deadline_changed_calls, moves + 1) << "the timer is armed when the first call ends";
  h.clock.advance(IdleRetention::kIdle / 2);
  moves = h.deadline_changed_calls;
  call(3);
  const rpc::TimePoint last_end = h.clock.now();
  EXPECT_EQ(h.deadline_changed_calls, moves) << "a call ending while the timer waits moves nothing";
  EXPECT_EQ(next(), first_end + IdleRetention::kIdle);

  // Due, but a call ended since: the timer moves to a whole period after that one.
  h.clock.set(first_end + IdleRetention::kIdle);
  h.transport.on_timer();
  EXPECT_TRUE(h.transport.keeps_last_request());
  EXPECT_EQ(next(), last_end + IdleRetention::kIdle);
  h.clock.set(last_end + IdleRetention::kIdle - rpc::Duration(1));
  h.transport.on_timer();
  EXPECT_TRUE(h.transport.keeps_last_request()) << "let go of a nanosecond early";
  h.clock.set(last_end + IdleRetention::kIdle);
  h.transport.on_timer();
  EXPECT_FALSE(h.transport.keeps_last_request()) << "a whole period idle";
  EXPECT_EQ(next(), keepalive) << "nothing left to time";

  // A call that is still running keeps everything, however long it runs.
  call(5);
  TestStream* s = h.open(7, true);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(IdleRetention::kIdle);
    h.transport.on_timer();
    EXPECT_TRUE(h.transport.keeps_last_request()) << i;
  }
  EXPECT_EQ(next(), keepalive) << "no timer while a call runs";
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  h.write();
  h.end_call(*s);
  EXPECT_EQ(next(), h.clock.now() + IdleRetention::kIdle) << "armed again when the call ends";
  h.clock.advance(IdleRetention::kIdle);
  h.transport.on_timer();
  EXPECT_FALSE(h.transport.keeps_last_request());

  // The next call arms it again, and is served as the first was.
  call(9);
  EXPECT_TRUE(h.transport.keeps_last_request());
  ASSERT_EQ(h.streams.size(), 5u);
  // The kept request's ":path" is shared by the calls that follow it, not decoded anew.
  EXPECT_EQ(h.streams[1]->method.view().data(), h.streams[0]->method.view().data());
  EXPECT_EQ(h.streams[3]->method.view().data(), h.streams[2]->method.view().data());
  EXPECT_NE(h.streams[2]->method.view().data(), h.streams[0]->method.view().data()) << "decoded anew after the idle period";
  EXPECT_NE(h.streams[4]->method.view().data(), h.streams[2]->method.view().data()) << "decoded anew after the idle period";
  EXPECT_EQ(h.streams[4]->method.view(), h.streams[0]->method.view());
}

TEST(TransportAdmission, AdmittedStreamCarriesItsRequest) {
  TransportHarness h;
  h.handshake();
  const rpc::TimePoint t = h.clock.now();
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
  EXPECT_FALSE(s3->ctx->deadline());
  EXPECT_EQ(h.transport.highest_stream_id(), 3u);
}

TEST(TransportAdmission, IllegalIdsCloseTheConnectionUnlessTheBlockIsRefusedFirst) {
  Fields html = grpc_request();
  for (auto& [n, v] : html)
    if (n == "content-type") v = "text/html";
  enum Outcome { kAdmitted, kClosed, kReset };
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
      EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
      EXPECT_THAT(h.write_summaries(), IsEmpty()) << "nothing follows for the ended call";
    }
  }
}

TEST(TransportAdmission, RefusedBlocksDoNotUseUpTheirId) {
  TransportHarness h;
  h.handshake();
  h.client.headers(1, {{":path", std::string(srvtest::kGetEntityPath)}});
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("RST_STREAM s=1 INTERNAL_ERROR"));
  EXPECT_EQ(h.transport.highest_stream_id(), 0u);
  h.client.headers(1, grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "forever"}}));
  h.send();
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
  for (uint8_t i = 1; i <= 4; ++i) h.client.ping(payload_of(i));
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre(ack_of(1), ack_of(2), ack_of(3), ack_of(4),
                                               "GOAWAY last=1 ENHANCE_YOUR_CALM too_many_pings"));
  ASSERT_TRUE(h.goaway_written());
  EXPECT_EQ(h.open(3), nullptr);
  EXPECT_EQ(h.streams.size(), 1u);
  EXPECT_EQ(h.transport.highest_stream_id(), 1u);
  EXPECT_THAT(h.write_summaries(), IsEmpty());
}

}  // namespace
