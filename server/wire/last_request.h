#pragma once
// What a connection keeps of its last request for the next one, and when it lets go of it.
//
// Clients mostly repeat their calls: the same ":path", often the same metadata, and often the very
// same header block bytes. Between blocks a connection keeps, here:
//   - the last ":path" text and the last accepted block's metadata bytes, which an equal next
//     block's record shares instead of copying (its RequestBlockDecoder asks for them); the call
//     layer's router knows a path it routed before by that very text;
//   - the last whole block that came in one frame, its bytes and its outcome: the same bytes over
//     an unchanged HPACK table decode to the same fields, so they are not decoded again;
//   - the decoder of the next block, with the buffers its last block left it.
// (The HPACK decoder keeps a cache of its own, below this layer: the last Huffman-coded value it
// decoded, which serves blocks that differ too, and lives as long as the decoder.)
// All of it goes at once (forget()): as soon as a block past kMaxKeptBytes has been taken, when
// a block leaves no call to share it, and kIdle after the connection's last call ended
// (IdleRetention, fed the time). Pure: no I/O and no clock; its owner arms a timer for due().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/base/time.h"
#include "lib/http2/hpack.h"
#include "server/wire/diagnostics.h"
#include "server/wire/request_headers.h"
#include "server/wire/shared_text.h"

namespace rpc {

// When a connection with no call lets go of what it keeps: once a whole kIdle has passed since
// its last call ended, with no call or header block under way by then. A value fed what happened
// and the time, as the ping policy is; its owner arms a timer for due() and calls on_timer then.
class IdleRetention {
 public:
  static constexpr Duration kIdle = std::chrono::seconds(1);

  // The connection's last call ended at `now`. True when due() moved, which happens only when it
  // was not armed: a call ending on a connection that is already waiting moves no timer.
  bool on_call_ended(TimePoint now);
  // When on_timer() next has something to decide; TimePoint::max() while not armed.
  TimePoint due() const { return due_; }
  enum class Verdict : uint8_t {
    kNotDue,  // nothing to decide yet (or not armed)
    kKeep,    // a call ended since, or one is under way: due() moved (or the next ending arms it)
    kLetGo,   // a whole kIdle without a call: let go of what is kept (no longer armed)
  };
  // The timer fired at `now`; `busy`: a call or a header block is under way.
  Verdict on_timer(TimePoint now, bool busy);
  void disarm() { due_ = TimePoint::max(); }

 private:
  TimePoint due_ = TimePoint::max();
  TimePoint last_end_{};
};

class LastRequest {
 public:
  // What a connection may keep of its last request, uncharged, between calls: a larger block's
  // go as soon as it has been taken (its bytes are charged only with its call's stream).
  static constexpr size_t kMaxKeptBytes = 4096;
  // Longest whole block remembered with its outcome.
  static constexpr size_t kMaxReplayedBlock = 1024;

  // The decoder's lines go to `diagnostics`, which outlives this.
  explicit LastRequest(Diagnostics& diagnostics) : block_(diagnostics, *this) {}
  LastRequest(const LastRequest&) = delete;
  LastRequest& operator=(const LastRequest&) = delete;

  // ---- One block: begin_block(), its fragments, verdict(), block_taken() ----
  // The decoder of the block being received: fragments that are not a whole block go to it.
  RequestBlockDecoder& block() { return block_; }
  // A new block begins (the HPACK decoder's begin_block() is the caller's).
  void begin_block() {
    block_.reset();
    memo_role_ = MemoRole::kNone;
  }
  // How a whole block was taken in: the HPACK decoder's error (kNone for a replayed block), and
  // whether it was the remembered block again, taken without decoding.
  struct Decoded {
    h2::hpack::DecodeError error = h2::hpack::DecodeError::kNone;
    bool replayed = false;
  };
  // Takes in `block`, a whole header block that came in one frame, through `hpack`: when its
  // bytes equal the remembered block's and `hpack`'s table is unchanged since that was decoded,
  // its fields are that block's and nothing is decoded; otherwise it is decoded, and remembered
  // when it is at most kMaxReplayedBlock long and leaves the table unchanged. block().list_size()
  // is the block's either way, and verdict() says what decoding the same bytes again would.
  // Errors: those of Decoder::feed.
  Decoded decode_block(std::span<const uint8_t> block, h2::hpack::Decoder& hpack);
  // The verdict on the block (see RequestBlockDecoder::verdict): the remembered outcome for a
  // replayed block. A remembered block's outcome is kept once accepted with no "-bin" value
  // dropped (whose lines depend on the verbose switch). A refused block's buffers go at once.
  bool verdict(RequestRecord& out, Rejection& rej) {
    block_small_ = block_.list_size() <= kMaxKeptBytes;
    if (memo_role_ != MemoRole::kNone) return verdict_with_memo(out, rej);
    if (block_.verdict(out, rej)) return true;
    block_.reset();  // a refused block's buffers go now, not with the next block
    return false;
  }
  // After verdict() and the admission of its stream, if any: what the block left kept goes when
  // no call is left to share it (`calls_live` false) or the block was past kMaxKeptBytes.
  void block_taken(bool calls_live) {
    if (!calls_live || !block_small_) forget();
  }

  // ---- Between calls ----
  // The connection's last call ended at `now`. Lets go at once of more than kMaxKeptBytes; else
  // true when due() moved (the retention was not armed): re-arm the timer.
  bool on_call_ended(TimePoint now);
  // When on_timer() next has something to do; TimePoint::max() when nothing waits.
  TimePoint due() const { return retention_.due(); }
  // The timer fired at `now`; `busy`: a call or a header block is under way. May let go.
  void on_timer(TimePoint now, bool busy);
  // Lets go of everything kept between blocks, the next block's metadata buffer included: the
  // connection then holds what it did before its first request. Not while a block is open.
  void forget();
  // Whether anything is kept; the bytes that forget() lets go of.
  bool keeps() const { return !path_.empty() || !metadata_.empty() || memo_ != nullptr; }
  size_t kept_bytes() const;

  // ---- For the block decoder ----
  // A record's ":path" text: the kept one when equal, else `path`, kept from now on.
  const SharedText& share_path(std::string_view path) {
    if (path_.view() != path) path_ = SharedText(path);
    return path_;
  }
  // The last accepted block's metadata bytes, which an equal next block's share.
  SharedText& metadata() { return metadata_; }

 private:
  // verdict() on a block the memo has a part in: its block again, or a candidate for it.
  bool verdict_with_memo(RequestRecord& out, Rejection& rej);

  RequestBlockDecoder block_;
  SharedText path_;      // the last ":path"
  SharedText metadata_;  // the bytes of the last accepted block's metadata
  IdleRetention retention_;

  // The last whole block offered and, once accepted, its outcome. Taken at the first offer and
  // let go of with the rest. Its bytes follow it in the same allocation, `capacity` of them.
  struct Memo {
    explicit Memo(uint32_t c) : capacity(c) {}
    bool accepted = false;
    uint32_t size = 0;
    const uint32_t capacity;
    uint64_t table_version = 0;
    uint64_t list_size = 0;  // the block's header list size
    RequestRecord record;    // its method and metadata shared
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  struct MemoDelete {
    void operator()(Memo* m) const {
      m->~Memo();
      ::operator delete(m);
    }
  };
  std::unique_ptr<Memo, MemoDelete> memo_;
  // This block and the memo: unrelated; the memo's candidate; the memo's block again.
  enum class MemoRole : uint8_t { kNone, kOffered, kReplayed };
  MemoRole memo_role_ = MemoRole::kNone;
  bool block_small_ = true;  // the block given its verdict was at most kMaxKeptBytes
};

}  // namespace rpc
