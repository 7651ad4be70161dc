#pragma once
// A request's incoming metadata, as the header rules decode it and a handler reads it.
#include <algorithm>
#include <cstdint>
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
// share (such a copy is read-only: an add() first gives it bytes of its own).
class Metadata {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  void add(std::string_view name, std::string_view value) {
    if (!shared_.empty()) unshare();
    Span s{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(name.size()),
           static_cast<uint32_t>(bytes_.size() + name.size()), static_cast<uint32_t>(value.size())};
    // One allocation covers the usual request (authority, content type, user agent).
    if (bytes_.capacity() < bytes_.size() + name.size() + value.size() && bytes_.empty())
      bytes_.reserve(std::max<size_t>(kFirstReserve, name.size() + value.size()));
    bytes_.append(name);
    bytes_.append(value);
    if (count_ < kInlineEntries) {
      inline_[count_] = s;
    } else {
      more_.push_back(s);
    }
    ++count_;
  }
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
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
    std::string().swap(out.bytes_);
    out.shared_ = last;
    out.count_ = count_;
    std::copy(inline_, inline_ + std::min(count_, kInlineEntries), out.inline_);
    out.more_ = more_;
  }
  // Empties the metadata and keeps its buffer.
  void clear() {
    shared_.clear();
    bytes_.clear();
    more_.clear();
    count_ = 0;
  }
  // Empties it and gives its buffers back.
  void release() {
    shared_.clear();
    std::string().swap(bytes_);
    std::vector<Span>().swap(more_);
    count_ = 0;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Bytes of names and values held.
  size_t byte_size() const { return bytes().size(); }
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
  static constexpr size_t kFirstReserve = 256;
  struct Span {
    uint32_t name_offset;
    uint32_t name_size;
    uint32_t value_offset;
    uint32_t value_size;
  };
  std::string_view bytes() const { return shared_.empty() ? std::string_view(bytes_) : shared_.view(); }
  void unshare() {
    bytes_.assign(shared_.view());
    shared_.clear();
  }
  std::string bytes_;
  SharedText shared_;  // instead of bytes_, in a copy made by share()
  size_t count_ = 0;
  Span inline_[kInlineEntries] = {};
  std::vector<Span> more_;
};

}  // namespace rpc
