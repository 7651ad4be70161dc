// The core's diagnostics bound to the process's logs, at the logs' default settings (the log
// settings are read once per process; tests/e2e/transport_log_test.py runs the binary under the
// others): ERROR lines reach standard error with the runtime log's prefix and time; WARNING,
// verbose and HTTP/2 debug lines do not.
#include "server/io/log_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using ::testing::MatchesRegex;
using rpc::Severity;

bool default_settings() {
  for (const char* name : {"INVENTORY_LOG_SEVERITY", "INVENTORY_LOG_VERBOSITY", "INVENTORY_DEBUG"})
    if (std::getenv(name) != nullptr) return false;
  return true;
}

// What `write` sends to standard error.
template <typename F>
std::string stderr_of(F&& write) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
  std::fclose(file);
  return out;
}

TEST(LogDiagnostics, DefaultSettingsPassOnlyErrorLines) {
  if (!default_settings()) GTEST_SKIP() << "a log setting is in the environment";
  rpc::Diagnostics& d = rpc::io::LogDiagnostics::instance();
  EXPECT_TRUE(d.severity_on(Severity::kError));
  EXPECT_FALSE(d.severity_on(Severity::kWarning));
  EXPECT_FALSE(d.verbose_on(Severity::kError));
  EXPECT_EQ(d.http2_debug_level(), 0);
  EXPECT_THAT(stderr_of([&] { d.severity_line(Severity::kError, "a severity line"); }),
              MatchesRegex("ERROR: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} a severity line\n"));
  EXPECT_EQ(stderr_of([&] {
              d.severity_line(Severity::kWarning, "a warning");
              d.verbose_line(Severity::kError, "a verbose line");
              d.http2_line(1, "an HTTP/2 debug line");
            }),
            "");
}

}  // namespace
