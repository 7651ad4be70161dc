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
  const Entry& e = store_->entries[first_];
  size_ -= e.name_len + e.value_len + kEntryOverhead;
  first_ = (first_ + 1) & kEntryMask;
  --count_;
}

bool DynamicTable::insert(std::string_view name, std::string_view value) {
  const size_t entry_size = name.size() + value.size() + kEntryOverhead;
  if (entry_size > max_size_) {
    while (count_ > 0) evict_oldest();
    return false;
  }
  while (size_ + entry_size > max_size_) evict_oldest();

  // Live bytes plus this entry are at most max_size_ - 32 * entries <= kCapacity. When the entry
  // does not fit before the end of the store, the older entries all sit past kCapacity (the one
  // that last restarted at 0 left its gap above that), so restarting at 0 overwrites none of them.
  if (!store_) store_.reset(new Storage);  // uninitialised: every byte is written before it is read
  const uint32_t length = static_cast<uint32_t>(name.size() + value.size());
  if (count_ == 0 || write_offset_ + length > store_->bytes.size()) write_offset_ = 0;
  char* dst = store_->bytes.data() + write_offset_;
  // memmove: `name` may be an evicted entry's bytes that this entry now overlaps.
  if (!name.empty()) std::memmove(dst, name.data(), name.size());
  if (!value.empty()) std::memcpy(dst + name.size(), value.data(), value.size());

  store_->entries[(first_ + count_) & kEntryMask] = {detail::fingerprint({dst, name.size()}),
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
    const Entry& e = store_->entries[(first_ + count_ - 1 - position) & kEntryMask];
    if (e.name_fingerprint != name_fingerprint || e.name_len != name.size()) continue;
    const char* p = store_->bytes.data() + e.offset;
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
