#include "lib/proto/long_strings.h"

#include <atomic>
#include <bit>
#include <utility>
#include <vector>

#include "lib/base/sanitizers.h"

namespace proto {
namespace {

// Short strings' storage kept per thread, by size class (capacities 16-31, 32-63, ... 128-256).
// The sanitizers must see every string's own allocation.
constexpr bool kKeepShort = !base::kAddressSanitizer && !base::kThreadSanitizer;
constexpr size_t kShortClasses = 4;
constexpr size_t kShortPerClass = 32;

// The class of capacity (or need) `c`, 16..256: [16, 32), [32, 64), [64, 128), [128, 256].
size_t short_class_of(size_t c) { return std::min<size_t>(std::bit_width(c >> 4) - 1, kShortClasses - 1); }

struct ShortStrings {
  std::vector<std::string> spare[kShortClasses];
  void release() {
    for (auto& v : spare) std::vector<std::string>().swap(v);
  }
};
thread_local ShortStrings tl_short;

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

namespace proto {

void reserve_short_slow(std::string& s, size_t n) {
  if constexpr (!kKeepShort) return;
  // n's own class (whose strings may be shorter), then the larger ones.
  for (size_t c = short_class_of(n); c < kShortClasses; ++c) {
    std::vector<std::string>& v = tl_short.spare[c];
    if (v.empty()) continue;
    std::string warm = std::move(v.back());
    v.pop_back();
    if (warm.capacity() < n) {  // too short: back where it was, and try the next class
      v.push_back(std::move(warm));
      continue;
    }
    warm.assign(s);
    s.swap(warm);
    if (warm.capacity() > kInlineString) give_back(warm);
    return;
  }
}

void give_back_short(std::string& s) {
  if constexpr (!kKeepShort) return;
  std::vector<std::string>& v = tl_short.spare[short_class_of(s.capacity())];
  if (v.size() >= kShortPerClass) return;  // enough kept: it is freed as usual
  if (v.capacity() == 0) v.reserve(kShortPerClass);
  s.clear();
  v.push_back(std::move(s));
  s = std::string();
}

void release_thread_strings() { tl_short.release(); }

}  // namespace proto
