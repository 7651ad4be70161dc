// The transport's verbose log lines around the end of a connection, in order: when the server
// closes the connection itself (the writer's closing GOAWAY or a failed write, the keepalive
// time-out, an illegal stream id), the reader's next read finds the socket closed and logs that
// failure after the closer's own line; when the reader met the end itself, it logs nothing more.
// The lines are read from the harness's recording diagnostics; tests/e2e/transport_log_test.py
// checks the same lines on the real binary's standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/transport/support/transport_harness.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using srvtest::payload_of;
using srvtest::TransportHarness;
using Settings = srvtest::RecordingDiagnostics::Settings;

// INFO and above, verbose.
const Settings kVerbose{rpc::Severity::kInfo, true, 0};
const std::string kReadClosed =
    "WARNING: transport: failed to read a frame: read tcp 127.0.0.1:50051->127.0.0.1:40000: use of closed network "
    "connection";
const std::string kWriterStoppedByClose =
    "INFO: transport: the writer stopped because the connection was closed: transport is closing";

// ---- The scenarios: each ends with the connection closed ----

void closing_goaway(TransportHarness& h) {
  h.handshake();
  for (uint8_t i = 1; i <= 4; ++i) h.client.ping(payload_of(i));
  h.send();
  h.write();
  ASSERT_TRUE(h.goaway_written());
  h.transport.close();  // what the socket layer does once the GOAWAY is out
}

void write_failure(TransportHarness& h) {
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  h.transport.on_write_error("write tcp 127.0.0.1:40000: broken pipe");
}

void keepalive_timeout(TransportHarness& h) {
  h.handshake();
  h.clock.advance(2h);
  h.transport.on_timer();
  h.write();  // the keepalive ping
  h.clock.advance(20s);
  h.transport.on_timer();
}

void illegal_stream_id(TransportHarness& h) {
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  EXPECT_EQ(h.open(2), nullptr);
}

void client_closes(TransportHarness& h) {
  h.handshake();
  h.eof();
}

void read_failure(TransportHarness& h) {
  h.handshake();
  h.transport.on_read_error("read tcp 127.0.0.1:40000: connection reset by peer");
}

void connection_fault(TransportHarness& h) {
  h.handshake();
  h.client.ping(payload_of(1));
  std::string ping = h.client.take();
  ping[8] = 1;  // a PING on stream 1
  h.feed(ping);
}

// The lines a scenario writes under `settings`. A closed transport writes nothing more when it
// goes away, so these are all of its lines.
std::vector<std::string> lines_of(void (*scenario)(TransportHarness&), const Settings& settings = kVerbose) {
  TransportHarness h;
  h.diagnostics.settings = settings;
  scenario(h);
  EXPECT_TRUE(h.transport.closed());
  return h.diagnostics.take();
}

// ---- The checks ----

TEST(Lines, ServerClosesAndTheReaderFindsTheSocketClosed) {
  EXPECT_THAT(lines_of(closing_goaway),
              ElementsAre("ERROR: transport: Got too many pings from the client, closing the connection.",
                          "ERROR: transport: the writer stopped: transport: Connection closing", kReadClosed));
  EXPECT_THAT(lines_of(write_failure),
              ElementsAre("ERROR: transport: the writer stopped: write tcp 127.0.0.1:40000: broken pipe", kReadClosed));
  EXPECT_THAT(lines_of(keepalive_timeout),
              ElementsAre("INFO: transport: closing server transport due to idleness.", kWriterStoppedByClose,
                          kReadClosed));
  EXPECT_THAT(lines_of(illegal_stream_id),
              ElementsAre("ERROR: transport: received an illegal stream id: 2", kWriterStoppedByClose, kReadClosed));
}

TEST(Lines, ReaderThatMetTheEndItselfReadsNoMore) {
  EXPECT_THAT(lines_of(client_closes), ElementsAre(kWriterStoppedByClose));
  EXPECT_THAT(lines_of(read_failure),
              ElementsAre("WARNING: transport: failed to read a frame: read tcp 127.0.0.1:40000: connection reset by peer",
                          kWriterStoppedByClose));
  std::vector<std::string> fault = lines_of(connection_fault);
  ASSERT_EQ(fault.size(), 2u) << ::testing::PrintToString(fault);
  EXPECT_THAT(fault[0], ::testing::StartsWith("WARNING: transport: failed to read a frame: "));
  EXPECT_THAT(fault[0], ::testing::Not(::testing::HasSubstr("closed network connection")));
  EXPECT_EQ(fault[1], kWriterStoppedByClose);
}

TEST(Lines, VerboseOnly) {
  EXPECT_THAT(lines_of(keepalive_timeout, Settings{rpc::Severity::kInfo, false, 0}), ElementsAre());
  // At the default severity only the ERROR lines pass.
  EXPECT_THAT(lines_of(write_failure, Settings{rpc::Severity::kError, true, 0}),
              ElementsAre("ERROR: transport: the writer stopped: write tcp 127.0.0.1:40000: broken pipe"));
}

}  // namespace
