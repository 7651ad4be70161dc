#pragma once
// Large request buffers kept for the next large requests. A buffer of a megabyte that is mapped,
// faulted in page by page and unmapped for every request costs more than the request's own
// work; kept warm, the next request of about its size fills it in place. Two kinds share the
// bounds: the buffers a request's message is read into, and the strings its long decoded fields
// are copied into. What the pool keeps is
// bounded in bytes and in count, is not charged to any request (a buffer taken from it is
// charged at its whole capacity to the request that takes it), and goes back to the system once
// it has not been used for a second: a burst of large requests leaves nothing behind.
//
// One pool for the process, behind one lock: it is touched only by requests of at least
// kMinCapacity bytes, a few thousand times a second at most, and never while the lock is held
// is memory freed or allocated.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/time.h"

namespace rpc {

class PayloadPool {
 public:
  struct Limits {
    size_t min_capacity;  // smaller buffers are freed: the allocator's own bins keep them warm
    size_t max_bytes;     // capacity kept in all
    size_t max_count;     // buffers kept
    Duration idle;        // a buffer unused for this long is freed
    size_t max_capacity = SIZE_MAX;  // larger ones are freed: no request could use them
  };
  static constexpr size_t kMinCapacity = size_t{128} << 10;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  static constexpr size_t kMaxCount = 64;
  static constexpr Duration kIdle = std::chrono::seconds(1);
  // The largest request message (4 MiB) and the eighth to spare that take() allows: a longer
  // buffer or string (a large reply's, say) is never asked for again.
  static constexpr size_t kMaxCapacity = (size_t{4} << 20) + (size_t{4} << 20) / 8;

  // `clock` tells the time of the buffers given without one (and outlives the pool).
  PayloadPool(const Limits& limits, const Clock& clock);
  PayloadPool(const PayloadPool&) = delete;
  PayloadPool& operator=(const PayloadPool&) = delete;

  // The process's pool: kMaxBytes, or a sixteenth of the request memory budget when that is less
  // (what it keeps is not charged, so it stays a small part of the slack the budget leaves).
  static PayloadPool& process();

  // An empty buffer whose capacity holds `n` bytes with at most n/8 to spare (the smallest such
  // one, the most recently kept among equals), or one without capacity when none is kept.
  std::vector<uint8_t> take(size_t n) {
    if (n < limits_.min_capacity || count_.load(std::memory_order_relaxed) == 0) return {};
    return take_kept<std::vector<uint8_t>>(n);
  }
  // The same for a string: one whose capacity holds `n` characters, or an empty one.
  std::string take_string(size_t n) {
    if (n < limits_.min_capacity || count_.load(std::memory_order_relaxed) == 0) return {};
    return take_kept<std::string>(n);
  }
  // Keeps `buf`'s storage for a later take() when it is large enough and the bounds allow, else
  // frees it; either way `buf` is left without capacity.
  void give(std::vector<uint8_t>&& buf, TimePoint now) { give_buffer(buf, now); }
  void give(std::string&& buf, TimePoint now) { give_buffer(buf, now); }
  // give() at the pool's clock's time.
  void give(std::vector<uint8_t>&& buf);
  void give(std::string&& buf);

  // Frees the buffers unused since now - idle; returns whether any buffer is still kept.
  bool release_idle(TimePoint now);
  // Frees every buffer kept.
  void release_all();

  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t count() const { return count_.load(std::memory_order_relaxed); }
  const Limits& limits() const { return limits_; }

  // Called (outside the lock) when the pool goes from keeping nothing to keeping a buffer, so
  // that whoever calls release_idle() is awake to do it. Set before serving starts.
  using Wake = void (*)();
  static void set_wake(Wake wake) { wake_ = wake; }

 private:
  struct Entry {
    std::vector<uint8_t> buf;  // a buffer, or
    std::string str;           // a string: the other one is empty
    bool is_string = false;
    size_t capacity = 0;
    TimePoint since{};  // when it was given
  };
  template <class Buf>
  static Buf& storage(Entry& e);
  template <class Buf>
  void give_buffer(Buf& buf, TimePoint now) {
    if (buf.capacity() < limits_.min_capacity || buf.capacity() > limits_.max_capacity) {
      Buf().swap(buf);
      return;
    }
    keep(buf, now);
  }
  template <class Buf>
  Buf take_kept(size_t n);
  template <class Buf>
  void keep(Buf& buf, TimePoint now);

  static inline Wake wake_ = nullptr;

  const Limits limits_;
  const Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // in the order given; its storage is reserved at construction
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> count_{0};
};

}  // namespace rpc
