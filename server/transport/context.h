#pragma once
// What a handler sees of its call: deadline, cancellation, incoming metadata, the peer.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "server/wire/metadata.h"
#include "server/wire/status.h"

namespace rpc {

// Cancels every call context made with it in one store, however many there are: a connection
// that ends with a million calls open must not have to visit each of them first. It must outlive
// the contexts made with it.
class CancelGroup {
 public:
  void cancel(TimePoint at) {
    int64_t expected = kNotCancelled;
    at_.compare_exchange_strong(expected, at.time_since_epoch().count(), std::memory_order_acq_rel);
  }
  bool cancelled() const { return at_.load(std::memory_order_acquire) != kNotCancelled; }

 private:
  friend class CallContext;
  static constexpr int64_t kNotCancelled = INT64_MIN;
  std::atomic<int64_t> at_{kNotCancelled};  // when it was cancelled, on the contexts' clock
};

class CallContext {
 public:
  // Takes the metadata over and copies the peer: a context is made per call, from its record.
  CallContext(const Clock& clock, std::optional<TimePoint> deadline, Metadata&& metadata, const std::string& peer,
              const CancelGroup* group = nullptr)
      : clock_(&clock), deadline_(deadline), metadata_(std::move(metadata)), peer_(peer), group_(group) {}

  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  std::optional<TimePoint> deadline() const { return deadline_; }
  // True once the call was cancelled or its deadline has passed.
  bool done() const { return cause() != Cause::kNone; }
  // Success while not done; else the plain error "context canceled" or "context deadline exceeded".
  Error err() const {
    switch (cause()) {
      case Cause::kNone:
        return Error();
      case Cause::kCanceled:
        return Error::plain("context canceled");
      case Cause::kDeadline:
        return Error::plain("context deadline exceeded");
    }
    return Error();
  }
  // The status a read waiting on this context ends with: CANCELLED or DEADLINE_EXCEEDED.
  Status done_status() const {
    return cause() == Cause::kDeadline ? Status(Code::DeadlineExceeded, "context deadline exceeded")
                                       : Status(Code::Canceled, "context canceled");
  }
  const Metadata& metadata() const { return metadata_; }
  const std::string& peer() const { return peer_; }

  // Marks the context done. A deadline that has already passed stays the cause.
  // Once its group is cancelled, the context keeps the cause it had at that moment.
  void cancel() {
    uint8_t expected = static_cast<uint8_t>(Cause::kNone);
    Cause c = group_cause();
    if (c == Cause::kNone) c = deadline_passed() ? Cause::kDeadline : Cause::kCanceled;
    state_.compare_exchange_strong(expected, static_cast<uint8_t>(c), std::memory_order_acq_rel);
  }

 private:
  enum class Cause : uint8_t { kNone, kCanceled, kDeadline };
  bool deadline_passed() const { return deadline_ && clock_->now() >= *deadline_; }
  Cause cause() const {
    auto s = static_cast<Cause>(state_.load(std::memory_order_acquire));
    if (s != Cause::kNone) return s;
    if (Cause g = group_cause(); g != Cause::kNone) return g;
    return deadline_passed() ? Cause::kDeadline : Cause::kNone;
  }
  // kNone while the group (if any) is not cancelled; else the cause as of its cancellation.
  Cause group_cause() const {
    if (group_ == nullptr) return Cause::kNone;
    int64_t at = group_->at_.load(std::memory_order_acquire);
    if (at == CancelGroup::kNotCancelled) return Cause::kNone;
    return deadline_ && TimePoint(Duration(at)) >= *deadline_ ? Cause::kDeadline : Cause::kCanceled;
  }

  const Clock* clock_;
  std::optional<TimePoint> deadline_;
  Metadata metadata_;
  std::string peer_;
  const CancelGroup* group_;
  std::atomic<uint8_t> state_{static_cast<uint8_t>(Cause::kNone)};
};

}  // namespace rpc
