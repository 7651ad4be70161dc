#include "lib/http2/hpack_table.h"

#include <cstring>

#include "lib/http2/hpack_bytes.h"

namespace h2::hpack {

DynamicTable::DynamicTable(uint32_t max_size) : max_size_(max_size < kCapacity ? max_size : kCapacity) {}

void DynamicTable::set_max_size(uint32_t max_size) {
  max_size_ = max_size < kCapacity ? max_size : kCapacity;
  while (size_ > max_size_) evict_oldest();
}

void DynamicTable::evict_oldest() {
  const Entry& e = entries()[first_];
  size_ -= e.name_len + e.value_len + kEntryOverhead;
  first_ = (first_ + 1) & entry_mask_;
  --count_;
}

std::unique_ptr<char[]> DynamicTable::reserve_for(uint32_t length) {
  const uint32_t live = size_ - count_ * kEntryOverhead;
  const uint32_t slots = entry_mask_ + 1;
  if (store_ && count_ < slots && 2 * (live + length) <= bytes_size_) return nullptr;
  uint32_t new_slots = store_ ? slots : kFirstEntries;
  while (new_slots <= count_) new_slots *= 2;
  uint32_t new_bytes = store_ ? bytes_size_ : kFirstBytes;
  while (new_bytes < 2 * (live + length)) new_bytes *= 2;
  if (new_slots > kMaxEntries) new_slots = kMaxEntries;
  if (new_bytes > kMaxBytes) new_bytes = kMaxBytes;
  // Uninitialised: every byte is written before it is read. The bytes come first; the entry
  // ring after them stays aligned, as the byte store's size is a power of two of at least 512.
  std::unique_ptr<char[]> fresh(new char[new_bytes + new_slots * sizeof(Entry)]);
  char* bytes = fresh.get();
  auto* entries = reinterpret_cast<Entry*>(fresh.get() + new_bytes);
  Entry* old_entries = store_ ? this->entries() : nullptr;
  const char* old_bytes = this->bytes();
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    Entry e = old_entries[(first_ + i) & entry_mask_];
    const uint32_t n = uint32_t{e.name_len} + e.value_len;
    if (n > 0) std::memcpy(bytes + offset, old_bytes + e.offset, n);
    e.offset = static_cast<uint16_t>(offset);
    entries[i] = e;
    offset += n;
  }
  std::unique_ptr<char[]> old = std::move(store_);
  store_ = std::move(fresh);
  entry_mask_ = static_cast<uint16_t>(new_slots - 1);
  bytes_size_ = static_cast<uint16_t>(new_bytes);
  first_ = 0;
  write_offset_ = offset;
  return old;
}

bool DynamicTable::insert(std::string_view name, std::string_view value) {
  const size_t entry_size = name.size() + value.size() + kEntryOverhead;
  if (entry_size > max_size_) {
    while (count_ > 0) evict_oldest();
    return false;
  }
  while (size_ + entry_size > max_size_) evict_oldest();

  // Live bytes plus this entry are at most half the store (reserve_for keeps it so; a full
  // table's max_size_ - 32 * entries <= kCapacity fits the largest store). When the entry does
  // not fit before the end of the store, the write offset is past the half and every live byte
  // was written since the last restart at 0, above the half, so restarting at 0 overwrites none.
  const uint32_t length = static_cast<uint32_t>(name.size() + value.size());
  // Keeps the old store alive while `name` may still point into it.
  std::unique_ptr<char[]> old = reserve_for(length);
  if (count_ == 0 || write_offset_ + length > bytes_size_) write_offset_ = 0;
  char* dst = bytes() + write_offset_;
  // memmove: `name` may be an evicted entry's bytes that this entry now overlaps.
  if (!name.empty()) std::memmove(dst, name.data(), name.size());
  if (!value.empty()) std::memcpy(dst + name.size(), value.data(), value.size());

  entries()[(first_ + count_) & entry_mask_] = {detail::fingerprint({dst, name.size()}),
                                              static_cast<uint16_t>(write_offset_),
                                              static_cast<uint16_t>(name.size()),
                                              static_cast<uint16_t>(value.size())};
  ++count_;
  size_ += static_cast<uint32_t>(entry_size);
  write_offset_ += length;
  return true;
}

DynamicTable::Match DynamicTable::find(std::string_view name, std::string_view value) const {
  return find(name, value, detail::fingerprint(name));
}

DynamicTable::Match DynamicTable::find(std::string_view name, std::string_view value,
                                       uint32_t name_fingerprint) const {
  Match match;
  for (uint32_t position = 0; position < count_; ++position) {
    const Entry& e = entries()[(first_ + count_ - 1 - position) & entry_mask_];
    if (e.name_fingerprint != name_fingerprint || e.name_len != name.size()) continue;
    const char* p = bytes() + e.offset;
    if (!detail::same_bytes(p, name.data(), name.size())) continue;
    if (match.name == 0) match.name = position + 1;
    if (e.value_len == value.size() && detail::same_bytes(p + e.name_len, value.data(), value.size())) {
      match.exact = position + 1;
      break;
    }
  }
  return match;
}

}  // namespace h2::hpack
