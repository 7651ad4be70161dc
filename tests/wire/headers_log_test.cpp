// The log lines of the header rules, read from recording diagnostics under the settings each
// line needs: a dropped "-bin" value is a verbose ERROR line, a block refused for its field
// rules an HTTP/2 debug line, and a status whose details do not encode an ERROR line at the
// default settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/wire/field_list.h"
#include "server/wire/last_request.h"
#include "server/wire/request_headers.h"
#include "server/wire/response_headers.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Settings = srvtest::RecordingDiagnostics::Settings;

// The logs' defaults: ERROR and above, not verbose, the debug switch off.
const Settings kDefault{};

std::vector<std::string> decode_block_with_bad_binary(const Settings& settings) {
  srvtest::RecordingDiagnostics diag(settings);
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  d.reset();
  d.on_field("content-type", "application/grpc");
  d.on_field("x-k-bin", "a!b\x80");
  RequestRecord r;
  Rejection rej;
  EXPECT_TRUE(d.verdict(r, rej));
  return diag.take();
}

std::vector<std::string> decode_block_breaking_field_rules(const Settings& settings) {
  srvtest::RecordingDiagnostics diag(settings);
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  d.reset();
  d.on_field("content-type", "application/grpc");
  d.on_field("X-Upper", "v");
  RequestRecord r;
  Rejection rej;
  EXPECT_FALSE(d.verdict(r, rej));
  return diag.take();
}

std::vector<std::string> build_trailers_with_bad_details(const Settings& settings) {
  srvtest::RecordingDiagnostics diag(settings);
  Status s(Code::Internal, "bad \xFF");
  s.details.push_back(Any{"t/x", "v"});
  FieldList out;
  build_trailers(out, s, "", true, nullptr, diag);
  EXPECT_EQ(out.size(), 2u);
  return diag.take();
}

TEST(LogLines, DroppedBinaryValueIsVerboseOnly) {
  EXPECT_THAT(decode_block_with_bad_binary(kDefault), ElementsAre());
  EXPECT_THAT(decode_block_with_bad_binary(Settings{Severity::kError, true, 0}),
              ElementsAre("ERROR: Failed to decode metadata header (\"x-k-bin\", \"a!b\\x80\"): illegal base64 data at "
                          "input byte 1"));
  // Verbose, but with the runtime log silenced.
  EXPECT_THAT(decode_block_with_bad_binary(Settings{std::nullopt, true, 0}), ElementsAre());
}

TEST(LogLines, FieldRuleRejectionUnderTheHttp2DebugSwitch) {
  EXPECT_THAT(decode_block_breaking_field_rules(kDefault), ElementsAre());
  for (int level : {1, 2}) {
    // One HTTP/2 debug line: the standard log's, with no severity.
    EXPECT_THAT(decode_block_breaking_field_rules(Settings{Severity::kError, false, level}),
                ElementsAre("http2: request header block refused: invalid header field name \"X-Upper\""))
        << level;
  }
}

TEST(LogLines, UnencodableDetailsAreAnErrorAtDefaultSettings) {
  std::vector<std::string> lines = build_trailers_with_bad_details(kDefault);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("ERROR: transport: failed to marshal rpc status: code:13 message:\"bad \\xff\" "
                                   "details:{type_url:\"t/x\" value:\"v\"}, error: "));
  EXPECT_THAT(lines[0], HasSubstr("invalid UTF-8"));
  // A severity setting that silences the runtime log silences it too.
  EXPECT_THAT(build_trailers_with_bad_details(Settings{std::nullopt, false, 0}), ElementsAre());
}

}  // namespace
}  // namespace rpc
