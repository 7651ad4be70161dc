#include "server/wire/last_request.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rpc {

// ---- IdleRetention ----

bool IdleRetention::on_call_ended(TimePoint now) {
  last_end_ = now;
  if (due_ != TimePoint::max()) return false;
  due_ = now + kIdle;
  return true;
}

IdleRetention::Verdict IdleRetention::on_timer(TimePoint now, bool busy) {
  if (now < due_) return Verdict::kNotDue;
  if (busy) {
    // The call under way arms it again when it ends; a block that makes no call lets go itself.
    disarm();
    return Verdict::kKeep;
  }
  if (now - last_end_ < kIdle) {
    due_ = last_end_ + kIdle;
    return Verdict::kKeep;
  }
  disarm();
  return Verdict::kLetGo;
}

// ---- LastRequest ----

LastRequest::Decoded LastRequest::decode_block(std::span<const uint8_t> block, h2::hpack::Decoder& hpack) {
  const uint64_t version = hpack.table_changes();
  if (memo_ && memo_->accepted && memo_->table_version == version && memo_->size == block.size() &&
      std::memcmp(memo_->bytes(), block.data(), block.size()) == 0) {
    block_.replayed(memo_->list_size);
    memo_role_ = MemoRole::kReplayed;
    return {h2::hpack::DecodeError::kNone, true};
  }
  const h2::hpack::DecodeError error = hpack.feed(block, block_);
  // Remembered only when it left the table as it was, so that the same bytes mean the same
  // fields while the table stays so, and only while its fields were all collected.
  if (error != h2::hpack::DecodeError::kNone || hpack.table_changes() != version || block.size() > kMaxReplayedBlock ||
      block_.stopped())
    return {error, false};
  if (!memo_ || memo_->capacity < block.size()) {
    // Room for a little more than this block: the next ones are mostly as long.
    const uint32_t capacity = static_cast<uint32_t>(std::min(kMaxReplayedBlock, (block.size() | 63) + 1));
    memo_.reset();
    memo_.reset(new (::operator new(sizeof(Memo) + capacity)) Memo(capacity));
  }
  memo_->accepted = false;
  memo_->table_version = version;
  memo_->size = static_cast<uint32_t>(block.size());
  if (!block.empty()) std::memcpy(memo_->bytes(), block.data(), block.size());
  memo_role_ = MemoRole::kOffered;
  return {error, false};
}

bool LastRequest::verdict_with_memo(RequestRecord& out, Rejection& rej) {
  if (memo_role_ == MemoRole::kReplayed) {
    // What the block's decoding would have left: its texts, shared, and kept for the next block.
    const RequestRecord& r = memo_->record;
    path_ = r.method;
    out.method = r.method;
    out.content_subtype = r.content_subtype;
    out.timeout = r.timeout;
    out.encoding = r.encoding;
    r.metadata.share_to(out.metadata, metadata_);
    return true;
  }
  if (!block_.verdict(out, rej)) {
    block_.reset();  // a refused block's buffers go now, not with the next block
    return false;
  }
  if (!block_.dropped_binary()) {
    Memo& m = *memo_;
    m.record.method = out.method;
    m.record.content_subtype = out.content_subtype;
    m.record.timeout = out.timeout;
    m.record.encoding = out.encoding;
    out.metadata.share_to(m.record.metadata, metadata_);
    m.list_size = block_.list_size();
    m.accepted = true;
  }
  return true;
}

bool LastRequest::on_call_ended(TimePoint now) {
  if (!keeps()) return false;  // a large last block went with it
  if (kept_bytes() > kMaxKeptBytes) {
    forget();
    return false;
  }
  return retention_.on_call_ended(now);
}

void LastRequest::on_timer(TimePoint now, bool busy) {
  if (retention_.on_timer(now, busy) == IdleRetention::Verdict::kLetGo) forget();
}

void LastRequest::forget() {
  path_.clear();
  metadata_.clear();
  block_.release_metadata_buffer();
  memo_.reset();
  retention_.disarm();
}

size_t LastRequest::kept_bytes() const {
  size_t n = path_.size() + metadata_.size() + block_.metadata_buffer_bytes();
  if (memo_) n += sizeof(Memo) + memo_->capacity + memo_->record.metadata.held_bytes();
  return n;
}

}  // namespace rpc
