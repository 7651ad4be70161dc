#include "lib/proto/long_strings.h"

#include <utility>

namespace proto {
namespace {

StringSource g_source{nullptr, nullptr};

}  // namespace

void set_string_source(const StringSource& source) { g_source = source; }

void reserve_long_slow(std::string& s, size_t more) {
  if (g_source.take == nullptr) return;
  const size_t need = s.size() + more;
  std::string warm = g_source.take(need);
  if (warm.capacity() < need) return;  // none fits: the string grows as it would have
  warm.append(s);
  s.swap(warm);
  give_back(warm);  // what `s` held before, when that was long too
}

void give_back_long(std::string& s) {
  if (g_source.give == nullptr) return;
  g_source.give(std::move(s));
  s = std::string();
}

}  // namespace proto
