#pragma once
// What the reader, the keepalive timer and the calls hand to the writer, in order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "lib/http2/frame.h"

namespace rpc {

class Stream;

// The entries of a SETTINGS item. They live on the heap: SETTINGS items are rare (set-up, the
// estimator's window changes), and an inline vector would widen every queue slot by 16 bytes.
class SettingList {
 public:
  void push_back(h2::Setting s) {
    if (!entries_) entries_ = std::make_unique<std::vector<h2::Setting>>();
    entries_->push_back(s);
  }
  std::span<const h2::Setting> view() const {
    return entries_ ? std::span<const h2::Setting>(*entries_) : std::span<const h2::Setting>();
  }
  operator std::span<const h2::Setting>() const { return view(); }  // NOLINT: reads like the vector it replaces
  const h2::Setting* begin() const { return view().data(); }
  const h2::Setting* end() const { return view().data() + view().size(); }
  size_t size() const { return entries_ ? entries_->size() : 0; }

 private:
  std::unique_ptr<std::vector<h2::Setting>> entries_;
};

struct QueueItem {
  enum class Kind : uint8_t {
    kRegister,              // a newly admitted stream becomes known to the writer
    kHeaders,               // the stream's response header block
    kData,                  // the stream's reply message
    kTrailers,              // the stream's trailer block, with its clean-up
    kCleanup,               // forget the stream, optionally with RST_STREAM `value`
    kWindowUpdate,          // WINDOW_UPDATE to send on `stream_id` with increment `value`
    kSettings,              // SETTINGS to send
    kSettingsReceived,      // the client's SETTINGS (minus MAX_HEADER_LIST_SIZE): apply, then ACK
    kWindowUpdateReceived,  // the client's WINDOW_UPDATE on `stream_id`, increment `value`
    kPing,                  // PING to send; `flag` = ACK; `estimator` marks the estimator's ping
    kGoaway,                // GOAWAY with code `value` and the debug text; `flag` = closes the connection
  };

  QueueItem() : kind(Kind::kRegister) {}
  explicit QueueItem(Kind k) : kind(k) {
    if (k == Kind::kGoaway) debug = "";
  }

  Kind kind;
  // Counts toward the reader's throttle (RST_STREAM clean-ups, trailers followed by RST_STREAM,
  // SETTINGS received, PINGs): the items a client can cause faster than they are written.
  bool response = false;
  bool flag = false;
  bool estimator = false;
  uint32_t stream_id = 0;
  uint32_t value = 0;
  Stream* stream = nullptr;  // holds a reference while queued
  union {
    std::array<uint8_t, 8> ping{};  // kPing
    const char* debug;              // kGoaway
  };
  SettingList settings;  // kSettings, kSettingsReceived
};
// Every queue slot is one of these, in every connection's ring (two of them inline): keep it small.
static_assert(sizeof(QueueItem) <= 40, "QueueItem grew: every connection's queue slots grow with it");

// A FIFO over a ring of slots whose first kInline slots live inside the object, so that the few
// items of a connection's set-up (the client's SETTINGS, its WINDOW_UPDATE) take no heap at all.
// Past that the ring moves to the heap and doubles as needed; it never shrinks, so after warm-up
// queueing allocates nothing. Not movable: `slots_` may point into the object.
template <class T, size_t kInline = 2>
class RingQueue {
  static_assert(kInline > 0 && (kInline & (kInline - 1)) == 0, "the inline ring is a power of two");

 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Slots the ring has now (kInline until it first outgrows them).
  size_t capacity() const { return mask_ + 1; }
  // Whether the ring has left the inline slots for the heap.
  bool on_heap() const { return heap_ != nullptr; }

  void push_back(T&& v) {
    if (size_ == capacity()) grow();
    slots_[(head_ + size_) & mask_] = std::move(v);
    ++size_;
  }
  // Removes and returns the oldest item.
  T pop_front() {
    T v = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) & mask_;
    --size_;
    return v;
  }
  template <class F>
  void for_each(F f) {
    for (uint32_t i = 0; i < size_; ++i) f(slots_[(head_ + i) & mask_]);
  }
  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  void grow() {
    const size_t n = capacity() * 2;
    auto bigger = std::make_unique<T[]>(n);
    for (uint32_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & mask_]);
    heap_ = std::move(bigger);
    // The inline slots keep whatever the moves left in them: moved-from items own nothing.
    slots_ = heap_.get();
    mask_ = static_cast<uint32_t>(n - 1);
    head_ = 0;
  }

  T inline_[kInline];
  std::unique_ptr<T[]> heap_;
  T* slots_ = inline_;
  uint32_t mask_ = kInline - 1;  // capacity() - 1, a power of two minus one
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

}  // namespace rpc
