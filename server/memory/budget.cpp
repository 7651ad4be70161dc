#include "server/memory/budget.h"

#include <algorithm>
#include <atomic>

namespace rpc {

size_t MemoryBudget::share_for(size_t limit) { return std::min(limit, std::max(kShareFloor, limit / kShareDivisor)); }

namespace {

// Small enough that the loops' spare blocks (two each, for up to 64 loops) stay within 1/16 of
// the limit; at most kMaxBlock; below a page, exact.
size_t block_for(size_t limit) {
  size_t block = std::min(MemoryBudget::kMaxBlock, limit / 2048);
  block &= ~size_t{4095};
  return block;
}

}  // namespace

MemoryBudget::MemoryBudget(size_t size, size_t share)
    : limit_(size - size / kReserveDivisor),
      hard_limit_(size),
      short_at_(limit_ - limit_ / 4),
      share_(share),
      block_(block_for(size)) {}

size_t MemoryBudget::fair_share() const {
  size_t holders = 0;
  {
    std::lock_guard<std::mutex> lock(shards_mu_);
    for (const MemoryShard* s : shards_) holders += s->large_holders();
  }
  return limit_ / std::max<size_t>(holders, 1);
}

void MemoryBudget::attach(MemoryShard* shard) {
  std::lock_guard<std::mutex> lock(shards_mu_);
  shards_.push_back(shard);
}

void MemoryBudget::detach(MemoryShard* shard) {
  std::lock_guard<std::mutex> lock(shards_mu_);
  shards_.erase(std::remove(shards_.begin(), shards_.end(), shard), shards_.end());
}

MemoryShard::MemoryShard(MemoryBudget& budget, size_t block) : budget_(budget), block_(block) { budget_.attach(this); }

MemoryShard::~MemoryShard() {
  budget_.give_back(spare_);
  budget_.detach(this);
}

bool MemoryShard::charge_slow(size_t n, size_t cap) {
  // Whole blocks when they fit, else exactly what is missing: near the limit a block's
  // rounding must not refuse what fits.
  const size_t missing = n - spare_;
  size_t got = block_ == 0 ? missing : (missing + block_ - 1) / block_ * block_;
  if (!budget_.reserve(got, cap)) {
    if (got == missing || !budget_.reserve(missing, cap)) return false;
    got = missing;
  }
  spare_ = spare_ + got - n;
  return true;
}

void MemoryShard::force_charge(size_t n) {
  if (n <= spare_) {
    spare_ -= n;
    return;
  }
  budget_.force_reserve(n - spare_);
  spare_ = 0;
}

void MemoryShard::give_back_spare() {
  // Keep one block for the next charges; the rest goes back to the budget.
  budget_.give_back(spare_ - block_);
  spare_ = block_;
}

bool ConnectionBudget::charge_from_reserve(size_t n, ChargeKind kind) {
  MemoryBudget& b = shard_.budget();
  MemoryBudget::note_refusal();  // the loops look at what their connections hold
  if (kind != ChargeKind::kRequest || held_ + n > b.fair_share()) return false;
  return shard_.charge(n, b.hard_limit());
}



namespace {

std::atomic<MemoryBudget*> g_process{nullptr};

}  // namespace

MemoryBudget& MemoryBudget::install_process(size_t limit) {
  // Never destroyed: loop threads may still give memory back while the process exits.
  MemoryBudget* expected = nullptr;
  auto* made = new MemoryBudget(limit);
  if (!g_process.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return *expected;
  }
  return *made;
}

bool MemoryBudget::reserve_decode(size_t n, size_t cap, std::chrono::nanoseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  std::unique_lock<std::mutex> lock(decode_mu_);
  for (;;) {
    if (reserve(n, cap)) {
      decodes_held_ += n;
      return true;
    }
    if (decodes_held_ == 0) return false;
    const uint64_t seen = decodes_ended_;
    if (!decode_cv_.wait_until(lock, until, [&] { return decodes_ended_ != seen; })) return false;
  }
}

void MemoryBudget::give_back_decode(size_t n) {
  give_back(n);
  {
    std::lock_guard<std::mutex> lock(decode_mu_);
    decodes_held_ -= n;
    ++decodes_ended_;
  }
  decode_cv_.notify_all();
}

MemoryBudget& MemoryBudget::process() {
  if (MemoryBudget* b = g_process.load(std::memory_order_acquire)) return *b;
  return install_process(kUninstalledLimit);
}

}  // namespace rpc
