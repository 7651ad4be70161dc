#pragma once
// Where the core's diagnostic lines go. The wire rules and the transport write no log of their
// own: they are handed a Diagnostics, as they are handed a Clock, and the shell binds it to the
// process's logs (server/io/log_diagnostics.h); tests bind it to a recorder.
//
// Three kinds of line, each with a query that tells whether it would be written, so that the core
// builds no text for a line that is off. A line method writes only what its query allows. One
// sink serves every connection of the process: its methods may be called from any thread.
#include <cstdint>
#include <string_view>

namespace rpc {

enum class Severity : uint8_t { kInfo, kWarning, kError };

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;

  // Severity lines: a runtime-log line ("ERROR: ..."), written when `severity` is selected.
  virtual bool severity_on(Severity severity) const = 0;
  virtual void severity_line(Severity severity, std::string_view message) = 0;

  // Verbose lines (the transport's, and the header rules' own): severity lines that the verbose
  // setting must also allow.
  virtual bool verbose_on(Severity severity) const = 0;
  virtual void verbose_line(Severity severity, std::string_view message) = 0;

  // HTTP/2 debug lines, on the standard log, at the debug level they need: 0 is off, 1 names
  // refused request header blocks, 2 also every frame read or written and every decoded field.
  virtual int http2_debug_level() const = 0;
  virtual void http2_line(int level, std::string_view message) = 0;
};

}  // namespace rpc
