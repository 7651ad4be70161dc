#pragma once
// What a handler sees of its call: deadline, cancellation, incoming metadata, the peer.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/clock.h"
#include "server/status.h"

namespace rpc {

// Incoming metadata: field name to its values, in arrival order. Binary ("-bin") values are
// held decoded. Names repeat in `entries` when a field came more than once.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  void reserve(size_t n) { entries_.reserve(n); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // Every value of `name`, in arrival order.
  std::vector<std::string_view> get(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : entries_)
      if (n == name) out.push_back(v);
    return out;
  }

 private:
  std::vector<Entry> entries_;
};

class CallContext {
 public:
  CallContext(const Clock& clock, std::optional<TimePoint> deadline, Metadata metadata, std::string peer)
      : clock_(&clock), deadline_(deadline), metadata_(std::move(metadata)), peer_(std::move(peer)) {}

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
  void cancel() {
    uint8_t expected = static_cast<uint8_t>(Cause::kNone);
    uint8_t cause = static_cast<uint8_t>(deadline_passed() ? Cause::kDeadline : Cause::kCanceled);
    state_.compare_exchange_strong(expected, cause, std::memory_order_acq_rel);
  }

 private:
  enum class Cause : uint8_t { kNone, kCanceled, kDeadline };
  bool deadline_passed() const { return deadline_ && clock_->now() >= *deadline_; }
  Cause cause() const {
    auto s = static_cast<Cause>(state_.load(std::memory_order_acquire));
    if (s != Cause::kNone) return s;
    return deadline_passed() ? Cause::kDeadline : Cause::kNone;
  }

  const Clock* clock_;
  std::optional<TimePoint> deadline_;
  Metadata metadata_;
  std::string peer_;
  std::atomic<uint8_t> state_{static_cast<uint8_t>(Cause::kNone)};
};

}  // namespace rpc
