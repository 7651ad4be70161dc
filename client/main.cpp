// inventory-call: one GetEntity call, for people, scripts and container probes. It runs no shell
// and reads no files; everything it needs is on its command line.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/call/call.h"
#include "client/call/options.h"
#include "client/io/connection.h"
#include "server/wire/status.h"

namespace {

void write_all(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace inventory_call;
  const Clock::time_point started = Clock::now();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (!parsed.options) {
    write_all(stderr, "inventory-call: " + parsed.error + " (--help for usage)\n");
    return exit_status(Outcome::kUsage);
  }
  const Options& o = *parsed.options;
  if (o.help) {
    write_all(stdout, usage_text());
    return 0;
  }
  ClientCall call(CallRequest{o.address.authority, o.path, encode_request(o), o.deadline});
  const CallResult r = run_call(o.address, call, started + o.deadline);
  if (!r.ok()) {
    write_all(stderr, "inventory-call: " + o.address.authority + ": " + r.what + "\n");
    return exit_status(r.outcome);
  }
  if (!o.quiet) {
    write_all(stdout, "reply (" + std::to_string(r.reply_bytes) + " bytes):" + (r.reply_text.empty() ? "" : " " + r.reply_text) +
                          "\ngrpc-status 0 (" + rpc::code_name(0) + ")\n");
  }
  return 0;
}
