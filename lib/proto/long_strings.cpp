#include "lib/proto/long_strings.h"

#include <atomic>
#include <utility>

namespace proto {
namespace {

// Read on every thread that decodes or destroys a long string; atomic, so that a source set
// while other threads already run is seen whole or not at all.
std::atomic<decltype(StringSource::take)> g_take{nullptr};
std::atomic<decltype(StringSource::give)> g_give{nullptr};

}  // namespace

void set_string_source(const StringSource& source) {
  g_give.store(source.give, std::memory_order_release);
  g_take.store(source.take, std::memory_order_release);
}

void reserve_long_slow(std::string& s, size_t more) {
  const auto take = g_take.load(std::memory_order_acquire);
  if (take == nullptr) return;
  const size_t need = s.size() + more;
  std::string warm = take(need);
  if (warm.capacity() < need) return;  // none fits: the string grows as it would have
  warm.append(s);
  s.swap(warm);
  give_back(warm);  // what `s` held before, when that was long too
}

void give_back_long(std::string& s) {
  const auto give = g_give.load(std::memory_order_acquire);
  if (give == nullptr) return;
  give(std::move(s));
  s = std::string();
}

}  // namespace proto
