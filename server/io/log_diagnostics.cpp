/*
 * Forwards diagnostics to the process-wide logging functions, translating the severity on the way.
 * The object holds no state and keeps no setting itself. The two verbose methods share one
 * threshold, kVerboseLevel, while HTTP/2 lines are compared with a level the caller passes.
 */
#include "server/io/log_diagnostics.h"

#include "lib/log/log.h"

namespace rpc::io {
namespace {

// The verbosity from which the verbose lines are written.
constexpr int kVerboseLevel = 2;

logging::Severity log_severity(Severity s) {
  switch (s) {
    case Severity::kInfo: return logging::Severity::kInfo;
    case Severity::kWarning: return logging::Severity::kWarning;
    // Errors leave the switch to share the final return, which also catches a value outside the
    // enumerators.
    case Severity::kError: break;
  }
  return logging::Severity::kError;
}

}  // namespace

bool LogDiagnostics::severity_on(Severity severity) const { return logging::enabled(log_severity(severity)); }

void LogDiagnostics::severity_line(Severity severity, std::string_view message) {
  logging::runtime_line(log_severity(severity), message);
}

bool LogDiagnostics::verbose_on(Severity severity) const {
  return logging::verbose(kVerboseLevel) && logging::enabled(log_severity(severity));
}

void LogDiagnostics::verbose_line(Severity severity, std::string_view message) {
  if (logging::verbose(kVerboseLevel)) logging::runtime_line(log_severity(severity), message);
}

int LogDiagnostics::http2_debug_level() const { return logging::http2_debug_level(); }

void LogDiagnostics::http2_line(int level, std::string_view message) {
  // With the debug level at 1, a line of level 1 is written and one of level 2 is dropped.
  if (logging::http2_debug_level() >= level) logging::standard_line(message);
}

LogDiagnostics& LogDiagnostics::instance() {
  // Never destroyed: loop threads may still log while the process ends.
  static LogDiagnostics& d = *new LogDiagnostics;
  return d;
}

}  // namespace rpc::io
