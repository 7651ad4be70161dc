#pragma once
// Where decoded long strings get their storage. A field of a megabyte that is copied into a block
// mapped, faulted in and unmapped for every message costs more than decoding it; the process can
// lend the decoder warm storage instead and take it back when the message goes. Without a source
// (the default) strings allocate as any string does.
#include <cstddef>
#include <string>

namespace proto {

// Strings shorter than this never ask the source: the allocator keeps small blocks warm itself.
inline constexpr size_t kLongString = size_t{128} << 10;

struct StringSource {
  std::string (*take)(size_t n);  // a string whose capacity holds n characters, or an empty one
  void (*give)(std::string&& s);  // takes `s`'s storage (or frees it)
};

// Set before serving; may be set again (tests do) while no long string is in use.
void set_string_source(const StringSource& source);

void reserve_long_slow(std::string& s, size_t more);
void give_back_long(std::string& s);

// Makes room in `s` for `more` characters after its own, from warm storage when `more` is long
// and `s` lacks it; `s` keeps its contents.
inline void reserve_long(std::string& s, size_t more) {
  if (more >= kLongString && s.capacity() - s.size() < more) reserve_long_slow(s, more);
}

// Hands a long string's storage back to the source and leaves `s` empty; short strings are left
// as they are.
inline void give_back(std::string& s) {
  if (s.capacity() >= kLongString) give_back_long(s);
}

}  // namespace proto
