// The transport's error texts, word for word: each way set-up can fail names the step it failed
// in (receiving the client preface, or reading the first SETTINGS frame) and the cause; a
// response block past the client's header list limit gives the call and the log one text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/transport/transport.h"
#include "tests/transport/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using rpc::Transport;
using srvtest::ClientFrames;
using srvtest::TestStream;
using srvtest::TransportHarness;

constexpr const char* kPrefaceStep = R"(connection error: desc = "transport: failed to receive the client preface: )";
constexpr const char* kSettingsStep =
    R"(connection error: desc = "transport: failed to read the initial settings frame: )";

TEST(TransportTexts, EachSetupFailureNamesItsStepAndCause) {
  ClientFrames c;
  const std::string preface = c.preface().take();
  const std::string bad_settings = c.frame(4, 0, 0, "12345").take();
  const struct {
    const char* name;
    std::function<void(TransportHarness&)> run;
    std::string want;
  } rows[] = {
      {"EOF before the preface", [](TransportHarness& h) { h.eof(); }, std::string(kPrefaceStep) + "EOF\""},
      {"EOF inside the preface",
       [&](TransportHarness& h) {
         h.feed(preface.substr(0, 5));
         h.eof();
       },
       std::string(kPrefaceStep) + "unexpected EOF\""},
      {"read error before the preface", [](TransportHarness& h) { h.transport.on_read_error("read: connection reset"); },
       std::string(kPrefaceStep) + "read: connection reset\""},
      {"no preface in time",
       [](TransportHarness& h) {
         h.clock.advance(Transport::kSetupTimeout);
         h.transport.on_timer();
       },
       std::string(kPrefaceStep) + R"(read tcp 127.0.0.1:50051->127.0.0.1:40000: i/o timeout")"},
      {"read error before the first frame",
       [&](TransportHarness& h) {
         h.feed(preface);
         h.transport.on_read_error("read: connection reset");
       },
       std::string(kSettingsStep) + "read: connection reset\""},
      {"first frame header breaks a rule",
       [&](TransportHarness& h) { h.feed(preface + std::string("\x00\x40\x01\x04\x00\x00\x00\x00\x00", 9)); },
       std::string(kSettingsStep) + "frame payload longer than 16384 bytes\""},
      {"first SETTINGS payload breaks a rule", [&](TransportHarness& h) { h.feed(preface + bad_settings); },
       std::string(kSettingsStep) + "SETTINGS payload not a multiple of 6 bytes\""},
      {"no first frame in time",
       [&](TransportHarness& h) {
         h.feed(preface);
         h.clock.advance(Transport::kSetupTimeout);
         h.transport.on_timer();
       },
       std::string(kSettingsStep) + R"(read tcp 127.0.0.1:50051->127.0.0.1:40000: i/o timeout")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportHarness h;
    row.run(h);
    EXPECT_TRUE(h.transport.closed());
    EXPECT_THAT(h.setup_failures, ElementsAre(row.want));
  }
}

TEST(TransportTexts, HeaderListPastTheClientsLimitGivesTheCallAndTheLogOneText) {
  const std::string want = "header list size to send violates the maximum size (10 bytes) set by client";
  for (bool trailers : {false, true}) {
    SCOPED_TRACE(trailers ? "trailers" : "headers");
    TransportHarness h;
    h.diagnostics.settings = {rpc::Severity::kError, true, 0};
    h.handshake({{static_cast<uint16_t>(h2::SettingId::kMaxHeaderListSize), 10}});
    TestStream* s = h.open(1);
    ASSERT_NE(s, nullptr);
    rpc::Error e = trailers ? h.transport.send_status(*s, rpc::Status()) : h.transport.send_headers(*s);
    EXPECT_EQ(e.text(), want);
    EXPECT_THAT(h.diagnostics.take(), ElementsAre("ERROR: " + want));
  }
}

}  // namespace
