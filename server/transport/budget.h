#pragma once
// The memory budget for request-side memory: stream records, request header bytes (decoded
// lists and the open block's unfinished fields), request payloads as they arrive and the bound
// of their decoded form. One budget for the process, sized at start from the memory the process
// may use; each connection keeps its own account against it and may hold at most its share,
// so one client cannot take all of it.
//
// Charges are taken before the memory is allocated. A charge is one relaxed atomic add on the
// process counter (and one subtract when it is given back): no lock on the call path.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

class MemoryBudget {
 public:
  // Every connection may hold at least this much, and at most limit / kShares when that is
  // more: sixteen 4 MiB requests with their decoding (12 MiB each) and a thousand calls'
  // records fit, and so does the decoding of the most expanding 4 MiB request (two million
  // empty repeated strings: about 200 MiB).
  static constexpr size_t kConnectionFloor = size_t{256} << 20;
  static constexpr size_t kShares = 16;
  // Charges larger than this (payload reservations) may fill the budget only up to 7/8: the
  // last eighth stays free for new calls' records and headers, and for finishing the calls
  // already received (their decoding).
  static constexpr size_t kLargeCharge = size_t{64} << 10;

  explicit MemoryBudget(size_t limit) : MemoryBudget(limit, share_for(limit)) {}
  // With a connection share of its own (tests).
  MemoryBudget(size_t limit, size_t share) : limit_(limit), large_cap_(limit - limit / 8), share_(share) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The process's budget, derived at its first use (the server takes it before it serves).
  static MemoryBudget& process();

  // Where a limit came from, and how large the budget made of it is.
  struct Derivation {
    enum class Source : uint8_t { kCgroup, kRlimit, kPhysical } source;
    uint64_t memory;  // the limit the process runs under (bytes)
    uint64_t budget;
  };
  // Reads the process's limits: the cgroup v2 memory.max of its cgroup and its ancestors, else
  // RLIMIT_AS / RLIMIT_DATA less the address space in use (and, for RLIMIT_AS, reserved for
  // the allocator's per-thread arenas), else physical memory.
  static Derivation derive();
  // The budget for a limit from `source`: half of a cgroup or rlimit limit (the rest is the
  // allocator's slack, replies, buffers, stacks and code), a quarter of physical memory (the
  // process shares its host with others).
  static uint64_t budget_for(Derivation::Source source, uint64_t memory);
  // The address space glibc will reserve for the heaps (arenas) of the threads that allocate:
  // 64 MiB each for the event loops (one per CPU), the accept thread and the monitor.
  static uint64_t arena_reservations();
  // The address space of the arenas already reserved, as a /proc/<pid>/maps text lists them:
  // anonymous regions of 64 MiB on a 64 MiB boundary, writable from their start and
  // inaccessible past what is in use. The derivation counts arenas by reservation only, so
  // the budget does not depend on which threads happened to allocate before it was sized.
  static uint64_t arena_bytes_in(std::string_view maps);

  size_t limit() const { return limit_; }
  size_t connection_share() const { return share_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Takes n if it fits under the limit (7/8 of it for large charges, unless `finishing`).
  bool try_charge(size_t n, bool finishing = false) {
    const size_t cap = n > kLargeCharge && !finishing ? large_cap_ : limit_;
    const size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= cap) return true;
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  // Takes n whatever the limit (memory already held that must be counted).
  void force_charge(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void release(size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (n > kLargeCharge && trim_hint_ != nullptr) trim_hint_();
  }

  // Called when a large charge (a big request's payload or decoding) is given back: the socket
  // layer binds it to a heap trim once the large requests have stopped coming, so that what a
  // burst of them took goes back to the system without unmapping every buffer as it is freed.
  using TrimHint = void (*)();
  static void set_trim_hint(TrimHint hint) { trim_hint_ = hint; }

 private:
  static size_t share_for(size_t limit);
  static inline TrimHint trim_hint_ = nullptr;  // set before serving starts, read-only afterwards

  const size_t limit_;
  const size_t large_cap_;  // what large charges may fill
  const size_t share_;
  std::atomic<size_t> used_{0};
};

// One connection's account against the budget; used by the connection's loop thread only.
class ConnectionBudget {
 public:
  enum class Verdict : uint8_t { kOk, kOverShare, kOverBudget };

  explicit ConnectionBudget(MemoryBudget& budget) : budget_(budget) {}
  ~ConnectionBudget() { budget_.release(held_); }
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  Verdict charge(size_t n, bool finishing = false) {
    if (held_ + n > budget_.connection_share()) return Verdict::kOverShare;
    if (!budget_.try_charge(n, finishing)) return Verdict::kOverBudget;
    held_ += n;
    return Verdict::kOk;
  }
  // Counts memory already held; reports whether the connection is now within its share and
  // the process within its budget.
  Verdict force_charge(size_t n) {
    budget_.force_charge(n);
    held_ += n;
    if (held_ > budget_.connection_share()) return Verdict::kOverShare;
    if (budget_.used() > budget_.limit()) return Verdict::kOverBudget;
    return Verdict::kOk;
  }
  void release(size_t n) {
    held_ -= n;
    budget_.release(n);
  }

  size_t held() const { return held_; }
  MemoryBudget& budget() const { return budget_; }

 private:
  MemoryBudget& budget_;
  size_t held_ = 0;
};

}  // namespace rpc
