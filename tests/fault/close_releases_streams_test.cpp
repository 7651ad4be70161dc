// A connection that ends while calls are in flight must still free every stream once the calls
// have let go of them: the socket layer deletes a connection only when live_streams() is 0, so a
// reference left behind keeps the whole connection in memory for the life of the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "lib/base/clock.h"
#include "server/transport/transport.h"
#include "tests/server/support/recording_diagnostics.h"

namespace {

using rpc::ReadResult;

class TestStream final : public rpc::Stream {
 public:
  void on_read_done(ReadResult r) override { results.push_back(r); }
  std::vector<ReadResult> results;
  uint8_t buf[5] = {};
};

class Hooks final : public rpc::TransportHooks, public rpc::StreamFactory {
 public:
  rpc::Stream* create() override {
    auto* s = new TestStream;
    alive.insert(s);
    return s;
  }
  void start(rpc::Stream* s) override { admitted.push_back(static_cast<TestStream*>(s)); }
  void destroy(rpc::Stream* s) override {
    alive.erase(static_cast<TestStream*>(s));
    delete static_cast<TestStream*>(s);
  }
  void wants_write() override {}
  void deadline_changed() override {}
  void on_last_stream_released() override {}
  void on_setup_failed(const std::string&) override {}

  std::set<TestStream*> alive;
  std::vector<TestStream*> admitted;
};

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
  rpc::ManualClock clock;
  srvtest::RecordingDiagnostics diag;
  Hooks hooks;
  rpc::MemoryShard memory(rpc::MemoryBudget::process(), 0);
  auto transport = std::make_unique<rpc::Transport>(clock, diag, hooks, hooks, "127.0.0.1:1", "127.0.0.1:2", memory);
  rpc::Transport& t = *transport;
  std::string out;
  t.write(out);

  // A client window of 0 keeps the reply of kReplyBlocked in the writer.
  std::string settings;
  if (c.state == InFlight::kReplyBlocked) settings = std::string("\x00\x04\x00\x00\x00\x00", 6);
  std::string in = client_start(settings) + request_headers(1, c.state != InFlight::kWaitingForRequest);
  ASSERT_EQ(feed(t, in), in.size());
  ASSERT_EQ(hooks.admitted.size(), 1u);
  TestStream* s = hooks.admitted[0];
  t.retain(s);  // the call's own reference, as the call layer takes it
  if (c.write_after_admit) drain(t);

  switch (c.state) {
    case InFlight::kWaitingForRequest:
      ASSERT_FALSE(t.read(*s, s->buf, sizeof s->buf).has_value());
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
  EXPECT_TRUE(hooks.alive.empty());

  // Whatever is left must not outlive the connection either (and must not be freed twice).
  transport.reset();
  for (TestStream* left : hooks.alive) delete left;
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
