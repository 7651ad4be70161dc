#include "server/io/process_memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/proto/long_strings.h"
#include "lib/proto/message.h"
#include "server/call/call.h"
#include "server/io/process_limits.h"
#include "server/io/socket_connection.h"
#include "server/memory/budget.h"
#include "server/memory/payload_pool.h"

namespace rpc::io {
namespace {

// The arenas glibc's malloc may make: one per loop, and a few for the other threads. Each thread
// that allocates would otherwise get an arena of its own (up to eight per core), and every arena
// keeps memory freed in it: after bursts of large requests the threads that had taken over stalled
// loops held hundreds of MiB that way. Threads beyond these share arenas (briefly locked).
constexpr int kOtherArenas = 4;
// Threads that reserve an arena besides the loops: the accept thread and the monitor.
constexpr int kOtherAllocatingThreads = 2;

// The allocation size from which the allocator maps memory of its own; the payload pool keeps
// request buffers from this size on.
constexpr int kLargeBlock = static_cast<int>(PayloadPool::kMinCapacity);

// Before the first loop's thread exists, so that the cap holds for all of them.
void set_arena_cap(int loops) { mallopt(M_ARENA_MAX, loops + kOtherArenas); }

// What the requests held at their highest since the last trim this asked for. Once they hold half
// of it or less, and kBurstDrop less, a burst has ended (rapid resets on hundreds of connections,
// say, which churn through small blocks that nothing else gives back) and the allocator's free
// pages go back to the system: otherwise the burst's peak stays resident. And once they hold next
// to nothing after having held kBurstDrop or more at any time since they last did, whatever
// trims came between: a burst that levels off after a trim ends with less than kBurstDrop to
// drop, and would otherwise leave what it churned through resident. A sweep of the monitor's: it
// runs on the monitor's thread alone, at every tick while it is awake.
constexpr size_t kBurstDrop = size_t{8} << 20;
constexpr size_t kAtRest = kBurstDrop / 4;
bool trim_after_burst() {
  static size_t peak = 0;        // since the last trim asked for here
  static size_t since_rest = 0;  // the highest since the requests last held next to nothing
  const size_t used = MemoryBudget::process().used();
  if (used > peak) peak = used;
  if (used > since_rest) since_rest = used;
  const bool halved = peak - used >= kBurstDrop && used <= peak / 2;
  const bool at_rest = used <= kAtRest && since_rest >= kBurstDrop;
  if (halved || at_rest) {
    Loop::request_heap_trim();
    peak = used;
  }
  if (used <= kAtRest) since_rest = used;
  return false;  // keeps the monitor awake for nothing
}

// Once the loops run (their stacks are mapped): the budget, the pool and the hooks.
void install_once(int loops) {
  // A thread that parks gives back what it keeps for its next turn on a loop: the calls and
  // messages it freed, the strings it decoded, the connections' shared buffers (it would pin
  // them in its allocator arena while it waits).
  Loop::on_park(&UnaryCall::release_thread_cache);
  Loop::on_park(&proto::Message::release_thread_cache);
  Loop::on_park(&SocketConnection::release_thread_buffers);
  // The request memory budget, from what the process may use with its loops running.
  // Nothing may have charged, or even asked for, the budget before: it would have been made with
  // its default and every bound derived from the limit would be wrong for the life of the process.
  const auto limit = static_cast<size_t>(memory_limit(read_memory_facts(loops + kOtherAllocatingThreads)).budget);
  if (MemoryBudget::install_process(limit).hard_limit() != limit) {
    std::fputs("inventory: the memory budget was made before its limit was known\n", stderr);
    std::abort();
  }
  // When memory becomes short, or a charge is refused, every loop looks at what its connections
  // hold; large charges given back hint at a heap trim, done on the monitor's thread once the
  // large requests have stopped coming.
  MemoryBudget::set_short_hook(&Loop::poke_memory);
  MemoryBudget::set_trim_hint(&Loop::request_heap_trim);
  // Blocks of 128 KiB and more (large requests' buffers and decodings) come straight from mmap
  // and go back to the system when freed: what a burst of large requests took returns when the
  // burst ends, and memory the budget no longer counts never stays resident in a heap. Left
  // alone, the allocator raises this threshold after the first large free (and its trim
  // threshold with it) and keeps the later blocks in its heaps, where a trim does not reach all
  // of them. What mapping costs (each block faulted in anew) the payload pool wins back for the
  // request buffers and for the long strings decoded from them: they are kept mapped and warm
  // for the next large requests, and unmapped after a second unused by the pool sweep on the
  // loops' monitor thread.
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  static_assert(proto::kLongString == PayloadPool::kMinCapacity);
  // Made here, not at its first use, which may be a message's destructor (no room to fail).
  PayloadPool::process();
  proto::set_string_source({[](size_t n) { return PayloadPool::process().take_string(n); },
                            [](std::string&& s) { PayloadPool::process().give(std::move(s)); }});
  PayloadPool::set_wake(&Loop::wake_monitor_sweeps);
  Loop::on_monitor_sweep([] { return PayloadPool::process().release_idle(SteadyClock::instance().now()); });
  // Installed after the budget: a sweep that ran before would make the budget with its default.
  Loop::on_monitor_sweep(&trim_after_burst);
}

}  // namespace

std::unique_ptr<LoopGroup> install_process_memory(int count) {
  static std::once_flag arenas;
  std::call_once(arenas, [count] { set_arena_cap(count); });
  auto loops = std::make_unique<LoopGroup>(count);
  static std::once_flag once;
  std::call_once(once, [count] { install_once(count); });
  MemoryBudget& memory = MemoryBudget::process();
  // On each loop's own thread, ahead of any connection handed to it.
  for (size_t i = 0; i < loops->size(); ++i) {
    Loop& loop = loops->at(i);
    loop.post([&loop, &memory] { loop.attach_memory(memory); });
  }
  return loops;
}

}  // namespace rpc::io
