#pragma once
// The process-wide wiring of memory, in one place: what the process sets up once before it
// serves (the allocator's knobs, the request memory budget sized from the limits it runs under,
// the payload pool and the long strings it lends, what a parking thread gives back, the
// monitor's sweeps (the pool sweep, the burst trim) and heap trim, the loops' wake-up when memory
// runs short), and each event loop's part of the budget.
#include <memory>

#include "server/io/loop.h"

namespace rpc::io {

// Makes `count` event loops with everything they need for memory: the first call also sets up
// what the process has once (later calls, a second server's, share it). Call before serving.
std::unique_ptr<LoopGroup> install_process_memory(int count);

}  // namespace rpc::io
