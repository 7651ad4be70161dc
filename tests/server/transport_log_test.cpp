// The transport's verbose log lines around the end of a connection, in order: when the server
// closes the connection itself (the writer's closing GOAWAY or a failed write, the keepalive
// time-out, an illegal stream id), the reader's next read finds the socket closed and logs that
// failure after the closer's own line; when the reader met the end itself, it logs nothing more.
// The log settings are read once per process, so each scenario runs in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/server/support/log_child.h"
#include "tests/server/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using srvtest::TestStream;
using srvtest::TransportHarness;

constexpr const char* kVerbose = "INVENTORY_LOG_SEVERITY=INFO INVENTORY_LOG_VERBOSITY=2";
const std::string kReadClosed =
    "WARNING: transport: failed to read a frame: read tcp 127.0.0.1:50051->127.0.0.1:40000: use of closed network "
    "connection";
const std::string kWriterStoppedByClose =
    "INFO: transport: the writer stopped because the connection was closed: transport is closing";

std::vector<std::string> lines_of(const std::string& scenario) {
  return srvtest::without_timestamps(srvtest::run_log_child("Child." + scenario, kVerbose));
}

std::array<uint8_t, 8> payload_of(uint8_t n) { return {n, n, n, n, n, n, n, n}; }

// ---- The scenarios, each run in a child ----

#define CHILD(name)                                              \
  void name##_scenario();                                        \
  TEST(Child, name) {                                            \
    if (!srvtest::in_log_child()) GTEST_SKIP() << "run by Lines"; \
    name##_scenario();                                           \
  }                                                              \
  void name##_scenario()

CHILD(ClosingGoaway) {
  TransportHarness h;
  h.handshake();
  for (uint8_t i = 1; i <= 4; ++i) h.client.ping(payload_of(i));
  h.send();
  h.write();
  ASSERT_TRUE(h.goaway_written());
  h.transport.close();  // what the socket layer does once the GOAWAY is out
}

CHILD(WriteFailure) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  h.transport.on_write_error("write tcp 127.0.0.1:40000: broken pipe");
  ASSERT_TRUE(h.transport.closed());
}

CHILD(KeepaliveTimeout) {
  TransportHarness h;
  h.handshake();
  h.clock.advance(2h);
  h.transport.on_timer();
  h.write();  // the keepalive ping
  h.clock.advance(20s);
  h.transport.on_timer();
  ASSERT_TRUE(h.transport.closed());
}

CHILD(IllegalStreamId) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);
  EXPECT_EQ(h.open(2), nullptr);
  ASSERT_TRUE(h.transport.closed());
}

CHILD(ClientCloses) {
  TransportHarness h;
  h.handshake();
  h.eof();
  ASSERT_TRUE(h.transport.closed());
}

CHILD(ReadFailure) {
  TransportHarness h;
  h.handshake();
  h.transport.on_read_error("read tcp 127.0.0.1:40000: connection reset by peer");
  ASSERT_TRUE(h.transport.closed());
}

CHILD(ConnectionFault) {
  TransportHarness h;
  h.handshake();
  h.client.ping(payload_of(1));
  std::string ping = h.client.take();
  ping[8] = 1;  // a PING on stream 1
  h.feed(ping);
  ASSERT_TRUE(h.transport.closed());
}

// ---- The checks ----

TEST(Lines, ServerClosesAndTheReaderFindsTheSocketClosed) {
  if (srvtest::in_log_child()) GTEST_SKIP();
  EXPECT_THAT(lines_of("ClosingGoaway"),
              ElementsAre("ERROR: transport: Got too many pings from the client, closing the connection.",
                          "ERROR: transport: the writer stopped: transport: Connection closing", kReadClosed));
  EXPECT_THAT(lines_of("WriteFailure"),
              ElementsAre("ERROR: transport: the writer stopped: write tcp 127.0.0.1:40000: broken pipe", kReadClosed));
  EXPECT_THAT(lines_of("KeepaliveTimeout"),
              ElementsAre("INFO: transport: closing server transport due to idleness.", kWriterStoppedByClose,
                          kReadClosed));
  EXPECT_THAT(lines_of("IllegalStreamId"),
              ElementsAre("ERROR: transport: received an illegal stream id: 2", kWriterStoppedByClose, kReadClosed));
}

TEST(Lines, ReaderThatMetTheEndItselfReadsNoMore) {
  if (srvtest::in_log_child()) GTEST_SKIP();
  EXPECT_THAT(lines_of("ClientCloses"), ElementsAre(kWriterStoppedByClose));
  EXPECT_THAT(lines_of("ReadFailure"),
              ElementsAre("WARNING: transport: failed to read a frame: read tcp 127.0.0.1:40000: connection reset by peer",
                          kWriterStoppedByClose));
  std::vector<std::string> fault = lines_of("ConnectionFault");
  ASSERT_EQ(fault.size(), 2u) << ::testing::PrintToString(fault);
  EXPECT_THAT(fault[0], ::testing::StartsWith("WARNING: transport: failed to read a frame: "));
  EXPECT_THAT(fault[0], ::testing::Not(::testing::HasSubstr("closed network connection")));
  EXPECT_EQ(fault[1], kWriterStoppedByClose);
}

TEST(Lines, VerboseOnly) {
  if (srvtest::in_log_child()) GTEST_SKIP();
  EXPECT_EQ(srvtest::run_log_child("Child.KeepaliveTimeout", "INVENTORY_LOG_SEVERITY=INFO"), "");
  // At the default severity only the ERROR lines pass.
  EXPECT_THAT(srvtest::without_timestamps(srvtest::run_log_child("Child.WriteFailure", "INVENTORY_LOG_VERBOSITY=2")),
              ElementsAre("ERROR: transport: the writer stopped: write tcp 127.0.0.1:40000: broken pipe"));
}

}  // namespace
