#pragma once
// The two logs on standard error. The standard log writes "YYYY/MM/DD HH:MM:SS message"; the
// runtime log puts its severity first ("WARNING: 2026/12/21 09:00:00 message"). Each line is one
// write(2), so lines of concurrent threads never mix. Settings come from the environment, read once:
//   INVENTORY_LOG_SEVERITY   ERROR (default) | WARNING | INFO, upper or lower case; anything else silences it
//   INVENTORY_LOG_VERBOSITY  decimal; transport lines need 2 or more
//   INVENTORY_BINARY_LOG_FILTER  which calls a binary call log would record (none are ever recorded);
//                            a value that does not parse gives one WARNING line at start-up
//   INVENTORY_DEBUG          comma-separated items; "http2debug=1" or "http2debug=2" turns on the
//                            HTTP/2 layer's standard-log lines
#include <string>
#include <string_view>

namespace logging {

enum class Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// A standard-log line.
void standard_line(std::string_view message);
// A runtime-log line at `severity`, written only when the severity setting selects it.
void runtime_line(Severity severity, std::string_view message);
// Whether a runtime line at `severity` would be written (lets callers skip building the text).
bool enabled(Severity severity);
// Whether the verbosity setting is at least `level`.
bool verbose(int level);
// The HTTP/2 debug switch: 0 (off), 1 (rejected header blocks) or 2 (also every frame and field).
int http2_debug_level();
// Reads the settings above, once; later calls do nothing. Runs before main (a static initialiser in
// the library), and may be called earlier by anything that logs during static initialisation.
void init();

// Checks a binary call log filter value (grammar in log.cpp). Returns "" when the value parses
// (the empty value means off), else a text that says what is wrong.
std::string check_binary_log_filter(std::string_view value);

// Writes a FATAL runtime line (when selected) and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace logging
