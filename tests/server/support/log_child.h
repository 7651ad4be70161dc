#pragma once
// The log settings are read once per process, so a test of log lines runs its scenario again in
// a child process: this same binary, one of its tests, the settings in the child's environment.
//
//   TEST(Child, Scenario) { if (!srvtest::in_log_child()) GTEST_SKIP(); ...log something... }
//   TEST(Lines, Scenario) {
//     if (srvtest::in_log_child()) GTEST_SKIP();
//     std::string err = srvtest::run_log_child("Child.Scenario", "INVENTORY_LOG_VERBOSITY=2");
//   }
// Header-only, since it asserts with GoogleTest and the folder's support files are also linked
// into its tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace srvtest {
inline constexpr const char* kLogChildEnv = "INVENTORY_LOG_TEST_CHILD";

// Whether this process is such a child.
inline bool in_log_child() { return std::getenv(kLogChildEnv) != nullptr; }

// Runs the test `test_name` ("Suite.Name") of this binary in a child whose log settings are unset
// but for `env` ("NAME=value ..."), and returns its standard error. The child must succeed.
inline std::string run_log_child(const std::string& test_name, const std::string& env) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "readlink failed";
  self[n] = '\0';
  std::string cmd = "env -u INVENTORY_LOG_SEVERITY -u INVENTORY_LOG_VERBOSITY -u INVENTORY_DEBUG " + env + " " +
                    kLogChildEnv + "=1 '" + self + "' --gtest_filter='" + test_name + "' 2>&1 >/dev/null";
  std::string out;
  int status = 0;
  if (!testsupport::run_command(cmd, out, status)) return "popen failed";
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The lines of a log with the date and time taken out of each: "INFO: message" or "message".
inline std::vector<std::string> without_timestamps(const std::string& log) {
  static const std::regex stamp(R"(^((?:INFO|WARNING|ERROR|FATAL): )?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    std::smatch m;
    lines.push_back(std::regex_match(line, m, stamp) ? m[1].str() + m[2].str() : "unstamped: " + line);
    start = end + 1;
  }
  return lines;
}

}  // namespace srvtest
