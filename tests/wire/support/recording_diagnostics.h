#pragma once
// Diagnostics that keep the core's lines in memory, as the process's logs would write them but
// without the time: "ERROR: text" for severity and verbose lines, the bare text for HTTP/2
// debug lines (the standard log has no severity). Its settings start as the logs' defaults:
// ERROR and above, not verbose, the debug switch off. For one thread.
//
//   srvtest::RecordingDiagnostics diag;
//   diag.settings.verbose = true;
//   ... drive the code under test with diag ...
//   EXPECT_THAT(diag.lines, ElementsAre("ERROR: transport: ..."));
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/wire/diagnostics.h"

namespace srvtest {

class RecordingDiagnostics final : public rpc::Diagnostics {
 public:
  struct Settings {
    // The lowest severity written; none: the runtime log is silenced.
    std::optional<rpc::Severity> lowest = rpc::Severity::kError;
    bool verbose = false;  // the verbosity that verbose lines need
    int http2_debug = 0;
  };

  RecordingDiagnostics() = default;
  explicit RecordingDiagnostics(Settings s) : settings(s) {}

  bool severity_on(rpc::Severity s) const override { return settings.lowest && s >= *settings.lowest; }
  void severity_line(rpc::Severity s, std::string_view message) override {
    if (severity_on(s)) lines.push_back(std::string(prefix(s)) + std::string(message));
  }
  bool verbose_on(rpc::Severity s) const override { return settings.verbose && severity_on(s); }
  void verbose_line(rpc::Severity s, std::string_view message) override {
    if (settings.verbose) severity_line(s, message);
  }
  int http2_debug_level() const override { return settings.http2_debug; }
  void http2_line(int level, std::string_view message) override {
    if (settings.http2_debug >= level) lines.emplace_back(message);
  }

  // Returns the lines recorded so far and forgets them.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  Settings settings;
  std::vector<std::string> lines;

 private:
  static std::string_view prefix(rpc::Severity s) {
    switch (s) {
      case rpc::Severity::kInfo: return "INFO: ";
      case rpc::Severity::kWarning: return "WARNING: ";
      case rpc::Severity::kError: break;
    }
    return "ERROR: ";
  }
};

}  // namespace srvtest
