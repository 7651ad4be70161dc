#pragma once
// A request's incoming metadata, as the header rules decode it and a handler reads it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/wire/shared_text.h"

namespace rpc {

// Incoming metadata: field name to its values, in arrival order. Binary ("-bin") values are
// held decoded. A name repeats when its field came more than once.
//
// Names and values live in one byte buffer, and the first few entries' positions inline, so a
// request's metadata costs one allocation however many fields it has. A copy made with share()
// holds its bytes in a SharedText instead, which consecutive requests with the same metadata
// share (such a copy is read-only: an add() first gives it bytes of its own). share() is for the
// connection's thread only; an ordinary copy has its own bytes and may be made anywhere.
class Metadata {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  Metadata() = default;
  Metadata(const Metadata& other) { *this = other; }
  Metadata(Metadata&& other) noexcept { *this = std::move(other); }
  // A copy has bytes of its own, shared or not: a handler may copy its call's metadata on any
  // thread, and only the connection's thread may touch a shared text's count.
  Metadata& operator=(const Metadata& other) {
    if (this == &other) return *this;
    clear();
    append(other.bytes());
    copy_entries(other);
    return *this;
  }
  Metadata& operator=(Metadata&& other) noexcept {
    if (this == &other) return *this;
    own_ = std::move(other.own_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    shared_ = std::move(other.shared_);
    count_ = std::exchange(other.count_, 0);
    std::copy(other.inline_, other.inline_ + std::min(count_, kInlineEntries), inline_);
    more_ = std::move(other.more_);
    other.more_.clear();
    return *this;
  }

  void add(std::string_view name, std::string_view value) {
    if (!shared_.empty()) unshare();
    const Span s{size_, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(size_ + name.size()),
                 static_cast<uint32_t>(value.size())};
    const size_t n = name.size() + value.size();
    // One allocation covers the usual request (authority, content type, user agent).
    if (capacity_ - size_ < n) grow(size_ + n);
    char* p = own_.data() + size_;
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    if (!value.empty()) std::memcpy(p + name.size(), value.data(), value.size());
    size_ += static_cast<uint32_t>(n);
    if (count_ < kInlineEntries) {
      inline_[count_] = s;
    } else {
      more_.push_back(s);
    }
    ++count_;
  }
  void reserve(size_t bytes) {
    if (capacity_ < bytes) grow(bytes);
  }
  // A copy of the entries whose bytes are `last`'s when they are equal; otherwise in a new block,
  // which `last` then holds too. Throws std::bad_alloc.
  Metadata share(SharedText& last) const {
    Metadata out;
    share_to(out, last);
    return out;
  }
  // The same, into `out` (which keeps no buffer of its own).
  void share_to(Metadata& out, SharedText& last) const {
    const std::string_view b = bytes();
    if (last.view() != b) last = SharedText(b);
    out.release();
    out.shared_ = last;
    out.copy_entries(*this);
  }
  // The same, except that when the bytes are not `last`'s this metadata's own buffer becomes the
  // shared text, with no copy: this one then has no buffer, and takes one (from the thread's
  // spares) at its next add. Metadata that differs from call to call, such as request ids and
  // trace contexts, is so written once and never copied. (Inlined into its one caller, the
  // verdict on every request block.)
  [[gnu::always_inline]] void move_to(Metadata& out, SharedText& last) {
    if (!shared_.empty() || last.view() == bytes()) {
      share_to(out, last);
      return;
    }
    last = own_.share(size_);
    capacity_ = 0;
    size_ = 0;
    out.release();
    out.shared_ = last;
    out.copy_entries(*this);
  }
  // Empties the metadata and keeps its buffer.
  void clear() {
    shared_.clear();
    size_ = 0;
    more_.clear();
    count_ = 0;
  }
  // Empties it and gives its buffers back.
  void release() {
    shared_.clear();
    own_.release();
    size_ = 0;
    capacity_ = 0;
    std::vector<Span>().swap(more_);
    count_ = 0;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Bytes of names and values held.
  size_t byte_size() const { return bytes().size(); }
  // Bytes of storage held: its own buffer and the spans past the inline ones (a shared copy's
  // bytes belong to the text it shares).
  size_t held_bytes() const { return capacity_ + more_.capacity() * sizeof(Span); }
  Entry at(size_t i) const {
    const Span& s = i < kInlineEntries ? inline_[i] : more_[i - kInlineEntries];
    const std::string_view b = bytes();
    return {b.substr(s.name_offset, s.name_size), b.substr(s.value_offset, s.value_size)};
  }
  // Every entry, in arrival order; the views last as long as the metadata is not changed.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(at(i));
    return out;
  }
  // Every value of `name`, in arrival order.
  std::vector<std::string_view> get(std::string_view name) const {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < count_; ++i) {
      Entry e = at(i);
      if (e.first == name) out.push_back(e.second);
    }
    return out;
  }

 private:
  static constexpr size_t kInlineEntries = 6;
  // The first buffer's size: one of the blocks each thread keeps for reuse.
  static constexpr size_t kFirstReserve = SharedText::kSpareCapacity;
  struct Span {
    uint32_t name_offset;
    uint32_t name_size;
    uint32_t value_offset;
    uint32_t value_size;
  };
  std::string_view bytes() const {
    return shared_.empty() ? std::string_view(own_.data(), size_) : shared_.view();
  }
  void unshare() {
    SharedText held = std::move(shared_);
    size_ = 0;
    append(held.view());
  }
  void append(std::string_view b) {
    if (capacity_ - size_ < b.size()) grow(size_ + b.size());
    if (!b.empty()) std::memcpy(own_.data() + size_, b.data(), b.size());
    size_ += static_cast<uint32_t>(b.size());
  }
  void grow(size_t need) {
    const size_t size = std::max({need, size_t{kFirstReserve}, size_t{capacity_} * 2});
    own_.reserve(static_cast<uint32_t>(size), size_);
    capacity_ = static_cast<uint32_t>(size);
  }
  void copy_entries(const Metadata& other) {
    count_ = other.count_;
    std::copy(other.inline_, other.inline_ + std::min(count_, kInlineEntries), inline_);
    more_ = other.more_;
  }
  SharedText::Writable own_;  // size_ of capacity_ bytes used
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  SharedText shared_;  // instead of own_, in a copy made by share()
  size_t count_ = 0;
  Span inline_[kInlineEntries] = {};
  std::vector<Span> more_;
};

}  // namespace rpc
