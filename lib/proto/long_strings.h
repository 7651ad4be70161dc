#pragma once
// Where decoded strings get their storage.
//
// Long ones: a field of a megabyte that is copied into a block mapped, faulted in and unmapped
// for every message costs more than decoding it; the process can lend the decoder warm storage
// instead and take it back when the message goes. Without a source (the default) they allocate
// as any string does.
//
// Short ones (past the string's own inline room, up to kShortString): a request's ids and names
// come with every call, so each thread keeps the storage of the ones its messages gave back for
// the next ones it decodes, a few dozen per size class, instead of a trip to the allocator each.
#include <cstddef>
#include <string>

namespace proto {

// Strings shorter than this never ask the source.
inline constexpr size_t kLongString = size_t{128} << 10;
// Strings of more than the inline room and at most this many characters come from, and go back
// to, the thread's cache.
inline constexpr size_t kShortString = 256;
inline constexpr size_t kInlineString = 15;

struct StringSource {
  std::string (*take)(size_t n);  // a string whose capacity holds n characters, or an empty one
  void (*give)(std::string&& s);  // takes `s`'s storage (or frees it)
};

// Set before serving; may be set again (tests do) while no long string is in use.
void set_string_source(const StringSource& source);

void reserve_long_slow(std::string& s, size_t more);
void give_back_long(std::string& s);
void reserve_short_slow(std::string& s, size_t n);
void give_back_short(std::string& s);
// Frees the storage the calling thread keeps (a thread that parks would pin it).
void release_thread_strings();

// Makes room in `s` for `more` characters after its own, from warm storage when the result is
// long or short (see above) and `s` lacks it; `s` keeps its contents.
inline void reserve_long(std::string& s, size_t more) {
  if (s.capacity() - s.size() >= more) return;
  const size_t n = s.size() + more;
  if (more >= kLongString) {
    reserve_long_slow(s, more);
  } else if (n <= kShortString) {
    reserve_short_slow(s, n);
  }
}

// Hands a long or short string's storage back for reuse and leaves `s` empty; others are left as
// they are.
inline void give_back(std::string& s) {
  const size_t c = s.capacity();
  if (c >= kLongString) {
    give_back_long(s);
  } else if (c > kInlineString && c <= kShortString) {
    give_back_short(s);
  }
}

}  // namespace proto
