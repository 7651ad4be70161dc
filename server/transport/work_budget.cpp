/*
 * Pays for stream resets from a credit that grows with elapsed time as well as with bytes read,
 * and maps what ran out to its GOAWAY and log texts.
 */
#include "server/transport/work_budget.h"

namespace rpc {

bool WorkBudget::spend_reset(TimePoint now) {
  // Time earns whole resets; the rest of the interval counts towards the next one.
  constexpr int64_t kNsPerReset = 1000000000 / kResetsPerSecond;
  // One reset takes 100,000 ns to earn, so 250,000 ns earn two (256 bytes of credit) and move
  // `resets_at_` on by 200,000, leaving 50,000 for later.
  if (now - resets_at_ >= Duration(kNsPerReset)) {
    uint64_t earned = static_cast<uint64_t>((now - resets_at_).count() / kNsPerReset);
    // Testing `earned` alone first keeps the product from overflowing after a long idle time. At
    // the cap, leftover time is dropped.
    if (earned >= kResetBurst || reset_credit_ + earned * kWireBytesPerReset >= kResetCreditMax) {
      reset_credit_ = kResetCreditMax;
      resets_at_ = now;
    } else {
      reset_credit_ += earned * kWireBytesPerReset;
      resets_at_ += Duration(static_cast<int64_t>(earned) * kNsPerReset);
    }
  }
  if (reset_credit_ < kWireBytesPerReset) {
    exceeded_ = Exceeded::kResets;
    return false;
  }
  reset_credit_ -= kWireBytesPerReset;
  return true;
}

std::string_view WorkBudget::goaway_debug(Exceeded e) {
  switch (e) {
    case Exceeded::kNone:
      break;
    case Exceeded::kHeaderWork:
      return "too_much_header_decoding";
    case Exceeded::kResets:
      return "too_many_resets";
  }
  return "";
}

std::string_view WorkBudget::log_line(Exceeded e) {
  switch (e) {
    case Exceeded::kNone:
      break;
    case Exceeded::kHeaderWork:
      return "transport: Got header blocks that decode to more than the client's bytes allow, closing the connection.";
    case Exceeded::kResets:
      return "transport: Got too many stream resets from the client, closing the connection.";
  }
  return "";
}

}  // namespace rpc
