// The writer's batching under load: serves Inventory in-process on an ephemeral port, drives it
// with h2load, and prints frames and bytes per socket write and the writer's CPU time per call.
//   writer_stats [calls] [connections] [streams]      (default 200000 32 32)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/server.h"
#include "protos/inventory.pb.h"
#include "server/io/write_stats.h"
#include "server/server.h"

namespace {

// Returns the status of the shell pipeline, which is that of grep, its last command: 0 once a
// finished or requests line was printed. With -c 32 and -m 32, up to 32 * 32 = 1024 calls are in
// flight at once, while -n is the total over all connections.
int run_h2load(int port, long calls, int conns, int streams, const std::string& body) {
  std::string cmd = "h2load -n " + std::to_string(calls) + " -c " + std::to_string(conns) + " -m " +
                    std::to_string(streams) + " -H 'content-type: application/grpc' -H 'te: trailers' -d " + body +
                    " http://127.0.0.1:" + std::to_string(port) +
                    "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity | grep -E '^(finished|requests)'";
  return std::system(cmd.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  int conns = argc > 2 ? std::atoi(argv[2]) : 32;
  int streams = argc > 3 ? std::atoi(argv[3]) : 32;

  std::string body = "/tmp/writer_stats_request.bin";
  if (FILE* f = std::fopen(body.c_str(), "wb")) {
    // One gRPC message with an empty payload: a compression flag of 0, then a four-byte length of
    // 0. The explicit count of 5 is needed because the literal consists of NUL bytes.
    std::fwrite("\0\0\0\0\0", 1, 5, f);
    std::fclose(f);
  }

  rpc::Listener lis;
  // Port 0 lets the kernel pick a free port, so the real one has to be read back from the listener
  // before h2load can be pointed at it.
  if (rpc::Error e = rpc::Listener::listen_tcp("127.0.0.1:0", lis)) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  int port = lis.port();
  auto server = std::make_unique<rpc::RpcServer>();
  trelvik::quendaris::inventory::v1alpha1::RegisterInventoryServer(*server, std::make_shared<app::Server>());
  // Serving needs a thread of its own, since main blocks in std::system while h2load runs.
  std::thread([&] { (void)server->serve(lis); }).detach();

  // A warm-up, then the measured run.
  run_h2load(port, calls / 10, conns, streams, body);
  // Zeroed after the warm-up, which at the default makes 20000 calls, so that the totals below
  // cover the measured run alone.
  rpc::io::WriteStats& s = rpc::io::write_stats();
  s.socket_writes = 0;
  s.bytes = 0;
  s.frames = 0;
  s.writer_ns = 0;
  s.enabled = true;
  if (run_h2load(port, calls, conns, streams, body) != 0) return 1;
  s.enabled = false;

  // As a double, it makes the ratios below floating-point: 200000 calls over 16000 writes print as
  // 12.5.
  double writes = static_cast<double>(s.socket_writes.load());
  std::printf("h2load -n %ld -c %d -m %d against the server in-process\n", calls, conns, streams);
  std::printf("socket writes        %12.0f\n", writes);
  std::printf("frames per write     %12.1f\n", s.frames.load() / writes);
  std::printf("bytes per write      %12.1f\n", s.bytes.load() / writes);
  std::printf("calls per write      %12.1f\n", calls / writes);
  std::printf("writer CPU per call  %12.0f ns\n", static_cast<double>(s.writer_ns.load()) / static_cast<double>(calls));
  return 0;
}
