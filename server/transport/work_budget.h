#pragma once
// How much work one connection may make the server do, measured against what the connection
// itself sends. HPACK lets a few bytes name a 4 KiB table entry, so a header block can cost
// thousands of times its size to decode; and a stream opened and reset at once costs the server a
// stream record and a call for ~30 bytes of frames. Both are paid from this account.
//
// Header decoding earns credit with every wire byte read (a generous ratio, capped at a burst),
// and spends it on the decoded header list and a fixed charge per header block. Resets of active
// streams are paid from a second allowance, which earns one reset per kWireBytesPerReset bytes
// read and kResetsPerSecond with time: a client that cancels its calls is served as ever, a
// client that opens and resets streams as fast as it can write small frames is not.
// Pure policy: fed byte counts and the injected clock's time, it answers whether to go on.
#include <cstdint>
#include <string_view>

#include "lib/base/clock.h"

namespace rpc {

class WorkBudget {
 public:
  // Decoded header bytes one wire byte buys. Legitimate clients stay far below it: a request
  // that names a 4 KiB table entry costs about 160 decoded bytes per wire byte, usual requests
  // 10 or fewer; an amplifying block costs up to 4096.
  static constexpr uint64_t kHeaderWorkPerWireByte = 256;
  // Credit a connection starts with and may save up to. Small, since every new connection gets
  // it: ordinary blocks need none of it, their wire bytes pay for them as they come.
  static constexpr uint64_t kHeaderWorkBurst = 1u << 20;
  // What each header block costs besides its fields: the stream record and call it starts.
  static constexpr uint64_t kHeaderBlockWork = 512;
  // Resets of active streams: a burst (cancelling 1,000 calls in flight at once, twice over),
  // one per this many wire bytes (a stream opened and reset with small frames takes ~30), and a
  // sustained rate per second.
  static constexpr uint64_t kResetBurst = 2000;
  static constexpr uint64_t kWireBytesPerReset = 128;
  static constexpr uint64_t kResetsPerSecond = 10000;

  // What ran out.
  enum class Exceeded : uint8_t { kNone, kHeaderWork, kResets };

  explicit WorkBudget(TimePoint start) : resets_at_(start) {}

  // `n` bytes of frames were read from the client.
  void earn(uint64_t n) {
    header_credit_ += n * kHeaderWorkPerWireByte;
    const uint64_t cap = kHeaderWorkBurst + block_wire_ * kHeaderWorkPerWireByte;
    if (header_credit_ > cap) header_credit_ = cap;
    reset_credit_ += n;
    if (reset_credit_ > kResetCreditMax) reset_credit_ = kResetCreditMax;
  }
  // A fragment of `n` bytes of the open header block arrived. While a block is open, what its own
  // bytes earn is kept beyond the burst: a field comes out of the decoder only once all of it has
  // arrived, so a large literal (megabytes over many frames) must be paid by the frames it took.
  void block_fragment(uint64_t n) { block_wire_ += n; }
  // The open block ended: credit beyond the burst is not saved for later blocks.
  void block_ended() {
    block_wire_ = 0;
    if (header_credit_ > kHeaderWorkBurst) header_credit_ = kHeaderWorkBurst;
  }
  // Decoded header bytes just worked through; false once the account is overdrawn.
  bool spend_header_work(uint64_t decoded) {
    if (decoded > header_credit_) {
      header_credit_ = 0;
      exceeded_ = Exceeded::kHeaderWork;
      return false;
    }
    header_credit_ -= decoded;
    return true;
  }
  // The client reset one of the connection's active streams at `now`.
  bool spend_reset(TimePoint now);

  // Once a spend has failed the connection is to be closed: the account stays overdrawn.
  Exceeded exceeded() const { return exceeded_; }
  uint64_t header_credit() const { return header_credit_; }
  // Resets the client may make at once.
  uint64_t resets_left() const { return reset_credit_ / kWireBytesPerReset; }

  // The GOAWAY debug text and the log line for what ran out.
  static std::string_view goaway_debug(Exceeded e);
  static std::string_view log_line(Exceeded e);

 private:
  // Reset credit is counted in wire bytes: a reset costs kWireBytesPerReset.
  static constexpr uint64_t kResetCreditMax = kResetBurst * kWireBytesPerReset;
  uint64_t header_credit_ = kHeaderWorkBurst;
  uint64_t block_wire_ = 0;  // bytes of the open header block's fragments so far
  uint64_t reset_credit_ = kResetCreditMax;
  TimePoint resets_at_;  // up to when time has been credited
  Exceeded exceeded_ = Exceeded::kNone;
};

}  // namespace rpc
