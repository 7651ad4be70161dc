#include "server/memory/payload_pool.h"

#include <algorithm>
#include <type_traits>

#include "lib/base/sanitizers.h"
#include "server/memory/budget.h"

namespace rpc {
namespace {

// Off under AddressSanitizer, so that it sees every use of a freed request buffer.
constexpr size_t kProcessCount = base::kAddressSanitizer ? 0 : PayloadPool::kMaxCount;

template <class Buf>
constexpr bool kIsString = std::is_same_v<Buf, std::string>;

}  // namespace

template <>
std::vector<uint8_t>& PayloadPool::storage<std::vector<uint8_t>>(Entry& e) {
  return e.buf;
}
template <>
std::string& PayloadPool::storage<std::string>(Entry& e) {
  return e.str;
}

PayloadPool::PayloadPool(const Limits& limits, const Clock& clock) : limits_(limits), clock_(clock) { entries_.reserve(limits_.max_count); }

PayloadPool& PayloadPool::process() {
  // Never destroyed: loop threads may still give buffers back while the process exits. Under a
  // small budget the pool stays a small part of it.
  static PayloadPool* pool = new PayloadPool(
      {kMinCapacity, std::min(kMaxBytes, MemoryBudget::process().limit() / 16), kProcessCount, kIdle, kMaxCapacity},
      SteadyClock::instance());
  return *pool;
}

void PayloadPool::give(std::vector<uint8_t>&& buf) { give(std::move(buf), clock_.now()); }
void PayloadPool::give(std::string&& buf) { give(std::move(buf), clock_.now()); }

template <class Buf>
Buf PayloadPool::take_kept(size_t n) {
  const size_t most = n + n / 8;
  std::lock_guard<std::mutex> lock(mu_);
  auto best = entries_.end();
  // From the newest down, so that among equal sizes the warmest is taken.
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    const size_t c = it->capacity;
    if (it->is_string == kIsString<Buf> && c >= n && c <= most && (best == entries_.end() || c < best->capacity)) {
      best = it;
    }
  }
  if (best == entries_.end()) return {};
  Buf buf = std::move(storage<Buf>(*best));
  entries_.erase(best);
  bytes_.fetch_sub(buf.capacity(), std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
  return buf;
}

template <class Buf>
void PayloadPool::keep(Buf& buf, TimePoint now) {
  const size_t c = buf.capacity();
  bool kept = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() < limits_.max_count && bytes_.load(std::memory_order_relaxed) + c <= limits_.max_bytes) {
      buf.clear();
      first = entries_.empty();
      entries_.emplace_back();  // within the reserved storage: no allocation
      Entry& e = entries_.back();
      storage<Buf>(e) = std::move(buf);
      e.is_string = kIsString<Buf>;
      e.capacity = c;
      e.since = now;
      bytes_.fetch_add(c, std::memory_order_relaxed);
      count_.fetch_add(1, std::memory_order_relaxed);
      kept = true;
    }
  }
  if (!kept) {
    Buf().swap(buf);  // the pool is full: freed, outside the lock
    return;
  }
  buf = Buf();
  if (first && wake_ != nullptr) wake_();
}

bool PayloadPool::release_idle(TimePoint now) {
  if (count_.load(std::memory_order_relaxed) == 0) return false;  // the monitor's every tick: no lock
  for (;;) {
    Entry victim;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Entries are in the order given, so the idle ones lead.
      if (entries_.empty()) return false;
      if (now - entries_.front().since < limits_.idle) return true;
      victim = std::move(entries_.front());
      entries_.erase(entries_.begin());
      bytes_.fetch_sub(victim.capacity, std::memory_order_relaxed);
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

template std::vector<uint8_t> PayloadPool::take_kept<std::vector<uint8_t>>(size_t);
template std::string PayloadPool::take_kept<std::string>(size_t);
template void PayloadPool::keep<std::vector<uint8_t>>(std::vector<uint8_t>&, TimePoint);
template void PayloadPool::keep<std::string>(std::string&, TimePoint);

}  // namespace rpc
