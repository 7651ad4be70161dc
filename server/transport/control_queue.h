#pragma once
// What the reader, the keepalive timer and the calls hand to the writer, in order.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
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

// The items, one type each. Every type is trivially copyable, so the queue moves items as plain
// bytes; the one thing an item may own, a SETTINGS item's entries, sits beside them in QueueItem.
// A stream an item names holds a reference to it while the item is queued.
namespace queue {

// A newly admitted stream becomes known to the writer.
struct Register {
  Stream* stream;
};
// The stream's response header block (Stream::header_fields).
struct Headers {
  Stream* stream;
};
// The stream's reply message (Stream::msg).
struct Message {
  Stream* stream;
};
// The stream's trailer block (Stream::trailer_fields), after its message; the writer then forgets
// the stream. `reset_after`: RST_STREAM NO_ERROR follows (the client has not ended its side).
struct Trailers {
  Stream* stream;
  bool reset_after = false;
};
// The writer forgets the stream; nothing is sent (the client reset it).
struct Forget {
  Stream* stream;
};
// RST_STREAM `code` on `stream_id`, after the writer forgets `stream` (null: a stream the table
// no longer or never held).
struct Reset {
  Stream* stream = nullptr;
  uint32_t stream_id = 0;
  h2::ErrorCode code = h2::ErrorCode::kNoError;
};
// WINDOW_UPDATE to send.
struct WindowUpdate {
  uint32_t stream_id = 0;
  uint32_t increment = 0;
};
// SETTINGS to send: QueueItem::settings.
struct Settings {};
// The client's SETTINGS, QueueItem::settings (minus MAX_HEADER_LIST_SIZE, which the transport
// keeps): apply, then ACK.
struct SettingsReceived {};
// The client's WINDOW_UPDATE: the writer's send windows grow.
struct WindowUpdateReceived {
  uint32_t stream_id = 0;
  uint32_t increment = 0;
};
// PING to send: the ACK of a client's PING, the keepalive's, or the estimator's (whose writing
// starts its round trip).
struct Ping {
  enum class Purpose : uint8_t { kAck, kKeepalive, kEstimator };
  Purpose purpose = Purpose::kAck;
  std::array<uint8_t, 8> payload{};
};
// GOAWAY with `code` and the debug text (a literal); `closes`: the connection ends once it is
// written, else it drains.
struct Goaway {
  h2::ErrorCode code = h2::ErrorCode::kNoError;
  bool closes = false;
  const char* debug = "";
};

// Whether an item of type T names a stream.
template <class T>
concept ForStream = requires(const T& op) {
  { op.stream } -> std::convertible_to<Stream*>;
};

}  // namespace queue

struct QueueItem {
  using Op = std::variant<queue::Register, queue::Headers, queue::Message, queue::Trailers, queue::Forget,
                          queue::Reset, queue::WindowUpdate, queue::Settings, queue::SettingsReceived,
                          queue::WindowUpdateReceived, queue::Ping, queue::Goaway>;
  static_assert(std::is_trivially_copyable_v<Op>, "the queue moves items as plain bytes");

  QueueItem() : op(queue::Register{nullptr}) {}
  // An item is its op: put(queue::Ping{...}), put(queue::Headers{&s}).
  template <class T>
    requires std::is_constructible_v<Op, T&&>
  QueueItem(T&& o) : op(std::forward<T>(o)) {}  // NOLINT: implicit

  // The stream the item names, or null.
  Stream* stream() const {
    return std::visit(
        [](const auto& o) -> Stream* {
          if constexpr (queue::ForStream<std::decay_t<decltype(o)>>) {
            return o.stream;
          } else {
            return nullptr;
          }
        },
        op);
  }

  // Whether the item counts toward the reader's throttle: the items a client can cause faster
  // than they are written (resets, trailers followed by a reset, its SETTINGS, PINGs).
  bool throttled() const {
    if (const auto* t = std::get_if<queue::Trailers>(&op)) return t->reset_after;
    return std::holds_alternative<queue::Reset>(op) || std::holds_alternative<queue::SettingsReceived>(op) ||
           std::holds_alternative<queue::Ping>(op);
  }

  Op op;
  SettingList settings;  // the entries of a Settings or SettingsReceived item
};
// Every queue slot is one of these, in every connection's ring (two of them inline): keep it small.
static_assert(sizeof(QueueItem) <= 32, "QueueItem grew: every connection's queue slots grow with it");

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
