// The Inventory server: gRPC over cleartext HTTP/2 on TCP port 50051, every local address.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/server.h"
#include "lib/log/log.h"
#include "protos/inventory.pb.h"
#include "server/server.h"

namespace {

void end_at_once(int signo) { _exit(128 + signo); }

// The kernel drops a signal whose action is the default when it is sent to the first process of a
// PID namespace, as this server is in a container: SIGTERM from `podman stop` or the kubelet would
// then wait out the grace period for a SIGKILL. There the termination signals end the process at
// once, as their default action does everywhere else (with the status a shell gives a killed one).
void end_on_termination_signals_as_init() {
  if (getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

}  // namespace

int main() {
  end_on_termination_signals_as_init();
  rpc::Listener lis;
  if (rpc::Error err = rpc::Listener::listen_tcp(":50051", lis)) {
    logging::standard_line("failed to listen: " + err.text());
    return 1;
  }
  rpc::RpcServer grpcServer;
  trelvik::quendaris::inventory::v1alpha1::RegisterInventoryServer(grpcServer, std::make_shared<app::Server>());
  // Serving ends only when accepting fails for good; that error is not reported.
  (void)grpcServer.serve(lis);
  // The loop threads are still serving the open connections and cannot be stopped in the middle
  // of a call, so the process must not run its static destructors under them (a call that fails
  // to decode would read a destroyed registry). The open connections and calls in progress are
  // simply cut off, as when the system ends the process: every log line has already gone out in
  // one write of its own, so only stdio has anything to flush.
  std::fflush(nullptr);
  _exit(0);
}
