/*
 * Keeps header fields as pairs of views, with copied text in an inline array first and in heap
 * chunks once that is full. The field entries and their text spill separately: many short fields
 * can overflow the one while the other still has room. Adding a field ends in push(), which also
 * keeps the running size. Moving a list has to repair the views that point into its inline array.
 */
#include "server/wire/field_list.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rpc {

FieldList::FieldList(FieldList&& other) noexcept { take(std::move(other)); }

FieldList& FieldList::operator=(FieldList&& other) noexcept {
  // Without this check a self-move would clear the very fields it is about to take.
  if (this != &other) {
    clear();
    take(std::move(other));
  }
  return *this;
}

void FieldList::take(FieldList&& other) noexcept {
  // Views into the other list's inline bytes must point into ours; heap chunks and static text
  // do not move.
  auto from = reinterpret_cast<uintptr_t>(other.inline_bytes_);
  // A view 40 bytes into the other array becomes one 40 bytes into ours. The addresses are
  // compared as integers because ordering pointers to unrelated objects is unspecified.
  auto rebase = [&](std::string_view s) {
    auto p = reinterpret_cast<uintptr_t>(s.data());
    if (p >= from && p < from + kInlineBytes) return std::string_view(inline_bytes_ + (p - from), s.size());
    return s;
  };
  if (other.inline_used_ != 0) std::memcpy(inline_bytes_, other.inline_bytes_, other.inline_used_);
  inline_used_ = other.inline_used_;
  spilled_ = other.spilled_;
  count_ = other.count_;
  spilled_fields_ = std::move(other.spilled_fields_);
  for (size_t i = 0; i < count_; ++i) inline_.at[i] = {rebase(other.inline_.at[i].name), rebase(other.inline_.at[i].value)};
  for (auto& f : spilled_fields_) f = {rebase(f.name), rebase(f.value)};
  chunks_ = std::move(other.chunks_);
  chunk_pos_ = other.chunk_pos_;
  chunk_left_ = other.chunk_left_;
  list_size_ = other.list_size_;
  // The source ends up empty and reusable, and forgets its chunk position, which now points into
  // memory this list owns.
  other.clear();
}

void FieldList::clear() {
  count_ = 0;
  spilled_ = false;
  spilled_fields_.clear();
  inline_used_ = 0;
  chunks_.clear();
  chunk_pos_ = nullptr;
  chunk_left_ = 0;
  list_size_ = 0;
}

void FieldList::push(std::string_view name, std::string_view value) {
  list_size_ += name.size() + value.size() + kHeaderFieldOverhead;
  if (!spilled_) {
    if (count_ < kInlineFields) {
      inline_.at[count_++] = {name, value};
      return;
    }
    // The ninth field moves all eight entries to the vector, so that fields() can still return one
    // contiguous span. From then on count_ stays at 8 and the vector holds the true count.
    spilled_fields_.assign(inline_.at, inline_.at + count_);
    spilled_ = true;
  }
  spilled_fields_.push_back({name, value});
}

char* FieldList::allocate(size_t n) {
  // Inline space is tried first on each call: with 200 bytes used, a request for 100 goes to a
  // chunk, yet a later one for 40 still fits here.
  if (n <= kInlineBytes - inline_used_) {
    char* p = inline_bytes_ + inline_used_;
    inline_used_ += n;
    return p;
  }
  if (n > chunk_left_) {
    // A request above kChunkBytes gets a chunk of exactly its size. What was left of the previous
    // chunk is not used again.
    size_t size = std::max(n, kChunkBytes);
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    chunk_pos_ = chunks_.back().get();
    chunk_left_ = size;
  }
  char* p = chunk_pos_;
  chunk_pos_ += n;
  chunk_left_ -= n;
  return p;
}

void FieldList::add_static(std::string_view name, std::string_view value) { push(name, value); }

void FieldList::add_copy(std::string_view name, std::string_view value) {
  char* p = allocate(name.size() + value.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  if (!value.empty()) std::memcpy(p + name.size(), value.data(), value.size());
  push(std::string_view(p, name.size()), std::string_view(p + name.size(), value.size()));
}

char* FieldList::add_with_value(std::string_view name, size_t value_size) {
  char* p = allocate(name.size() + value_size);
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  // The value's view is recorded before its bytes exist. Later adds don't move them, but clearing
  // the list, or moving it while they are inline, makes the returned pointer stale.
  push(std::string_view(p, name.size()), std::string_view(p + name.size(), value_size));
  return p + name.size();
}

uint64_t header_list_size(std::span<const h2::HeaderField> fields) {
  uint64_t n = 0;
  for (const auto& f : fields) n += f.name.size() + f.value.size() + kHeaderFieldOverhead;
  return n;
}

}  // namespace rpc
