/*
 * Finds a header field in the static table without scanning it. At compile time the distinct names
 * are grouped by length, each with its fingerprint and its run of adjacent entries. A lookup goes
 * from the name's length to a few candidates, rejects by fingerprint, confirms the bytes, then
 * compares values within that one run.
 */
#include "lib/http2/hpack_static_table.h"

#include "lib/http2/hpack_bytes.h"

namespace h2::hpack {
namespace {

constexpr size_t longest_name() {
  size_t longest = 0;
  for (const HeaderField& e : kStaticTable) longest = e.name.size() > longest ? e.name.size() : longest;
  return longest;
}

constexpr size_t kLongestName = longest_name();

// The first index of every distinct name, grouped by name length: the names of length n are
// first_of_name[length_start[n] .. length_start[n + 1]).
struct NameIndex {
  std::array<uint8_t, kStaticTableSize> first_of_name{};
  std::array<uint8_t, kStaticTableSize> entries{};       // how many entries in a row have it
  std::array<uint32_t, kStaticTableSize> fingerprint{};  // of each name in first_of_name
  // One slot beyond the longest length, so that length_start[n + 1] also exists for the longest
  // name.
  std::array<uint8_t, kLongestName + 2> length_start{};
};

constexpr NameIndex make_name_index() {
  NameIndex index;
  size_t used = 0;
  for (size_t length = 0; length <= kLongestName; ++length) {
    index.length_start[length] = static_cast<uint8_t>(used);
    for (uint32_t i = 1; i <= kStaticTableSize; ++i) {
      const std::string_view name = kStaticTable[i].name;
      // Only the start of a run passes; for i = 1 the comparison is with the empty name at
      // position 0.
      if (name.size() == length && name != kStaticTable[i - 1].name) {
        index.fingerprint[used] = detail::fingerprint(name);
        uint32_t end = i;
        while (end <= kStaticTableSize && kStaticTable[end].name == name) ++end;
        // For ":status" i is 8 and end stops at 15, giving 7 entries.
        index.entries[used] = static_cast<uint8_t>(end - i);
        index.first_of_name[used++] = static_cast<uint8_t>(i);
      }
    }
  }
  index.length_start[kLongestName + 1] = static_cast<uint8_t>(used);
  return index;
}

constexpr NameIndex kNames = make_name_index();

}  // namespace

StaticMatch find_static(std::string_view name, std::string_view value) {
  return find_static(name, value, detail::fingerprint(name));
}

StaticMatch find_static(std::string_view name, std::string_view value, uint32_t name_fingerprint) {
  StaticMatch match;
  // Keeps both length_start reads below in bounds.
  if (name.size() > kLongestName) return match;
  for (size_t k = kNames.length_start[name.size()]; k < kNames.length_start[name.size() + 1]; ++k) {
    if (kNames.fingerprint[k] != name_fingerprint) continue;
    const uint32_t first = kNames.first_of_name[k];
    if (!detail::same_bytes(kStaticTable[first].name.data(), name.data(), name.size())) continue;
    // Stays set when no value matches: ":status" with "302" yields name_index 8 and exact_index 0.
    match.name_index = first;
    for (uint32_t i = first; i < first + kNames.entries[k]; ++i) {
      const std::string_view v = kStaticTable[i].value;
      if (v.size() == value.size() && detail::same_bytes(v.data(), value.data(), v.size())) {
        match.exact_index = i;
        break;
      }
    }
    // Each distinct name has one slot, so no later candidate can match.
    break;
  }
  return match;
}

}  // namespace h2::hpack
