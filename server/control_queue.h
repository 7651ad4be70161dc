#pragma once
// What the reader, the keepalive timer and the calls hand to the writer, in order.
#include <array>
#include <cstdint>
#include <vector>

#include "lib/http2/frame.h"

namespace rpc {

class Stream;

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
  explicit QueueItem(Kind k) : kind(k) {}

  Kind kind;
  // Counts toward the reader's throttle (RST_STREAM clean-ups, trailers followed by RST_STREAM,
  // SETTINGS received, PINGs): the items a client can cause faster than they are written.
  bool response = false;
  bool flag = false;
  bool estimator = false;
  Stream* stream = nullptr;  // holds a reference while queued
  uint32_t stream_id = 0;
  uint32_t value = 0;
  std::array<uint8_t, 8> ping{};
  const char* debug = "";
  std::vector<h2::Setting> settings;
};

// A FIFO over one growing ring of slots: after warm-up, queueing allocates nothing.
template <class T>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push_back(T&& v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(v);
    ++size_;
  }
  // Removes and returns the oldest item.
  T pop_front() {
    T v = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return v;
  }
  template <class F>
  void for_each(F f) {
    for (size_t i = 0; i < size_; ++i) f(slots_[(head_ + i) & (slots_.size() - 1)]);
  }
  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two in size
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace rpc
