// The log lines of the header rules, which depend on settings read once per process: each case
// runs this binary again with the settings in its environment and reads its standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/log/log.h"
#include "server/wire/headers.h"
#include "tests/server/support/log_child.h"

namespace rpc {
namespace {

bool in_child() { return srvtest::in_log_child(); }

// Runs the child test `name` with `env` set; returns its standard error.
std::string run_child(const std::string& name, const std::string& env) { return srvtest::run_log_child("Child." + name, env); }

// ---- What the children do ----

void decode_block_with_bad_binary() {
  RequestBlockDecoder d;
  d.reset();
  d.on_field("content-type", "application/grpc");
  d.on_field("x-k-bin", "a!b\x80");
  RequestRecord r;
  Rejection rej;
  EXPECT_TRUE(d.verdict(r, rej));
}

void decode_block_breaking_field_rules() {
  RequestBlockDecoder d;
  d.reset();
  d.on_field("content-type", "application/grpc");
  d.on_field("X-Upper", "v");
  RequestRecord r;
  Rejection rej;
  EXPECT_FALSE(d.verdict(r, rej));
}

void build_trailers_with_bad_details() {
  Status s(Code::Internal, "bad \xFF");
  s.details.push_back(Any{"t/x", "v"});
  FieldList out;
  build_trailers(out, s, "", true, nullptr);
  EXPECT_EQ(out.size(), 2u);
}

TEST(Child, BadBinary) {
  if (!in_child()) GTEST_SKIP() << "run by LogLines";
  decode_block_with_bad_binary();
}
TEST(Child, FieldRules) {
  if (!in_child()) GTEST_SKIP() << "run by LogLines";
  decode_block_breaking_field_rules();
}
TEST(Child, BadDetails) {
  if (!in_child()) GTEST_SKIP() << "run by LogLines";
  build_trailers_with_bad_details();
}

// ---- The checks ----

TEST(LogLines, DroppedBinaryValueIsVerboseOnly) {
  if (in_child()) GTEST_SKIP();
  std::string quiet = run_child("BadBinary", "");
  EXPECT_EQ(quiet, "");
  std::string verbose = run_child("BadBinary", "INVENTORY_LOG_VERBOSITY=2");
  EXPECT_NE(verbose.find("ERROR: "), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Failed to decode metadata header (\"x-k-bin\", \"a!b\\x80\"): illegal base64 data at input byte 1"),
            std::string::npos)
      << verbose;
  // Verbosity 1 is not enough.
  EXPECT_EQ(run_child("BadBinary", "INVENTORY_LOG_VERBOSITY=1"), "");
}

TEST(LogLines, FieldRuleRejectionUnderTheHttp2DebugSwitch) {
  if (in_child()) GTEST_SKIP();
  EXPECT_EQ(run_child("FieldRules", ""), "");
  for (const char* level : {"http2debug=1", "x=1,http2debug=2"}) {
    std::string out = run_child("FieldRules", std::string("INVENTORY_DEBUG=") + level);
    EXPECT_NE(out.find("invalid header field name \"X-Upper\""), std::string::npos) << level << ": " << out;
    // A standard-log line: no severity prefix.
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST(LogLines, UnencodableDetailsAreAnErrorAtDefaultSettings) {
  if (in_child()) GTEST_SKIP();
  std::string out = run_child("BadDetails", "");
  EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
  EXPECT_NE(out.find("transport: failed to marshal rpc status: code:13 message:\"bad \\xff\" "
                     "details:{type_url:\"t/x\" value:\"v\"}, error: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("invalid UTF-8"), std::string::npos) << out;
  // A severity setting that silences the runtime log silences it too.
  EXPECT_EQ(run_child("BadDetails", "INVENTORY_LOG_SEVERITY=none"), "");
}

}  // namespace
}  // namespace rpc
