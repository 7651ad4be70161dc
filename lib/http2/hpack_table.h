#pragma once
// The HPACK dynamic table (RFC 7541 §2.3.2, §4), shared by the encoder and the decoder.
// Entries live in one byte store, as a ring, so every entry's name and value are contiguous and
// can be handed out as views. The store starts small at the first insertion and doubles when
// what the table holds outgrows it (at most four times for a 4096-byte table); after that,
// inserting and evicting never allocate.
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
  // Heap bytes the table holds for its entries (0 before the first insertion).
  size_t storage_bytes() const { return store_ ? (size_t{entry_mask_} + 1) * sizeof(Entry) + bytes_size_ : 0; }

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
    const Entry& e = entries()[(first_ + count_ - 1 - position) & entry_mask_];
    const char* p = bytes() + e.offset;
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
  static_assert((kMaxEntries & (kMaxEntries - 1)) == 0, "entry ring size must be a power of two");
  // The store's first size: the few short fields a client indexes fit it.
  static constexpr uint32_t kFirstEntries = 8;
  static constexpr uint32_t kFirstBytes = 512;
  // The byte store is kept at least twice the live bytes plus the entry being added: an entry
  // that would run past its end starts again at offset 0 instead of wrapping, and the live bytes
  // still never collide with it. Twice the capacity always suffices.
  static constexpr uint32_t kMaxBytes = 2 * kCapacity;
  static_assert(kMaxBytes <= UINT16_MAX && kMaxEntries <= UINT16_MAX, "sizes are kept in 16 bits");

  void evict_oldest();
  // Makes room for one more entry of `length` bytes; copies the live entries, oldest first, into
  // a larger store when the current one is too small for the rule above. Returns the old store
  // (still holding `name` of the entry being added, which may point into it) or null.
  std::unique_ptr<char[]> reserve_for(uint32_t length);

  uint32_t size_ = 0;
  uint32_t max_size_;
  uint32_t first_ = 0;  // ring slot of the oldest entry
  uint32_t count_ = 0;
  uint32_t write_offset_ = 0;  // where the next entry's bytes go
  uint16_t entry_mask_ = 0;    // ring slots - 1; 0 before the first insertion
  uint16_t bytes_size_ = 0;
  // One allocation, taken at the first insertion, holds the bytes and then the entry ring: a
  // connection that never sends or receives an indexed field (an idle one) holds no storage.
  std::unique_ptr<char[]> store_;
  char* bytes() const { return store_.get(); }
  Entry* entries() const { return reinterpret_cast<Entry*>(store_.get() + bytes_size_); }
};

}  // namespace h2::hpack
