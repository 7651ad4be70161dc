// The logs read their settings once, before main, so each setting is tried in a child process: the
// test binary runs itself again with LOG_CHILD naming what the child does (DISABLED_Child below)
// and a chosen environment, and the parent checks the child's standard error and exit status.
#include "lib/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Together with kLinesPerThread this gives the 8 * 250 = 2000 lines that
// LinesOfManyThreadsNeverMix counts.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 250;
constexpr int kLongMessage = 5000;
// A fixed zone that needs no tz database: local time is UTC+13.
constexpr const char* kZone = "XST-13";
// Must agree with kZone. In a POSIX TZ string the sign is reversed, so "XST-13" lies 13 hours east
// of UTC and the offset is positive, 46800 seconds.
constexpr long kZoneOffset = 13 * 3600;

// ---- Child side ----

std::string verbose_bits() {
  std::string bits;
  // One character per probed level, lowest first. With verbosity 0 the result is "1110000":
  // INT_MIN, -1 and 0 pass, 1 and above do not.
  for (int level : {INT_MIN, -1, 0, 1, 2, 3, INT_MAX}) bits += logging::verbose(level) ? '1' : '0';
  return bits;
}

// The order INFO, WARNING, ERROR, FATAL is shared with the strings in kSeverityRows and with the
// indexes SeverityTable takes into them.
std::string enabled_bits() {
  std::string bits;
  for (auto s : {logging::Severity::kInfo, logging::Severity::kWarning, logging::Severity::kError,
                 logging::Severity::kFatal})
    bits += logging::enabled(s) ? '1' : '0';
  return bits;
}

// The text depends only on t and i, so the parent can rebuild it and compare. For t = 1, i = 2 the
// length is (131 + 34) % 3000 = 165, giving "t1-2-" and 165 times 'b'.
std::string thread_message(int t, int i) {
  // Lengths from a few bytes to about 3 KB, so that lines differ and some are long.
  return "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string((t * 131 + i * 17) % 3000, 'a' + t);
}

// The DISABLED_ prefix keeps this out of a normal run. run_child selects it by its full name, so a
// rename here must be repeated in the filter there.
TEST(LogChild, DISABLED_Child) {
  const char* action_env = std::getenv("LOG_CHILD");
  // Stops a run of the disabled tests by hand, where LOG_CHILD is unset, before a std::string is
  // built from a null pointer.
  ASSERT_NE(action_env, nullptr);
  const std::string action = action_env;
  if (action == "settings") {
    // The leading '@' lets run_child tell these results from gtest's own output, which goes to the
    // same stdout.
    std::printf("@enabled=%s\n@verbose=%s\n@debug=%d\n", enabled_bits().c_str(), verbose_bits().c_str(),
                logging::http2_debug_level());
    // All severities are sent whatever the settings; the parent works out from the row which of
    // them should reach standard error.
    logging::runtime_line(logging::Severity::kInfo, "m-info");
    logging::runtime_line(logging::Severity::kWarning, "m-warning");
    logging::runtime_line(logging::Severity::kError, "m-error");
    logging::standard_line("m-std");
    // Later changes to the environment are not seen.
    setenv("INVENTORY_LOG_SEVERITY", "INFO", 1);
    setenv("INVENTORY_LOG_VERBOSITY", "100", 1);
    setenv("INVENTORY_DEBUG", "http2debug=2", 1);
    // Even an explicit init() after the changes must not pick them up. If it did, the @late values
    // would differ from the first ones, and m-late would appear with INFO off.
    logging::init();
    logging::runtime_line(logging::Severity::kInfo, "m-late");
    std::printf("@late=%s %s %d\n", enabled_bits().c_str(), verbose_bits().c_str(), logging::http2_debug_level());
  } else if (action == "fatal") {
    logging::runtime_line(logging::Severity::kError, "m-before");
    // stdout is a regular file here and so fully buffered; flushing first gets earlier output into
    // it however fatal() ends the process.
    std::fflush(stdout);
    logging::fatal("m-fatal");
  } else if (action == "format") {
    // Four calls that the parent expects as five lines, because the newline inside "two\nparts"
    // starts a further line.
    logging::standard_line("");
    logging::standard_line("ends\n");
    logging::standard_line("two\nparts");
    logging::runtime_line(logging::Severity::kError, std::string(kLongMessage, 'x'));
  } else if (action == "threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          const std::string m = thread_message(t, i);
          // Odd and even lines take different entry points, so both compete for standard error at
          // once. kError is used because it is enabled when no severity is set.
          if (i % 2) logging::runtime_line(logging::Severity::kError, m);
          else logging::standard_line(m);
        }
      });
    // Destroying a joinable std::thread would terminate the process, and the test must not end
    // before the last line is written.
    for (auto& th : threads) th.join();
  } else if (action != "quiet") {
    // "quiet" does nothing on purpose: the parent then sees only what was logged at start-up.
    FAIL() << "unknown action " << action;
  }
  std::fflush(stdout);
}

// ---- Parent side ----

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // the "@" lines of standard output
  std::string err;  // all of standard error
};

// The child wrote through a duplicate of this descriptor, which shares its file offset, so the
// offset stands at the end of the output. Without the seek nothing would be read.
std::string read_file(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

int temp_file() {
  // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char name[] = "/tmp/log_test_XXXXXX";
  const int fd = mkstemp(name);
  // With the name gone at once, the file lives only through its descriptors and disappears when
  // the last one is closed, even if the test crashes.
  unlink(name);
  return fd;
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs LogChild.DISABLED_Child in a fresh process and collects its exit status and output. The
// child gets only the variables built here, so log settings in the caller's own environment cannot
// change a result.
ChildResult run_child(const std::string& action, const Env& env) {
  std::vector<std::string> vars = {"LOG_CHILD=" + action, std::string("TZ=") + kZone};
  // nullopt leaves the variable unset, while an empty string sets it to empty; the tables test
  // both.
  for (const auto& [k, v] : env)
    if (v) vars.push_back(k + "=" + *v);
  std::vector<char*> envp;
  // These pointers lead into the strings of vars, so vars must not change from here until the
  // exec.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=LogChild.DISABLED_Child";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  // Files rather than pipes, because the parent waits before it reads: a child that filled a pipe
  // would block and never exit.
  const int out_fd = temp_file();
  const int err_fd = temp_file();
  ChildResult r;
  // The status stays -1, which fails the status check in each caller.
  if (out_fd < 0 || err_fd < 0) return r;
  const pid_t pid = fork();
  // Arguments and environment were prepared before the fork, so the child only redirects its
  // output and replaces itself.
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv, envp.data());
    // Reached only if execve fails. _exit skips exit handlers and stdio flushing, so output
    // buffered by the parent is not written a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  std::istringstream lines(read_file(out_fd));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == '@') r.out += line + "\n";
  r.err = read_file(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// A final newline adds no empty element, so "a\n" and "a" give the same result; a test that cares
// about the last newline must look at the raw text.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Group 1 is the optional severity prefix, group 2 the time stamp and group 3 the message, which
// may be empty.
const std::regex kLine(R"(^(INFO: |WARNING: |ERROR: |FATAL: )?(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$)");

struct Parsed {
  std::string prefix, stamp, message;
};
std::optional<Parsed> parse(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  // A prefix group that took no part in the match converts to an empty string, which is how lines
  // from standard_line show up.
  return Parsed{m[1], m[2], m[3]};
}

// Shifting the time and then formatting it as UTC keeps the result independent of the parent's own
// time zone. For t = 0 it is "1970/01/01 13:00:00".
std::string stamp_at(time_t t) {
  t += kZoneOffset;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Every line of stderr in the log format: prefix (or none) and message of each.
std::vector<std::pair<std::string, std::string>> log_lines(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : split_lines(err)) {
    const auto p = parse(line);
    // A malformed line fails the test but does not stop it; the line is then missing from the
    // returned list.
    EXPECT_TRUE(p) << "not a log line: " << line;
    if (p) out.emplace_back(p->prefix, p->message);
  }
  return out;
}

struct SeverityRow {
  std::optional<std::string> value;
  const char* enabled;  // INFO, WARNING, ERROR, FATAL
};

// Unset and empty act like ERROR. A name counts only in all capitals or all small letters; mixed
// case, added blanks, "FATAL" and unknown words switch every severity off.
const SeverityRow kSeverityRows[] = {
    {std::nullopt, "0011"}, {"", "0011"},      {"ERROR", "0011"},  {"error", "0011"},  {"WARNING", "0111"},
    {"warning", "0111"},    {"INFO", "1111"},  {"info", "1111"},   {"Warning", "0000"}, {"Error", "0000"},
    {"Info", "0000"},       {"FATAL", "0000"}, {"fatal", "0000"},  {"ERROR ", "0000"}, {" INFO", "0000"},
    {"2", "0000"},          {"none", "0000"},
};

TEST(Log, SeverityTable) {
  for (const SeverityRow& row : kSeverityRows) {
    SCOPED_TRACE(row.value ? "\"" + *row.value + "\"" : "unset");
    const ChildResult r = run_child("settings", {{"INVENTORY_LOG_SEVERITY", row.value}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("@enabled=") + row.enabled + "\n"), std::string::npos) << r.out;
    // The full list in order, so an extra, missing or misplaced line fails too. "m-std" has no
    // severity and is expected in each row.
    std::vector<std::pair<std::string, std::string>> want;
    if (row.enabled[0] == '1') want.emplace_back("INFO: ", "m-info");
    if (row.enabled[1] == '1') want.emplace_back("WARNING: ", "m-warning");
    if (row.enabled[2] == '1') want.emplace_back("ERROR: ", "m-error");
    want.emplace_back("", "m-std");
    if (row.enabled[0] == '1') want.emplace_back("INFO: ", "m-late");
    EXPECT_EQ(log_lines(r.err), want) << r.err;
    // Set after start-up, the environment changes nothing.
    EXPECT_NE(r.out.find(std::string("@late=") + row.enabled + " 1110000 0\n"), std::string::npos) << r.out;
  }
}

TEST(Log, LineFormatAndLocalTime) {
  const time_t before = time(nullptr);
  const ChildResult r = run_child("settings", {{"INVENTORY_LOG_SEVERITY", "INFO"}});
  const time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0);
  const auto lines = split_lines(r.err);
  // With INFO on, the child writes three severity lines, m-std and m-late.
  ASSERT_EQ(lines.size(), 5u) << r.err;
  for (const std::string& line : lines) {
    const auto p = parse(line);
    ASSERT_TRUE(p) << line;
    // The zone comes from TZ: the stamp is UTC+13, taken while the child ran.
    bool in_window = false;
    // The child may have logged in any second between the two readings, so each of them is tried.
    for (time_t t = before; t <= after; ++t) in_window |= p->stamp == stamp_at(t);
    EXPECT_TRUE(in_window) << line << " vs " << stamp_at(before);
  }
  EXPECT_EQ(lines[0].rfind("INFO: ", 0), 0u);
}

TEST(Log, NewlineRuleAndLongLines) {
  const ChildResult r = run_child("format", {});
  ASSERT_EQ(r.status, 0);
  const auto lines = split_lines(r.err);
  ASSERT_EQ(lines.size(), 5u) << r.err;
  const auto empty = parse(lines[0]);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message, "");
  EXPECT_EQ(lines[0].back(), ' ');  // the blank before an empty message stays
  const auto ends = parse(lines[1]);
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->message, "ends");  // no second newline, so no empty line follows
  const auto two = parse(lines[2]);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->message, "two");
  // The rest of a message after an inner newline has neither prefix nor stamp, so it is compared
  // raw instead of parsed.
  EXPECT_EQ(lines[3], "parts");
  const auto long_line = parse(lines[4]);
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->prefix, "ERROR: ");
  EXPECT_EQ(long_line->message, std::string(kLongMessage, 'x'));
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(Log, FatalExitsWithOne) {
  const struct {
    std::optional<std::string> severity;
    // Whether ERROR and FATAL lines get through. An unrecognised severity silences both, yet the
    // exit status must still be 1.
    bool written;
  } rows[] = {{std::nullopt, true}, {"INFO", true}, {"Warning", false}, {"bogus", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.severity.value_or("unset"));
    const ChildResult r = run_child("fatal", {{"INVENTORY_LOG_SEVERITY", row.severity}});
    EXPECT_EQ(r.status, 1);  // a normal exit (no signal, no core dump), status 1
    EXPECT_EQ(r.out, "");    // the child stopped at fatal(): gtest never reported it
    std::vector<std::pair<std::string, std::string>> want;
    if (row.written) want = {{"ERROR: ", "m-before"}, {"FATAL: ", "m-fatal"}};
    EXPECT_EQ(log_lines(r.err), want) << r.err;
  }
}

TEST(Log, Verbosity) {
  // Probes: INT_MIN, -1, 0, 1, 2, 3, INT_MAX.
  const struct {
    // An optional sign and decimal digits are accepted, and other text counts as 0. The value is
    // not cut to int: the lowest 64-bit number rejects even INT_MIN.
    std::optional<std::string> value;
    const char* bits;
  } rows[] = {
      {std::nullopt, "1110000"},
      {"", "1110000"},
      {"0", "1110000"},
      {"2", "1111100"},
      {"+3", "1111110"},
      {"007", "1111110"},
      {"-1", "1100000"},
      {"2147483647", "1111111"},
      {"9223372036854775807", "1111111"},
      {"-9223372036854775808", "0000000"},
      {"9223372036854775808", "1110000"},  // does not fit: not a number
      {"99999999999999999999", "1110000"},
      {"abc", "1110000"},
      {"2x", "1110000"},
      {" 2", "1110000"},
      {"2 ", "1110000"},
      {"0x10", "1110000"},
      {"1.5", "1110000"},
      {"+", "1110000"},
      {"-", "1110000"},
      {"1_000", "1110000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("unset"));
    const ChildResult r = run_child("settings", {{"INVENTORY_LOG_VERBOSITY", row.value}});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("@verbose=") + row.bits + "\n"), std::string::npos) << r.out;
  }
}

TEST(Log, Http2DebugSwitch) {
  const struct {
    std::optional<std::string> value;
    // 2 wins over 1 in whichever order they appear. "http2debug=10" gives 1 because it contains
    // "http2debug=1".
    int level;
  } rows[] = {
      {std::nullopt, 0},
      {"", 0},
      {"http2debug=1", 1},
      {"http2debug=2", 2},
      {"x=1,http2debug=2,y=3", 2},
      {"http2debug=1,http2debug=2", 2},
      {"http2debug=2,http2debug=1", 2},
      {"http2debug=10", 1},  // found by searching the value
      {"xhttp2debug=1", 1},
      {"http2debug=0", 0},
      {"http2debug=3", 0},
      {"HTTP2DEBUG=1", 0},
      {"http2debug =1", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("unset"));
    const ChildResult r = run_child("settings", {{"INVENTORY_DEBUG", row.value}});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("@debug=" + std::to_string(row.level) + "\n"), std::string::npos) << r.out;
  }
}

TEST(Log, BinaryLogFilterWarningAtStartup) {
  // Taking the expected text from the checker itself keeps this test independent of the wording;
  // the next line makes sure the filter really is refused.
  const std::string bad_error = logging::check_binary_log_filter("Inventory");
  ASSERT_FALSE(bad_error.empty());
  const struct {
    std::optional<std::string> filter;
    std::optional<std::string> severity;
    // True only where the filter is bad and the severity lets warnings out, so "Warning", which
    // switches everything off, yields none.
    bool warning;
  } rows[] = {
      {"Inventory", "WARNING", true}, {"Inventory", "INFO", true},   {"Inventory", std::nullopt, false},
      {"Inventory", "Warning", false}, {"*", "WARNING", false},      {"", "WARNING", false},
      {std::nullopt, "WARNING", false}, {"a.B/*{h:8},-a.B/C", "INFO", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filter.value_or("unset") + " / " + row.severity.value_or("unset"));
    const ChildResult r =
        run_child("quiet", {{"INVENTORY_BINARY_LOG_FILTER", row.filter}, {"INVENTORY_LOG_SEVERITY", row.severity}});
    ASSERT_EQ(r.status, 0);
    std::vector<std::pair<std::string, std::string>> want;
    if (row.warning) want.emplace_back("WARNING: ", "failed to parse binary log config: " + bad_error);
    EXPECT_EQ(log_lines(r.err), want) << r.err;
  }
}

TEST(Log, LinesOfManyThreadsNeverMix) {
  const ChildResult r = run_child("threads", {});
  ASSERT_EQ(r.status, 0);
  const auto lines = split_lines(r.err);
  // A lost line, or one broken in two, changes this total.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  std::vector<int> next(kThreads, 0);  // each thread's lines come out in its own order
  for (const std::string& line : lines) {
    const auto p = parse(line);
    ASSERT_TRUE(p) << line.substr(0, 80);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(p->message.c_str(), "t%d-%d-", &t, &i), 2) << line.substr(0, 80);
    // Guards the index into next, as t comes from parsed text.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Each thread's numbers must run 0, 1, 2 and so on, which rules out repeated, skipped or
    // reordered lines.
    ASSERT_EQ(i, next[t]);
    ++next[t];
    EXPECT_EQ(p->message, thread_message(t, i));
    EXPECT_EQ(p->prefix, i % 2 ? "ERROR: " : "");
  }
}

// ---- The filter grammar, in process ----

TEST(BinaryLogFilter, Accepted) {
  // An empty result means accepted. The long number is 2^64 - 1, the largest limit that fits; one
  // more is refused below.
  for (const char* value : {"", "*", "*{h}", "*{m}", "*{h:256}", "*{m:1024}", "*{h:1;m:2}", "*{h:18446744073709551615}",
                            "pkg.Svc/*", "pkg.v1.Svc/Method{m:10}", "-pkg.Svc/Method", "*,-a.B/C",
                            "a.B/*{h},a.B/C,-a.B/D", "a/*,b/*,a/x,b/x", "trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"})
    EXPECT_EQ(logging::check_binary_log_filter(value), "") << value;
}

TEST(BinaryLogFilter, Refused) {
  // Item numbers in the errors start at 1, and a trailing comma opens another, empty item. A
  // left-out method counts as given, so "a/b,-a/b" is a duplicate.
  const struct {
    const char* value;
    const char* says;  // a part of the error text
  } rows[] = {
      {",", "item 1 is empty"},
      {"*,", "item 2 is empty"},
      {"*,,a/b", "item 2 is empty"},
      {"*,*", "\"*\" given more than once"},
      {"Inventory", "item \"Inventory\": want \"*\", \"<service>/*\" or \"<service>/<method>\""},
      {"/m", "bad service name \"\""},
      {"a./m", "bad service name \"a.\""},
      {".a/m", "bad service name \".a\""},
      {"a..b/m", "bad service name \"a..b\""},
      {"a b/m", "bad service name \"a b\""},
      {" *", "want \"*\""},
      {"a/", "bad method name \"\""},
      {"a/b/c", "bad method name \"b/c\""},
      {"a/b.c", "bad method name \"b.c\""},
      {"-*", "only a <service>/<method> can be left out"},
      {"-a/*", "only a <service>/<method> can be left out"},
      {"-a/b{h}", "a left-out method takes no options"},
      {"*{}", "bad options \"{}\""},
      {"*{x}", "bad options \"{x}\""},
      {"*{h:}", "bad options"},
      {"*{h:abc}", "bad options"},
      {"*{h:-1}", "bad options"},
      {"*{m:1;h:2}", "bad options"},
      {"*{h:1;m:}", "bad options"},
      {"*{h;m}", "bad options"},
      {"*{h:18446744073709551616}", "bad options"},
      {"*{h}x", "bad options \"{h}x\""},
      {"*{h", "bad options"},
      {"a/b,a/b", "method \"a/b\" given more than once"},
      {"a/b,-a/b", "method \"a/b\" given more than once"},
      {"a/*,a/*", "service \"a\" given more than once"},
  };
  for (const auto& row : rows) {
    const std::string error = logging::check_binary_log_filter(row.value);
    EXPECT_NE(error.find(row.says), std::string::npos) << row.value << " -> " << error;
  }
}

TEST(BinaryLogFilter, ErrorTextKeepsControlBytesOut) {
  // The bytes 0x01 and newline must come back as the visible text \x01\x0a; a raw newline would
  // split the start-up warning that carries this error.
  const std::string error = logging::check_binary_log_filter(std::string("a\x01\n/b"));
  EXPECT_NE(error.find("\\x01\\x0a"), std::string::npos) << error;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
  // the comparison.
  for (char c : error) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
}

}  // namespace
