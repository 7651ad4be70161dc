#pragma once
// The HPACK dynamic table (RFC 7541 §2.3.2, §4), shared by the encoder and the decoder.
// Entries live in one fixed byte store inside the object, as a ring, so inserting and evicting
// never allocate, and every entry's name and value are contiguous and can be handed out as views.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/http2/header_field.h"

namespace h2::hpack {

class DynamicTable {
 public:
  // The largest maximum size this table supports: the size both our peers start with, and the
  // largest our decoder accepts (we never advertise SETTINGS_HEADER_TABLE_SIZE above it).
  static constexpr uint32_t kCapacity = 4096;
  // Per-entry overhead counted in the table size (RFC 7541 §4.1).
  static constexpr uint32_t kEntryOverhead = 32;

  // max_size is clamped to kCapacity.
  explicit DynamicTable(uint32_t max_size = kCapacity);

  uint32_t size() const { return size_; }
  uint32_t max_size() const { return max_size_; }
  uint32_t count() const { return count_; }

  // Sets the maximum size (clamped to kCapacity) and evicts the oldest entries until the table
  // fits it (RFC 7541 §4.3).
  void set_max_size(uint32_t max_size);

  // Adds an entry as the newest, first evicting the oldest entries until it fits; an entry larger
  // than the maximum size empties the table and is not added (RFC 7541 §4.4). Returns whether it
  // was added. `name` may point into this table (a name reference to an entry that the insertion
  // evicts); `value` must not.
  bool insert(std::string_view name, std::string_view value);

  // Entry `position` counted from the newest (0); requires position < count(). The views stay
  // valid until the next insert or set_max_size.
  HeaderField at(uint32_t position) const {
    const Entry& e = store_->entries[(first_ + count_ - 1 - position) & kEntryMask];
    const char* p = store_->bytes.data() + e.offset;
    return {{p, e.name_len}, {p + e.name_len, e.value_len}};
  }

  struct Match {
    uint32_t exact = 0;  // 1 + position of the newest entry equal in name and value, 0 when none
    uint32_t name = 0;   // 1 + position of the newest entry with this name, 0 when none
  };
  // A linear scan from the newest entry; tables stay short (at most 128 entries, usually a few),
  // and a name fingerprint kept per entry skips most of them without comparing bytes.
  Match find(std::string_view name, std::string_view value) const;
  // The same, with detail::fingerprint(name) already computed by the caller.
  Match find(std::string_view name, std::string_view value, uint32_t name_fingerprint) const;

 private:
  struct Entry {
    uint32_t name_fingerprint;
    uint16_t offset;
    uint16_t name_len;
    uint16_t value_len;
  };
  // Every entry costs at least the overhead, so this many entries always suffice.
  static constexpr uint32_t kMaxEntries = kCapacity / kEntryOverhead;
  static constexpr uint32_t kEntryMask = kMaxEntries - 1;
  static_assert((kMaxEntries & kEntryMask) == 0, "entry ring size must be a power of two");

  void evict_oldest();

  uint32_t size_ = 0;
  uint32_t max_size_;
  uint32_t first_ = 0;  // ring slot of the oldest entry
  uint32_t count_ = 0;
  uint32_t write_offset_ = 0;  // where the next entry's bytes go
  struct Storage {
    std::array<Entry, kMaxEntries> entries;
    // Twice the capacity: an entry that would run past the end starts again at offset 0 instead
    // of wrapping, and the live bytes (at most kCapacity) still never collide with it.
    std::array<char, 2 * kCapacity> bytes;
  };
  // Taken at the first insertion: a connection that never sends or receives an indexed field
  // (an idle one) holds no table storage.
  std::unique_ptr<Storage> store_;
};

}  // namespace h2::hpack
