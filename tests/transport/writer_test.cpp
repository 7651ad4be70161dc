// The writer as a client sees it, driven through the transport: DATA framing within the
// client's windows, header blocks (HPACK table size, CONTINUATION), round-robin between
// streams, trailers and the RST_STREAM after them, the client's header list limit, and batching.
// Header blocks are decoded with libnghttp2's inflater.
#include "server/transport/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/transport/support/transport_harness.h"

namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Pair;
using rpc::Writer;
using srvtest::Fields;
using srvtest::Frame;
using srvtest::grpc_request;
using srvtest::HeaderBlock;
using srvtest::kHeaderTableSize;
using srvtest::kInitialWindowSize;
using srvtest::kMaxHeaderListSize;
using srvtest::summaries;
using srvtest::TestStream;
using srvtest::TransportHarness;

std::vector<size_t> data_sizes(const std::vector<Frame>& frames, uint32_t stream = 0) {
  std::vector<size_t> out;
  for (const Frame& f : frames)
    if (f.type == srvtest::kData && (stream == 0 || f.stream == stream)) out.push_back(f.payload.size());
  return out;
}

std::string data_bytes(const std::vector<Frame>& frames, uint32_t stream) {
  std::string out;
  for (const Frame& f : frames)
    if (f.type == srvtest::kData && f.stream == stream) out += f.payload;
  return out;
}

const Fields kResponseHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
const Fields kOkTrailers = {{"grpc-status", "0"}, {"grpc-message", ""}};

// ---------------------------------------------------------------------------------------------
// DATA framing

TEST(Writer, ReplyMessageFraming) {
  const struct {
    size_t payload;
    std::vector<size_t> frames;
  } rows[] = {
      {0, {5}},                              // an empty reply is one DATA frame of 5 bytes
      {3, {8}},
      {16379, {16384}},                      // prefix and payload fill one frame
      {16380, {16384, 1}},
      {40000, {16384, 16384, 7237}},         // the first frame holds the prefix
      {60000, {16384, 16384, 16384, 10853}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    const std::string message = TransportHarness::framed_message(row.payload, 'q');
    ASSERT_FALSE(h.transport.send_message(*s, std::string(message)));
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    const std::vector<Frame> out = h.write();
    std::vector<std::string> expect = {"HEADERS s=1 END_HEADERS"};
    for (size_t n : row.frames) expect.push_back("DATA s=1 len=" + std::to_string(n));
    expect.push_back("HEADERS s=1 END_STREAM END_HEADERS");
    expect.push_back("RST_STREAM s=1 NO_ERROR");
    EXPECT_THAT(summaries(out), ElementsAreArray(expect));
    EXPECT_EQ(data_bytes(out, 1), message);
    EXPECT_THAT(h.server.errors(), IsEmpty());
    ASSERT_EQ(h.server.blocks().size(), 2u);
    EXPECT_EQ(h.server.blocks()[0].fields, kResponseHeaders);
    EXPECT_EQ(h.server.blocks()[1].fields, kOkTrailers);
    EXPECT_TRUE(h.server.blocks()[1].end_stream);
    EXPECT_EQ(h.transport.writer().connection_send_window(), 65535u - message.size());
  }
}

TEST(Writer, ZeroStreamWindowHoldsDataAndTrailers) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 0}});
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(15)));
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_HEADERS"));
  h.client.window_update(0, 1000);  // the connection's window does not help a stream's
  h.send();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  h.client.window_update(1, 8);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("DATA s=1 len=8"));
  h.client.window_update(1, 100);
  h.send();
  EXPECT_THAT(h.write_summaries(),
              ElementsAre("DATA s=1 len=12", "HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"));
}

// Whether RST_STREAM follows the trailers is decided when they are written: a client that ends
// its side while the reply waits for window has closed the stream by then, and a closed stream
// takes no more frames.
TEST(Writer, AClientThatEndsItsSideWhileTheReplyWaitsGetsNoReset) {
  for (const bool client_ends : {false, true}) {
    SCOPED_TRACE(client_ends);
    TransportHarness h;
    h.handshake({{kInitialWindowSize, 0}});
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(15)));
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    EXPECT_THAT(h.write_summaries(), ElementsAre("HEADERS s=1 END_HEADERS"));
    if (client_ends) h.client.data(1, "", true);
    h.client.window_update(1, 100);
    h.send();
    std::vector<std::string> got;
    for (const std::string& f : h.write_summaries())
      if (f.rfind("PING", 0) != 0) got.push_back(f);  // the estimator's, for the client's DATA
    std::vector<std::string> expect = {"DATA s=1 len=20", "HEADERS s=1 END_STREAM END_HEADERS"};
    if (!client_ends) expect.push_back("RST_STREAM s=1 NO_ERROR");
    EXPECT_THAT(got, ElementsAreArray(expect));
  }
}

TEST(Writer, GrowingInitialWindowReleasesWaitingStreams) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 0}});
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  ASSERT_TRUE(s1 && s3);
  ASSERT_FALSE(h.transport.send_message(*s1, TransportHarness::framed_message(10)));
  ASSERT_FALSE(h.transport.send_message(*s3, TransportHarness::framed_message(10)));
  h.write();
  h.client.settings({{kInitialWindowSize, 65535}});
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("SETTINGS ACK", "DATA s=1 len=15", "DATA s=3 len=15"));
}

// RFC 7540 §6.9.2: a smaller SETTINGS_INITIAL_WINDOW_SIZE can leave a stream's window below 0;
// it sends again only once WINDOW_UPDATEs lift it above 0.
TEST(Writer, ShrinkingInitialWindowCanMakeAWindowNegative) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 20000}});
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(40000)));
  EXPECT_THAT(data_sizes(h.write()), ElementsAre(16384, 3616));
  h.client.settings({{kInitialWindowSize, 10000}});
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("SETTINGS ACK"));
  h.client.window_update(1, 10000);  // the window is now 0
  h.send();
  EXPECT_THAT(h.write_summaries(), IsEmpty());
  h.client.window_update(1, 1);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("DATA s=1 len=1"));
}

TEST(Writer, ConnectionWindowLimitsEveryStream) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 1 << 20}});
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  ASSERT_TRUE(s1 && s3);
  ASSERT_FALSE(h.transport.send_message(*s1, TransportHarness::framed_message(70000)));
  ASSERT_FALSE(h.transport.send_status(*s1, rpc::Status()));
  ASSERT_FALSE(h.transport.send_message(*s3, TransportHarness::framed_message(10)));
  const std::vector<Frame> first = h.write();
  const std::vector<size_t> sizes = data_sizes(first);
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), 65535u);
  EXPECT_THAT(sizes, Each(Le(16384u)));
  EXPECT_FALSE(h.transport.has_output()) << "nothing to do until the connection window opens";
  // The turn has passed to stream 3.
  h.client.window_update(0, 10);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("DATA s=3 len=10"));
  h.client.window_update(0, 100000);
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("DATA s=1 len=4470", "HEADERS s=1 END_STREAM END_HEADERS",
                                               "RST_STREAM s=1 NO_ERROR", "DATA s=3 len=5"));
}

// ---------------------------------------------------------------------------------------------
// Header blocks

TEST(Writer, HeaderTableSizeZeroIsAnnouncedOnceAndNothingIsIndexed) {
  // First the control: with the default table the client's table fills.
  {
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(0)));
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    h.write();
    EXPECT_GT(h.server.dynamic_table_entries(), 0u);
  }
  TransportHarness h;
  h.handshake({{kHeaderTableSize, 0}});
  auto call = [&](uint32_t id) {
    TestStream* s = h.open(id);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(0)));
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status(rpc::Code::NotFound, "no such entity")));
    h.write();
  };
  auto starts_with_size_update = [](const HeaderBlock& b) {
    return !b.raw.empty() && (static_cast<unsigned char>(b.raw[0]) & 0xe0) == 0x20;
  };
  call(1);
  ASSERT_EQ(h.server.blocks().size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(h.server.blocks()[0].raw[0]), 0x20) << "a size update to 0 first";
  EXPECT_FALSE(starts_with_size_update(h.server.blocks()[1]));
  EXPECT_EQ(h.server.dynamic_table_max_size(), 0u);
  EXPECT_EQ(h.server.dynamic_table_entries(), 0u);
  call(3);
  // Raising the setting later does not raise the table again.
  h.client.settings({{kHeaderTableSize, 4096}});
  h.send();
  EXPECT_THAT(h.write_summaries(), ElementsAre("SETTINGS ACK"));
  call(5);
  ASSERT_EQ(h.server.blocks().size(), 6u);
  for (size_t i = 1; i < 6; ++i) EXPECT_FALSE(starts_with_size_update(h.server.blocks()[i])) << i;
  for (const HeaderBlock& b : h.server.blocks()) EXPECT_TRUE(b.decoded);
  EXPECT_EQ(h.server.dynamic_table_max_size(), 0u);
  EXPECT_EQ(h.server.dynamic_table_entries(), 0u);
  EXPECT_EQ(h.server.blocks()[5].fields, (Fields{{"grpc-status", "5"}, {"grpc-message", "no such entity"}}));
  EXPECT_THAT(h.server.errors(), IsEmpty());
}

TEST(Writer, LongHeaderBlockGoesOutAsHeadersAndContinuationWithNothingBetween) {
  TransportHarness h;
  h.handshake();
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  ASSERT_TRUE(s1 && s3);
  // Stream 3's DATA is ready when stream 1's long trailers come up; '~' is longer Huffman-coded,
  // so the block is sent as it is: more than 16384 bytes.
  const std::string message(20000, '~');
  ASSERT_FALSE(h.transport.send_message(*s3, TransportHarness::framed_message(40000)));
  ASSERT_FALSE(h.transport.send_status(*s1, rpc::Status(rpc::Code::Internal, message)));
  ASSERT_FALSE(h.transport.send_status(*s3, rpc::Status()));
  const std::vector<Frame> out = h.write();
  EXPECT_THAT(h.server.errors(), IsEmpty());  // no frame between HEADERS and its CONTINUATION
  size_t headers_at = out.size();
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].type == srvtest::kHeaders && out[i].stream == 1) headers_at = i;
  ASSERT_LT(headers_at + 1, out.size());
  EXPECT_EQ(out[headers_at].summary(), "HEADERS s=1 END_STREAM");
  EXPECT_EQ(out[headers_at].payload.size(), 16384u);
  EXPECT_EQ(out[headers_at + 1].summary(), "CONTINUATION s=1 END_HEADERS");
  const HeaderBlock* trailers = nullptr;
  for (const HeaderBlock& b : h.server.blocks())
    if (b.stream == 1) trailers = &b;
  ASSERT_NE(trailers, nullptr);
  EXPECT_EQ(trailers->frames, 2u);
  EXPECT_THAT(trailers->fields, ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc"),
                                            Pair("grpc-status", "13"), Pair("grpc-message", message)));
  // Stream 3 was served around it, whole.
  EXPECT_EQ(data_bytes(out, 3), TransportHarness::framed_message(40000));
}

TEST(Writer, ResponseEchoesTheContentSubtype) {
  TransportHarness h;
  h.handshake();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  Fields json = grpc_request();
  for (auto& [n, v] : json)
    if (n == "content-type") v = "application/grpc+json";
  TestStream* s3 = h.open(3, false, json);
  ASSERT_NE(s3, nullptr);
  ASSERT_FALSE(h.transport.send_headers(*s3));
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status(rpc::Code::Unimplemented, "unknown service x")));
  h.write();
  ASSERT_EQ(h.server.blocks().size(), 2u);
  EXPECT_THAT(h.server.blocks()[0].fields, ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc+json")));
  EXPECT_THAT(h.server.blocks()[1].fields,
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc"), Pair("grpc-status", "12"),
                          Pair("grpc-message", "unknown service x")));
}

// ---------------------------------------------------------------------------------------------
// Scheduling

TEST(Writer, RoundRobinBetweenTwoLargeReplies) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 1 << 20}});
  h.client.window_update(0, 1 << 20);
  h.send();
  TestStream* s1 = h.open(1);
  TestStream* s3 = h.open(3);
  ASSERT_TRUE(s1 && s3);
  const std::string m1 = TransportHarness::framed_message(100000, 'a');
  const std::string m3 = TransportHarness::framed_message(100000, 'b');
  ASSERT_FALSE(h.transport.send_message(*s1, std::string(m1)));
  ASSERT_FALSE(h.transport.send_message(*s3, std::string(m3)));
  ASSERT_FALSE(h.transport.send_status(*s1, rpc::Status()));
  ASSERT_FALSE(h.transport.send_status(*s3, rpc::Status()));
  const std::vector<Frame> out = h.write();
  std::vector<uint32_t> turns;
  for (const Frame& f : out)
    if (f.type == srvtest::kData) turns.push_back(f.stream);
  // Stream 1 has the line to itself until stream 3's message is queued; then they alternate,
  // one frame per turn, and stream 3 finishes alone.
  EXPECT_THAT(turns, ElementsAre(1, 1, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 3, 3));
  EXPECT_EQ(data_bytes(out, 1), m1);
  EXPECT_EQ(data_bytes(out, 3), m3);
  // Each stream's trailers follow its last DATA frame at once.
  std::vector<std::string> tail;
  for (const Frame& f : out) tail.push_back(f.summary());
  auto at = [&](const std::string& what) { return std::find(tail.begin(), tail.end(), what) - tail.begin(); };
  EXPECT_EQ(at("HEADERS s=1 END_STREAM END_HEADERS"), at("DATA s=1 len=1701") + 1);
  EXPECT_EQ(at("RST_STREAM s=1 NO_ERROR"), at("HEADERS s=1 END_STREAM END_HEADERS") + 1);
  EXPECT_EQ(tail.back(), "RST_STREAM s=3 NO_ERROR");
}

TEST(Writer, ResetAfterTrailersOnlyWhenTheClientHadNotEndedItsSide) {
  const struct {
    const char* name;
    bool end_on_headers;
    bool end_on_data;
    bool reset_expected;
  } rows[] = {
      {"client still sending", false, false, true},
      {"END_STREAM on HEADERS", true, false, false},
      {"END_STREAM on DATA", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1, row.end_on_headers);
    ASSERT_NE(s, nullptr);
    if (row.end_on_data) {
      h.client.data(1, std::string("\0\0\0\0\0", 5), true);
      h.send();
      h.write();
    }
    ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(0)));
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    std::vector<std::string> expect = {"HEADERS s=1 END_HEADERS", "DATA s=1 len=5", "HEADERS s=1 END_STREAM END_HEADERS"};
    if (row.reset_expected) expect.push_back("RST_STREAM s=1 NO_ERROR");
    EXPECT_THAT(h.write_summaries(), ElementsAreArray(expect));
    EXPECT_EQ(h.transport.active_streams(), 0u);
    EXPECT_TRUE(s->ctx->done());
  }
}

// A stream carries one header block and one message, however far the writer has got with the
// first ones: a second is refused with an error and nothing more is written for it.
TEST(Writer, SecondHeadersOrMessageIsRefusedWhereverTheWriterIs) {
  const struct {
    const char* name;
    bool message;        // the second send is a message (else a header block)
    bool written_first;  // the writer writes the first one out before the second is sent
    const char* error;
  } rows[] = {
      {"headers, queued", false, false, "transport: the headers were already sent"},
      {"headers, written", false, true, "transport: the headers were already sent"},
      {"message, queued", true, false, "transport: a unary stream carries one reply message"},
      {"message, written", true, true, "transport: a unary stream carries one reply message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake();
    TestStream* s = h.open(1, true);
    ASSERT_NE(s, nullptr);
    auto send = [&] {
      return row.message ? h.transport.send_message(*s, TransportHarness::framed_message(3))
                         : h.transport.send_headers(*s);
    };
    std::vector<std::string> expect = {"HEADERS s=1 END_HEADERS"};
    if (row.message) expect.push_back("DATA s=1 len=8");
    ASSERT_FALSE(send());
    if (row.written_first) {
      EXPECT_THAT(h.write_summaries(), ElementsAreArray(expect));
    }
    EXPECT_EQ(send().text(), row.error);
    ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
    if (row.written_first) expect.clear();
    expect.push_back("HEADERS s=1 END_STREAM END_HEADERS");
    EXPECT_THAT(h.write_summaries(), ElementsAreArray(expect));
    EXPECT_EQ(h.transport.active_streams(), 0u);
  }
}

TEST(Writer, ClientHeaderListLimit) {
  enum Send { kHeadersFirst, kMessage, kStatusOnly, kStatusAfterData };
  const struct {
    const char* name;
    uint32_t limit;
    Send send;
    std::vector<std::string> expect;
  } rows[] = {
      {"limit 10, response headers", 10, kHeadersFirst, {"RST_STREAM s=1 INTERNAL_ERROR"}},
      {"limit 10, message", 10, kMessage, {"RST_STREAM s=1 INTERNAL_ERROR"}},
      {"limit 10, trailers-only", 10, kStatusOnly, {"RST_STREAM s=1 INTERNAL_ERROR"}},
      // Headers are 102 in RFC 7540 §6.5.2 terms; the trailers with this message are 148.
      {"limit 120, trailers too long", 120, kStatusAfterData,
       {"HEADERS s=1 END_HEADERS", "DATA s=1 len=5", "RST_STREAM s=1 INTERNAL_ERROR"}},
      {"limit 148, everything fits", 148, kStatusAfterData,
       {"HEADERS s=1 END_HEADERS", "DATA s=1 len=5", "HEADERS s=1 END_STREAM END_HEADERS", "RST_STREAM s=1 NO_ERROR"}},
  };
  const std::string violation = "header list size to send violates the maximum size";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    h.handshake({{kMaxHeaderListSize, row.limit}});
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    const rpc::Status status(rpc::Code::NotFound, std::string(60, 'm'));
    rpc::Error first;
    switch (row.send) {
      case kHeadersFirst:
        first = h.transport.send_headers(*s);
        break;
      case kMessage:
        first = h.transport.send_message(*s, TransportHarness::framed_message(0));
        break;
      case kStatusOnly:
        first = h.transport.send_status(*s, status);
        break;
      case kStatusAfterData:
        ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(0)));
        first = h.transport.send_status(*s, status);
        break;
    }
    const bool fits = row.expect.back() == "RST_STREAM s=1 NO_ERROR";
    if (fits) {
      EXPECT_FALSE(first);
    } else {
      EXPECT_THAT(first.text(), AllOf(HasSubstr(violation), HasSubstr("(" + std::to_string(row.limit) + " bytes)")));
      EXPECT_TRUE(s->ctx->done());
      EXPECT_EQ(h.transport.active_streams(), 0u);
      // The call goes on to end itself; nothing more reaches the client.
      EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));
    }
    EXPECT_THAT(h.write_summaries(), ElementsAreArray(row.expect));
    EXPECT_THAT(h.write_summaries(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------------------------
// Batching

TEST(Writer, FramesAreBatchedUpToTheFlushThreshold) {
  TransportHarness h;
  h.handshake({{kInitialWindowSize, 1 << 20}});
  h.client.window_update(0, 1 << 20);
  h.send();
  TestStream* s = h.open(1);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(h.transport.send_message(*s, TransportHarness::framed_message(200000)));
  ASSERT_FALSE(h.transport.send_status(*s, rpc::Status()));
  h.outcomes.clear();
  h.batch_sizes.clear();
  const std::vector<Frame> out = h.write();
  EXPECT_EQ(data_sizes(out).size(), 13u);
  ASSERT_GE(h.outcomes.size(), 2u);
  for (size_t i = 0; i + 1 < h.outcomes.size(); ++i) {
    EXPECT_EQ(h.outcomes[i], Writer::Outcome::kBatchFull) << i;
    EXPECT_THAT(h.batch_sizes[i], AllOf(Ge(Writer::kFlushThreshold), Le(Writer::kWriteBufferSize))) << i;
  }
  EXPECT_EQ(h.outcomes.back(), Writer::Outcome::kIdle);
  EXPECT_LT(h.batch_sizes.back(), Writer::kFlushThreshold);
  EXPECT_EQ(h.server.pending(), 0u) << "every batch ends on a frame boundary";
}


// The control queue's ring: FIFO across the move from its inline slots to the heap, with the
// inline ring wrapped at that moment, and across later wraps of the heap ring.
TEST(ControlQueue, RingKeepsOrderAcrossGrowthAndWraps) {
  rpc::RingQueue<std::unique_ptr<int>, 2> q;
  auto item = [](int v) { return std::make_unique<int>(v); };
  EXPECT_EQ(q.capacity(), 2u);
  q.push_back(item(0));
  EXPECT_EQ(*q.pop_front(), 0);
  q.push_back(item(1));
  q.push_back(item(2));  // wraps inside the inline slots
  EXPECT_FALSE(q.on_heap());
  q.push_back(item(3));  // outgrows them
  EXPECT_TRUE(q.on_heap());
  EXPECT_EQ(q.capacity(), 4u);
  std::vector<int> seen;
  q.for_each([&](std::unique_ptr<int>& p) { seen.push_back(*p); });
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));
  int next_in = 4, next_out = 1;
  for (int round = 0; round < 50; ++round) {  // keeps 2 to 5 items: wraps and one more doubling
    for (int k = 0; k < 1 + round % 3; ++k) q.push_back(item(next_in++));
    while (q.size() > 2) ASSERT_EQ(*q.pop_front(), next_out++);
  }
  EXPECT_EQ(q.capacity(), 8u);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 8u);  // kept for the next items
  q.push_back(item(99));
  EXPECT_EQ(*q.pop_front(), 99);
}

}  // namespace
