// A connection that ends while calls are in flight must still free every stream once the calls
// have let go of them: the socket layer deletes a connection only when live_streams() is 0, so a
// reference left behind keeps the whole connection in memory for the life of the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "server/transport/transport.h"
#include "tests/transport/support/transport_harness.h"

namespace {

using srvtest::TestStream;

std::string request_headers(uint32_t stream_id, bool end_stream) {
  const h2::HeaderField fields[] = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  h2::hpack::Encoder enc;
  std::string block;
  enc.encode_block(fields, block);
  std::string out;
  h2::append_header_block(out, stream_id, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, end_stream);
  return out;
}

std::string client_start(const std::string& settings_payload = "") {
  std::string out(rpc::Transport::kClientPreface);
  h2::append_frame_header(out, {static_cast<uint32_t>(settings_payload.size()), 4, 0, 0});
  out += settings_payload;
  return out;
}

size_t feed(rpc::Transport& t, const std::string& bytes) {
  return t.on_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Where the call stands when the connection goes away.
enum class InFlight {
  kWaitingForRequest,  // admitted, its read waiting for DATA
  kResetByClient,      // the client's RST_STREAM came; the clean-up is still queued
  kStatusQueued,       // the call sent its status; the trailers are still queued
  kReplyBlocked,       // the reply waits for a stream window the client never opens
  kAllWritten,         // everything went out before the close (the control row)
};

struct Case {
  const char* name;  // also the test name
  InFlight state;
  bool write_after_admit;   // the writer runs once the stream is admitted (it learns the stream)
  bool write_after_action;  // and again once the call or the client has acted
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void drain(rpc::Transport& t) {
  std::string out;
  while (t.write(out) == rpc::Writer::Outcome::kBatchFull) out.clear();
}

class CloseReleasesStreams : public ::testing::TestWithParam<Case> {};

TEST_P(CloseReleasesStreams, EveryStreamIsDeletedOnceTheCallLetsGo) {
  const Case& c = GetParam();
  // The harness deletes nothing: it marks each stream the transport lets go of, and fails the
  // test when one is let go of twice, also while the transport itself is destroyed.
  srvtest::TransportHarness h;
  h.hold_calls = false;
  rpc::Transport& t = h.transport;
  std::string out;
  t.write(out);

  // A client window of 0 keeps the reply of kReplyBlocked in the writer.
  std::string settings;
  if (c.state == InFlight::kReplyBlocked) settings = std::string("\x00\x04\x00\x00\x00\x00", 6);
  std::string in = client_start(settings) + request_headers(1, c.state != InFlight::kWaitingForRequest);
  ASSERT_EQ(feed(t, in), in.size());
  ASSERT_EQ(h.streams.size(), 1u);
  TestStream* s = h.streams[0];
  t.retain(s);  // the call's own reference, as the call layer takes it
  if (c.write_after_admit) drain(t);

  switch (c.state) {
    case InFlight::kWaitingForRequest:
      ASSERT_FALSE(h.read_into(*s, 5).has_value());
      break;
    case InFlight::kResetByClient: {
      std::string rst;
      h2::append_rst_stream(rst, 1, h2::ErrorCode::kCancel);
      ASSERT_EQ(feed(t, rst), rst.size());
      break;
    }
    case InFlight::kStatusQueued:
      ASSERT_FALSE(t.send_status(*s, rpc::Status()));
      break;
    case InFlight::kReplyBlocked:
    case InFlight::kAllWritten:
      ASSERT_FALSE(t.send_message(*s, std::string(5, '\0')));
      ASSERT_FALSE(t.send_status(*s, rpc::Status()));
      break;
  }
  if (c.write_after_action) drain(t);

  t.on_read_eof(0);  // the client goes away
  ASSERT_TRUE(t.closed());
  t.release(s);  // the call ends and lets go

  EXPECT_EQ(t.live_streams(), 0u);
  EXPECT_TRUE(s->deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, CloseReleasesStreams,
    ::testing::Values(Case{"WaitingForRequestNothingWritten", InFlight::kWaitingForRequest, false, false},
                      Case{"WaitingForRequest", InFlight::kWaitingForRequest, true, false},
                      Case{"ResetByClientCleanupQueued", InFlight::kResetByClient, true, false},
                      Case{"StatusSentTrailersQueued", InFlight::kStatusQueued, true, false},
                      Case{"ReplyWaitingForClientWindow", InFlight::kReplyBlocked, true, true},
                      Case{"EverythingWrittenBeforeClose", InFlight::kAllWritten, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
