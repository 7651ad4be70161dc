#include "lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>

namespace logging {
namespace {

// Environment names. Each is read once, when the settings are first needed (before main).
constexpr const char* kSeverityEnv = "INVENTORY_LOG_SEVERITY";
constexpr const char* kVerbosityEnv = "INVENTORY_LOG_VERBOSITY";
constexpr const char* kBinaryLogFilterEnv = "INVENTORY_BINARY_LOG_FILTER";
constexpr const char* kDebugEnv = "INVENTORY_DEBUG";

// A line is built on the stack up to this size; longer messages take one heap buffer.
constexpr size_t kStackLine = 1024;
// "WARNING: " is the longest prefix; the date and time with their blanks take 20 bytes
// (more only for a year beyond 9999).
constexpr size_t kMaxHead = 48;

// The runtime log has three destinations, each standard error or nothing. A severity writes to
// every destination at or below its own rank, and at most one destination is standard error, so
// a line goes out at most once.
enum class Destination : int { kInfo = 0, kWarning = 1, kError = 2, kNone = 3 };

constexpr const char* kPrefixes[] = {"INFO: ", "WARNING: ", "ERROR: ", "FATAL: "};

struct State {
  bool written[4];   // per Severity: does one of its destinations go to standard error
  int64_t verbosity;
  int http2_debug;
};

Destination destination_for(const char* value) {
  if (value == nullptr || *value == '\0') return Destination::kError;
  const std::string_view v(value);
  if (v == "ERROR" || v == "error") return Destination::kError;
  if (v == "WARNING" || v == "warning") return Destination::kWarning;
  if (v == "INFO" || v == "info") return Destination::kInfo;
  return Destination::kNone;
}

bool severity_reaches(Severity s, Destination d) {
  if (d == Destination::kNone) return false;
  // INFO uses the info destination; WARNING also the warning one; ERROR and FATAL all three.
  const int highest = s == Severity::kInfo ? 0 : s == Severity::kWarning ? 1 : 2;
  return static_cast<int>(d) <= highest;
}

// A decimal integer with an optional sign, nothing else around it; anything else (or a value
// that does not fit) counts as 0.
int64_t parse_verbosity(const char* value) {
  if (value == nullptr) return 0;
  std::string_view v(value);
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - d) / 10) return 0;
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

int parse_http2_debug(const char* value) {
  if (value == nullptr) return 0;
  const std::string_view v(value);
  if (v.find("http2debug=2") != std::string_view::npos) return 2;
  if (v.find("http2debug=1") != std::string_view::npos) return 1;
  return 0;
}

void write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; there is nowhere to report it
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Builds "<prefix>YYYY/MM/DD HH:MM:SS <message>\n" and writes it in one write(2).
void write_line(std::string_view prefix, std::string_view message) {
  char head[kMaxHead];
  const time_t now = ::time(nullptr);
  struct tm local;
  int head_len;
  if (::localtime_r(&now, &local) != nullptr) {
    head_len = std::snprintf(head, sizeof head, "%.*s%04d/%02d/%02d %02d:%02d:%02d ", static_cast<int>(prefix.size()),
                             prefix.data(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec);
  } else {
    head_len = std::snprintf(head, sizeof head, "%.*s0000/00/00 00:00:00 ", static_cast<int>(prefix.size()),
                             prefix.data());
  }
  if (head_len < 0) return;
  const size_t head_size = std::min(static_cast<size_t>(head_len), sizeof head - 1);
  const bool add_newline = message.empty() || message.back() != '\n';
  const size_t total = head_size + message.size() + (add_newline ? 1 : 0);

  char stack[kStackLine];
  std::string heap;
  char* line = stack;
  if (total > sizeof stack) {
    heap.resize(total);
    line = heap.data();
  }
  std::memcpy(line, head, head_size);
  if (!message.empty()) std::memcpy(line + head_size, message.data(), message.size());
  if (add_newline) line[total - 1] = '\n';
  write_all(line, total);
}

// --- Binary call log filter ---
//
// The filter names the calls that a binary call log would record. No call is ever recorded; the
// value is only checked, so that a mistyped value is reported once at start-up. Grammar:
//
//   filter   = ""                                   (off)
//            / item *( "," item )
//   item     = "*" [options]                        every method of every service
//            / service "/*" [options]               every method of one service
//            / service "/" method [options]         one method
//            / "-" service "/" method               leave one method out
//   options  = "{h}" / "{m}" / "{h:" N "}" / "{m:" N "}" / "{h:" N ";m:" N "}"
//                                                   h: header bytes, m: message bytes to keep
//   service  = name *( "." name )
//   name     = 1*( ALPHA / DIGIT / "_" )
//   method   = name
//   N        = 1*DIGIT                              at most 18446744073709551615
//
// No blanks anywhere. "*" may appear once; a service's "/*" once per service; a method once,
// whether included or left out.

std::string shown(std::string_view s) {
  // The value comes from the environment: keep control bytes out of the log line.
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!name_char(c)) return false;
  return true;
}

bool valid_service(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!name_char(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool valid_count(std::string_view n) {
  if (n.empty() || n.size() > 20) return false;
  uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

bool valid_options(std::string_view o) {
  if (o.size() < 3 || o.front() != '{' || o.back() != '}') return false;
  std::string_view body = o.substr(1, o.size() - 2);
  if (body == "h" || body == "m") return true;
  const auto one = [](std::string_view part, char key) {
    return part.size() > 2 && part[0] == key && part[1] == ':' && valid_count(part.substr(2));
  };
  const size_t semi = body.find(';');
  if (semi == std::string_view::npos) return one(body, 'h') || one(body, 'm');
  return one(body.substr(0, semi), 'h') && one(body.substr(semi + 1), 'm');
}

}  // namespace

std::string check_binary_log_filter(std::string_view value) {
  if (value.empty()) return {};
  std::unordered_set<std::string_view> services;  // "<service>/*" items
  std::unordered_set<std::string_view> methods;   // "<service>/<method>" items, included or not
  bool have_all = false;
  size_t index = 0;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view item = value.substr(start, end - start);
    ++index;
    start = end + 1;
    if (item.empty()) return "item " + std::to_string(index) + " is empty";
    const std::string q = shown(item);

    std::string_view pattern = item;
    std::string_view options;
    if (const size_t brace = item.find('{'); brace != std::string_view::npos) {
      pattern = item.substr(0, brace);
      options = item.substr(brace);
      if (!valid_options(options))
        return "item " + q + ": bad options " + shown(options) + ", want {h}, {m}, {h:N}, {m:N} or {h:N;m:N}";
    }
    const bool exclude = !pattern.empty() && pattern.front() == '-';
    if (exclude) {
      pattern.remove_prefix(1);
      if (!options.empty()) return "item " + q + ": a left-out method takes no options";
    }
    if (pattern == "*") {
      if (exclude) return "item " + q + ": only a <service>/<method> can be left out";
      if (have_all) return "item " + q + ": \"*\" given more than once";
      have_all = true;
      continue;
    }
    const size_t slash = pattern.find('/');
    if (slash == std::string_view::npos)
      return "item " + q + ": want \"*\", \"<service>/*\" or \"<service>/<method>\"";
    const std::string_view service = pattern.substr(0, slash);
    const std::string_view method = pattern.substr(slash + 1);
    if (!valid_service(service)) return "item " + q + ": bad service name " + shown(service);
    if (method == "*") {
      if (exclude) return "item " + q + ": only a <service>/<method> can be left out";
      if (!services.insert(service).second) return "item " + q + ": service " + shown(service) + " given more than once";
      continue;
    }
    if (!valid_method(method)) return "item " + q + ": bad method name " + shown(method);
    if (!methods.insert(pattern).second) return "item " + q + ": method " + shown(pattern) + " given more than once";
  }
  return {};
}

namespace {

State make_state() {
  ::tzset();  // localtime_r need not read TZ itself
  State s{};
  const Destination d = destination_for(std::getenv(kSeverityEnv));
  for (int i = 0; i < 4; ++i) s.written[i] = severity_reaches(static_cast<Severity>(i), d);
  s.verbosity = parse_verbosity(std::getenv(kVerbosityEnv));
  s.http2_debug = parse_http2_debug(std::getenv(kDebugEnv));
  if (const char* filter = std::getenv(kBinaryLogFilterEnv)) {
    const std::string error = check_binary_log_filter(filter);
    if (!error.empty() && s.written[static_cast<int>(Severity::kWarning)])
      write_line(kPrefixes[static_cast<int>(Severity::kWarning)], "failed to parse binary log config: " + error);
  }
  return s;
}

// Thread-safe one-time set-up; after it every query is a guard check and a plain load.
const State& state() {
  static const State s = make_state();
  return s;
}

// Reads the settings before main, so that later changes to the environment have no effect and the
// filter's WARNING comes out at start-up.
[[maybe_unused]] const bool kReadAtStartup = (state(), true);

}  // namespace

void init() { (void)state(); }

void standard_line(std::string_view message) {
  (void)state();
  write_line({}, message);
}

void runtime_line(Severity severity, std::string_view message) {
  const int i = static_cast<int>(severity);
  if (i < 0 || i > 3 || !state().written[i]) return;
  write_line(kPrefixes[i], message);
}

bool enabled(Severity severity) {
  const int i = static_cast<int>(severity);
  return i >= 0 && i <= 3 && state().written[i];
}

bool verbose(int level) { return state().verbosity >= level; }

int http2_debug_level() { return state().http2_debug; }

void fatal(std::string_view message) {
  runtime_line(Severity::kFatal, message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace logging
