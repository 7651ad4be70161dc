#pragma once
// The core's diagnostics bound to the process's logs (lib/log): severity lines and verbose lines
// go to the runtime log, verbose ones only at verbosity 2 or more; HTTP/2 debug lines go to the
// standard log under the HTTP/2 debug switch. The settings are the environment's, read once.
#include "server/wire/diagnostics.h"

namespace rpc::io {

class LogDiagnostics final : public Diagnostics {
 public:
  bool severity_on(Severity severity) const override;
  void severity_line(Severity severity, std::string_view message) override;
  bool verbose_on(Severity severity) const override;
  void verbose_line(Severity severity, std::string_view message) override;
  int http2_debug_level() const override;
  void http2_line(int level, std::string_view message) override;

  // The process's one binding (lib/log is process-wide, and safe from any thread).
  static LogDiagnostics& instance();
};

}  // namespace rpc::io
