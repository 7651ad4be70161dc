#pragma once
// Running a shell command from a C++ test and reading what it prints. Header-only, like the other
// support headers, so that any test can use it without linking anything new.
#include <cstdio>
#include <string>

namespace testsupport {

// Runs `cmd` with /bin/sh and appends all of its standard output to `out`; `status` is what
// pclose returns. False (and nothing run) when the command could not be started.
inline bool run_command(const std::string& cmd, std::string& out, int& status) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return true;
}

}  // namespace testsupport
