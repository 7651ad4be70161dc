#include "server/transport/payload_pool.h"

#include <algorithm>

#include "lib/base/sanitizers.h"
#include "server/transport/budget.h"
#include "server/transport/clock.h"

namespace rpc {
namespace {

// Off under AddressSanitizer, so that it sees every use of a freed request buffer.
constexpr size_t kProcessCount = base::kAddressSanitizer ? 0 : PayloadPool::kMaxCount;

}  // namespace

PayloadPool::PayloadPool(const Limits& limits) : limits_(limits) { entries_.reserve(limits_.max_count); }

PayloadPool& PayloadPool::process() {
  // Never destroyed: loop threads may still give buffers back while the process exits. Under a
  // small budget the pool stays a small part of it.
  static PayloadPool* pool = new PayloadPool(
      {kMinCapacity, std::min(kMaxBytes, MemoryBudget::process().limit() / 16), kProcessCount, kIdle});
  return *pool;
}

void PayloadPool::give(std::vector<uint8_t>&& buf) { give(std::move(buf), SteadyClock::instance().now()); }

std::vector<uint8_t> PayloadPool::take_kept(size_t n) {
  const size_t most = n + n / 8;
  std::lock_guard<std::mutex> lock(mu_);
  auto best = entries_.end();
  // From the newest down, so that among equal sizes the warmest is taken.
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    size_t c = it->buf.capacity();
    if (c >= n && c <= most && (best == entries_.end() || c < best->buf.capacity())) best = it;
  }
  if (best == entries_.end()) return {};
  std::vector<uint8_t> buf = std::move(best->buf);
  entries_.erase(best);
  bytes_.fetch_sub(buf.capacity(), std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return buf;
}

void PayloadPool::keep(std::vector<uint8_t>& buf, TimePoint now) {
  const size_t c = buf.capacity();
  bool kept = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() < limits_.max_count && bytes_.load(std::memory_order_relaxed) + c <= limits_.max_bytes) {
      buf.clear();
      first = entries_.empty();
      entries_.push_back({std::move(buf), now});  // within the reserved storage: no allocation
      bytes_.fetch_add(c, std::memory_order_relaxed);
      count_.fetch_add(1, std::memory_order_relaxed);
      kept = true;
    }
  }
  if (!kept) {
    std::vector<uint8_t>().swap(buf);  // the pool is full: freed, outside the lock
    return;
  }
  buf = std::vector<uint8_t>();
  if (first && wake_ != nullptr) wake_();
}

bool PayloadPool::release_idle(TimePoint now) {
  if (count_.load(std::memory_order_relaxed) == 0) return false;  // the monitor's every tick: no lock
  for (;;) {
    std::vector<uint8_t> victim;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Entries are in the order given, so the idle ones lead.
      if (entries_.empty()) return false;
      if (now - entries_.front().since < limits_.idle) return true;
      victim = std::move(entries_.front().buf);
      entries_.erase(entries_.begin());
      bytes_.fetch_sub(victim.capacity(), std::memory_order_relaxed);
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    // victim is freed here, outside the lock.
  }
}

void PayloadPool::release_all() {
  std::vector<Entry> all;
  all.reserve(limits_.max_count);  // becomes the pool's storage; the old one is freed below
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(entries_);
    bytes_.store(0, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
  }
}

}  // namespace rpc
