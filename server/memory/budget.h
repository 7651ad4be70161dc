#pragma once
// The memory budget for what clients make the server hold: stream records, request header bytes
// (decoded lists and the open block's unfinished fields), request payloads as they arrive and the
// bound of their decoded form, and the replies they leave unread. One budget for the process,
// sized at start from the memory the process may use.
//
// Three levels, each owned by one thread or shared read-mostly:
//   MemoryBudget      the process's: a limit, a reserve past it, and what the loops reserved.
//   MemoryShard       one event loop's: it reserves from the budget in blocks and hands charges
//                     out of them, so a call's charge is a local add, with no shared write.
//   ConnectionBudget  one connection's account: what it holds, within its share.
//
// Fairness. A connection may hold at most its share (limit / kShareDivisor, at least
// kShareFloor), so many connections are needed to fill the process. Once the budget is full, a
// connection that holds no more than its fair part (the limit over the connections that hold
// much) may still take from the reserve, while those holding more are refused: a few clients
// that fill the budget cannot keep the others out. Pressure() tells the loops when to take
// memory back (see Transport::reclaim): from requests that stopped making progress, and from
// connections holding more than their fair part.
//
// Exactness: a shard keeps at most two blocks beyond what it handed out, so what the budget
// counts exceeds what is charged by at most 2 * block_size() per loop, and a charge is refused at
// most that much early.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

// What a charge pays for, which decides how much of the budget it may use.
enum class ChargeKind : uint8_t {
  // Memory a client asks for by sending: a new stream's record and request headers, request
  // bytes as they arrive, an open header block. Counted against the connection's share; fills
  // the budget up to its limit, and past it (into the reserve) only for a connection that holds
  // no more than its fair part.
  kRequest,
  // Work on what was received already, and the replies to it: a request's decoding, large
  // trailers. Not held to the share, and may use the reserve: finishing a call frees memory.
  kFinishing,
};

// How short memory is, from what the budget counts.
enum class Pressure : uint8_t {
  kNone,   // below 3/4 of the limit
  kShort,  // above 3/4: requests that make no progress are given a deadline
  kOver,   // above the limit: connections holding more than their fair part give memory back
};

class MemoryShard;

class MemoryBudget {
 public:
  // Every connection may hold limit / kShareDivisor, and at least kShareFloor (when the limit is
  // that large): the largest request header block (16 MiB of fields, and up to as much again
  // while its last field is decoded) fits any share, as does a 4 MiB message with its decoding.
  static constexpr size_t kShareDivisor = 32;
  static constexpr size_t kShareFloor = size_t{64} << 20;
  // The last eighth of the budget is a reserve past the limit requests fill: for connections that
  // hold little, and for finishing what was received. Nothing is charged past the whole budget.
  static constexpr size_t kReserveDivisor = 8;
  // A connection holding more than this counts among those the fair share is divided by; fewer
  // bytes (a few small calls) do not make each one's share smaller.
  static constexpr size_t kLargeHolder = size_t{64} << 10;
  // Charges of this size and more, given back, hint at a heap trim.
  static constexpr size_t kLargeCharge = size_t{64} << 10;
  // The largest block a shard reserves at once.
  static constexpr size_t kMaxBlock = size_t{256} << 10;

  // A budget of `size` bytes in all.
  explicit MemoryBudget(size_t size) : MemoryBudget(size, share_for(size)) {}
  // With a connection share of its own (tests).
  MemoryBudget(size_t size, size_t share);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The process's budget: made by the I/O shell at start, from the limits the process runs under
  // (server/io/process_limits.h), before anything charges it; made with kUninstalledLimit at the
  // first use if nothing made it before (tests, tools). A second install returns the first.
  static MemoryBudget& install_process(size_t limit);
  static MemoryBudget& process();
  static constexpr size_t kUninstalledLimit = size_t{4} << 30;

  // What requests fill (the budget less its reserve).
  size_t limit() const { return limit_; }
  // The whole budget, the reserve included: nothing is charged past it.
  size_t hard_limit() const { return hard_limit_; }
  size_t connection_share() const { return share_; }
  // What the shards reserved (a little more than their connections hold).
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  Pressure pressure() const {
    const size_t u = used();
    return u > limit_ ? Pressure::kOver : u > short_at_ ? Pressure::kShort : Pressure::kNone;
  }
  // The limit shared by the connections that hold more than kLargeHolder (read on the slow path
  // only: it visits every shard).
  size_t fair_share() const;
  // The block a shard reserves at a time: up to kMaxBlock, and small enough that the shards'
  // spare blocks stay a small part of the limit (0: every charge is reserved exactly).
  size_t block_size() const { return block_; }

  // Takes n if what is reserved stays within `cap`.
  bool reserve(size_t n, size_t cap) {
    const size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= cap) {
      if (before <= short_at_ && before + n > short_at_) became_short();
      return true;
    }
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  // Takes n whatever the limits (memory already held that must be counted).
  void force_reserve(size_t n) {
    const size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (before <= short_at_ && before + n > short_at_) became_short();
  }
  void give_back(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // Large decodes (a big request's decoding, charged by its handler's task) take turns: one that
  // does not fit while others hold decoding charges waits for them to give theirs back (within
  // milliseconds, as their handlers return) instead of being refused for memory about to come
  // back. It is refused when no decoding charge is left to wait for, or after `patience`.
  // It blocks: for task threads only, never a loop's.
  bool reserve_decode(size_t n, size_t cap, std::chrono::nanoseconds patience);
  void give_back_decode(size_t n);

  // Open header blocks (decoded fields and an unfinished field, counted once past a few KiB) may
  // hold at most limit / kOpenBlockDivisor of the process in all, besides each connection's own
  // account: header blocks kept open on many connections cannot fill the budget.
  static constexpr size_t kOpenBlockDivisor = 4;
  bool take_open_block(size_t n) {
    const size_t before = open_blocks_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= limit_ / kOpenBlockDivisor) return true;
    open_blocks_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  // Counts n whatever the bound (fields decoded already); the caller then ends the block.
  void force_open_block(size_t n) { open_blocks_.fetch_add(n, std::memory_order_relaxed); }
  void give_open_block(size_t n) { open_blocks_.fetch_sub(n, std::memory_order_relaxed); }
  size_t open_blocks() const { return open_blocks_.load(std::memory_order_relaxed); }

  // Called when memory became short (what is reserved passed 3/4 of the limit), and when a
  // charge was refused: the socket layer binds it to waking every loop, so that each looks at
  // what its connections hold. Called on the charging thread; must not block.
  using ShortHook = void (*)();
  static void set_short_hook(ShortHook hook) { short_hook_ = hook; }
  static void note_refusal() {
    if (short_hook_ != nullptr) short_hook_();
  }

  // Called when a large charge (a big request's payload or decoding) is given back: the socket
  // layer binds it to a heap trim once the large requests have stopped coming, so that what a
  // burst of them took goes back to the system without unmapping every buffer as it is freed.
  using TrimHint = void (*)();
  static void set_trim_hint(TrimHint hint) { trim_hint_ = hint; }
  static void hint_trim() {
    if (trim_hint_ != nullptr) trim_hint_();
  }

 private:
  friend class MemoryShard;
  static size_t share_for(size_t limit);
  void became_short() const {
    if (short_hook_ != nullptr) short_hook_();
  }
  void attach(MemoryShard* shard);
  void detach(MemoryShard* shard);

  static inline TrimHint trim_hint_ = nullptr;    // set before serving starts, read-only afterwards
  static inline ShortHook short_hook_ = nullptr;  // likewise

  // Written by block reservations only, on a line of its own; the rest is read-only or slow-path.
  alignas(64) std::atomic<size_t> used_{0};
  alignas(64) std::atomic<size_t> open_blocks_{0};  // large open blocks only: the slow path
  alignas(64) const size_t limit_;
  const size_t hard_limit_;
  const size_t short_at_;
  const size_t share_;
  const size_t block_;
  mutable std::mutex shards_mu_;
  std::vector<MemoryShard*> shards_;
  std::mutex decode_mu_;  // the large decodes' turns
  std::condition_variable decode_cv_;
  size_t decodes_held_ = 0;     // what their charges hold
  uint64_t decodes_ended_ = 0;  // charges given back so far
};

// One event loop's part of the budget, used by the loop's current thread only. Charges come out
// of blocks it reserved from the budget; what its connections give back stays for their next
// charges, up to two blocks, and the rest goes back.
class MemoryShard {
 public:
  // `block`: what to reserve at a time (MemoryBudget::block_size() for a loop; 0 for exact
  // accounting, as tests use).
  MemoryShard(MemoryBudget& budget, size_t block);
  explicit MemoryShard(MemoryBudget& budget) : MemoryShard(budget, budget.block_size()) {}
  ~MemoryShard();
  MemoryShard(const MemoryShard&) = delete;
  MemoryShard& operator=(const MemoryShard&) = delete;

  // Takes n if the budget's reservations stay within `cap`.
  bool charge(size_t n, size_t cap) {
    if (n <= spare_) {
      spare_ -= n;
      return true;
    }
    return charge_slow(n, cap);
  }
  void force_charge(size_t n);
  void release(size_t n) {
    spare_ += n;
    if (spare_ > 2 * block_) give_back_spare();
    if (n >= MemoryBudget::kLargeCharge) MemoryBudget::hint_trim();
  }

  // A connection of this shard began or stopped holding more than MemoryBudget::kLargeHolder.
  void large_holder_changed(int delta) {
    large_holders_.store(large_holders_.load(std::memory_order_relaxed) + static_cast<size_t>(delta),
                         std::memory_order_relaxed);
  }
  size_t large_holders() const { return large_holders_.load(std::memory_order_relaxed); }

  MemoryBudget& budget() const { return budget_; }
  size_t spare() const { return spare_; }

 private:
  bool charge_slow(size_t n, size_t cap);
  void give_back_spare();

  MemoryBudget& budget_;
  const size_t block_;
  size_t spare_ = 0;  // reserved from the budget, not handed out
  // Written by the shard's thread, summed by whoever asks for the fair share.
  std::atomic<size_t> large_holders_{0};
};

// One connection's account; used by the connection's loop thread only.
class ConnectionBudget {
 public:
  enum class Verdict : uint8_t { kOk, kOverShare, kOverBudget };

  explicit ConnectionBudget(MemoryShard& shard) : shard_(shard) {}
  ~ConnectionBudget() { release(held_); }
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  Verdict charge(size_t n, ChargeKind kind) {
    MemoryBudget& b = shard_.budget();
    if (kind == ChargeKind::kRequest && held_ + n > b.connection_share()) return Verdict::kOverShare;
    const size_t cap = kind == ChargeKind::kFinishing ? b.hard_limit() : b.limit();
    if (!shard_.charge(n, cap) && !charge_from_reserve(n, kind)) return Verdict::kOverBudget;
    add(n);
    return Verdict::kOk;
  }
  // Counts memory already held; reports whether the connection is now within its share and
  // the process within its budget (its hard limit).
  Verdict force_charge(size_t n) {
    shard_.force_charge(n);
    add(n);
    if (held_ > shard_.budget().connection_share()) return Verdict::kOverShare;
    if (shard_.budget().used() > shard_.budget().hard_limit()) return Verdict::kOverBudget;
    return Verdict::kOk;
  }
  void release(size_t n) {
    if (n == 0) return;
    const bool was_large = held_ > MemoryBudget::kLargeHolder;
    held_ -= n;
    if (was_large && held_ <= MemoryBudget::kLargeHolder) shard_.large_holder_changed(-1);
    shard_.release(n);
  }

  size_t held() const { return held_; }
  MemoryShard& shard() const { return shard_; }
  MemoryBudget& budget() const { return shard_.budget(); }

 private:
  void add(size_t n) {
    const bool was_large = held_ > MemoryBudget::kLargeHolder;
    held_ += n;
    if (!was_large && held_ > MemoryBudget::kLargeHolder) shard_.large_holder_changed(+1);
  }
  // The budget is full: a request of a connection holding no more than its fair part may go
  // into the reserve (and the loops are told to take memory back from the others).
  bool charge_from_reserve(size_t n, ChargeKind kind);

  MemoryShard& shard_;
  size_t held_ = 0;
};

}  // namespace rpc
