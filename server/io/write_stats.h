#pragma once
// Counters of the socket writes, for the writer benchmark. Off unless a benchmark turns them on,
// so serving pays one relaxed load per batch for them.
#include <atomic>
#include <cstdint>

namespace rpc::io {

struct WriteStats {
  std::atomic<bool> enabled{false};
  std::atomic<uint64_t> socket_writes{0};  // send(2) calls that wrote bytes
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> writer_ns{0};  // thread CPU time spent producing frames (Transport::write)
};

WriteStats& write_stats();

}  // namespace rpc::io
