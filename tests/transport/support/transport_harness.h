#pragma once
// Drives one rpc::Transport with no sockets: a ManualClock, diagnostics that record its log
// lines, a stream factory that hands out TestStreams, hooks that record what the transport asked
// for, a feeder that holds back what on_bytes did not take (as the socket shell does), and a
// writer pump whose output is read back through ServerFrames.
//
//   TransportHarness h;
//   h.handshake();                                     // SETTINGS exchanged and acknowledged
//   TestStream* s = h.open(1);                         // HEADERS of a GetEntity call on stream 1
//   h.transport.send_status(*s, rpc::Status());
//   EXPECT_THAT(summaries(h.write()), ElementsAre("HEADERS s=1 END_STREAM END_HEADERS", ...));
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "server/transport/transport.h"
#include "server/transport/stream.h"
#include "server/transport/stream_factory.h"
#include "tests/http2/support/client_frames.h"
#include "tests/http2/support/server_frames.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace srvtest {

// ---- What the transport's tests share ----
// The server's first bytes on every connection: its SETTINGS with the one entry it announces.
inline const std::string kServerSettings("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00", 15);
// Summaries of the server's own PINGs: the window estimator's, and the keepalive's.
inline constexpr const char* kEstimatorPing = "PING 02041010090e0707";
inline constexpr const char* kKeepalivePing = "PING 0000000000000000";
// SETTINGS ids (RFC 7540 §6.5.2).
inline constexpr uint16_t kHeaderTableSize = 1;
inline constexpr uint16_t kInitialWindowSize = 4;
inline constexpr uint16_t kMaxHeaderListSize = 6;
// A PING payload of eight bytes `n`, and the summary of the server's acknowledgement of it.
std::array<uint8_t, 8> payload_of(uint8_t n);
std::string ack_of(uint8_t n);

// A stream as a minimal call layer sees it: it records how each read ended and may react.
class TestStream final : public rpc::Stream {
 public:
  void on_read_done(rpc::ReadResult result) override {
    reads.push_back(result);
    if (on_read) on_read(*this, result);
  }

  std::vector<rpc::ReadResult> reads;
  std::function<void(TestStream&, rpc::ReadResult)> on_read;
  std::string buffer;       // a destination for reads the test starts with read_into()
  bool call_held = false;   // the harness holds the call's reference
  bool deleted = false;     // the transport dropped its last reference
};

class TransportHarness final : public rpc::TransportHooks, public rpc::StreamFactory {
 public:
  static constexpr std::string_view kPeer = "127.0.0.1:40000";
  static constexpr std::string_view kLocal = "127.0.0.1:50051";

  TransportHarness();
  // With its own request memory budget, instead of the process's.
  explicit TransportHarness(rpc::MemoryBudget& budget);
  // With its own budget and diagnostics settings (read by the transport as it is made).
  TransportHarness(rpc::MemoryBudget& budget, RecordingDiagnostics::Settings settings);
  ~TransportHarness() override;
  TransportHarness(const TransportHarness&) = delete;
  TransportHarness& operator=(const TransportHarness&) = delete;

  // ---- Input ----
  // Offers held bytes plus `bytes` to on_bytes and keeps what it did not take, turn after turn
  // while on_bytes yields (as the socket shell does). Returns the bytes taken by this call.
  size_t feed(std::string_view bytes);
  // One turn only: a single on_bytes call.
  size_t feed_turn(std::string_view bytes);
  // Offers the held bytes again (after a write made room).
  size_t feed_held() { return feed({}); }
  // Feeds whatever `client` has built so far.
  size_t send() { return feed(client.take()); }
  size_t held() const { return held_.size(); }
  // The client closed its side: on_read_eof with the held bytes.
  void eof() { transport.on_read_eof(held_.size()); }

  // ---- Output ----
  // Calls write() until the writer is idle (or has written its closing GOAWAY) and returns the
  // frames written. `outcomes` and `batch_sizes` record each call.
  std::vector<Frame> write();
  std::vector<std::string> write_summaries() { return summaries(write()); }
  std::vector<rpc::Writer::Outcome> outcomes;
  std::vector<size_t> batch_sizes;
  bool goaway_written() const;

  // ---- Set-up ----
  // Takes the server's SETTINGS, sends the preface and a SETTINGS frame with `settings`, and
  // returns what the writer then wrote (its SETTINGS ACK). Records in `setup_ok` whether the
  // server's first bytes were exactly its one-entry SETTINGS frame and the transport serves.
  std::vector<Frame> handshake(std::initializer_list<h2::Setting> settings = {});
  bool setup_ok = false;

  // ---- Calls ----
  // Sends a request HEADERS frame on `id` (a GetEntity call unless `fields` are given) and
  // returns the stream the transport admitted for it, or null when none was admitted.
  TestStream* open(uint32_t id, bool end_stream = false, const Fields& fields = grpc_request());
  // Starts a read of n bytes into s.buffer. Returns the immediate result, if any.
  std::optional<rpc::ReadResult> read_into(TestStream& s, uint32_t n);
  // Drops the call's reference, as a call does when it ends.
  void end_call(TestStream& s);
  // The message a call sends: the 5-byte prefix and `payload_size` bytes of payload.
  static std::string framed_message(size_t payload_size, char fill = 'r');

  // ---- Stream factory ----
  rpc::Stream* create() override;
  void start(rpc::Stream* s) override;
  void destroy(rpc::Stream* s) override;

  // ---- Hooks ----
  void wants_write() override { ++wants_write_calls; }
  void deadline_changed() override {
    ++deadline_changed_calls;
    if (on_deadline_changed) on_deadline_changed();
  }
  void on_last_stream_released() override { ++last_stream_releases; }
  void on_setup_failed(const std::string& error) override { setup_failures.push_back(error); }

  // Runs for every admitted stream (after the harness took the call's reference). May be empty.
  std::function<void(TestStream&)> on_open;
  // Runs at every deadline change (a socket shell's timer move, say). May be empty; must not throw.
  std::function<void()> on_deadline_changed;
  // Take a call reference for every admitted stream (as UnaryCall does).
  bool hold_calls = true;
  // When set, streams come from here (the real call layer's, say) instead of being TestStreams:
  // the factory starts and deletes them, and `streams` does not list them. Must outlive the
  // harness.
  rpc::StreamFactory* factory = nullptr;

  std::vector<TestStream*> streams;  // admitted, in order
  std::vector<std::string> setup_failures;
  size_t deleted = 0;
  size_t wants_write_calls = 0;
  size_t deadline_changed_calls = 0;
  size_t last_stream_releases = 0;

 private:
  std::deque<std::unique_ptr<TestStream>> storage_;  // outlives the transport: see the destructor
  std::string held_;

 public:
  rpc::ManualClock clock;
  RecordingDiagnostics diagnostics;  // the logs' default settings until a test changes them
  rpc::MemoryShard memory;           // exact: every charge reaches the budget at once
  rpc::Transport transport;
  ClientFrames client;
  ServerFrames server;
};

}  // namespace srvtest
