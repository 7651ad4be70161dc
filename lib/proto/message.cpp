#include "lib/proto/message.h"

#include <new>

#include "lib/base/sanitizers.h"
#include "lib/proto/long_strings.h"

namespace proto {
namespace {

// Blocks up to kMaxCachedSize bytes, in classes of kGranule; at most kPerClass kept per class and
// thread (a few KiB in all).
constexpr size_t kGranule = 16;
constexpr size_t kMaxCachedSize = 512;
constexpr size_t kClasses = kMaxCachedSize / kGranule;
constexpr unsigned kPerClass = 16;

// The sanitizers must see every message's own allocation and free.
constexpr bool kCache = !base::kAddressSanitizer && !base::kThreadSanitizer;

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadCache {
  FreeBlock* head[kClasses] = {};
  unsigned count[kClasses] = {};
  void release() {
    for (size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = head[c]) {
        head[c] = b->next;
        ::operator delete(b);
      }
      count[c] = 0;
    }
  }
  ~ThreadCache() { release(); }
};

thread_local ThreadCache tl_cache;

size_t size_class(size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* Message::operator new(size_t size) {
  if (!kCache || size > kMaxCachedSize) return ::operator new(size);
  const size_t c = size_class(size);
  ThreadCache& t = tl_cache;
  if (FreeBlock* b = t.head[c]) {
    t.head[c] = b->next;
    --t.count[c];
    return b;
  }
  // The whole class's size, so that any block of the class can serve any size in it.
  return ::operator new((c + 1) * kGranule);
}

void Message::operator delete(void* p, size_t size) {
  if (!kCache || size > kMaxCachedSize) {
    ::operator delete(p);
    return;
  }
  const size_t c = size_class(size);
  ThreadCache& t = tl_cache;
  if (t.count[c] < kPerClass) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = t.head[c];
    t.head[c] = b;
    ++t.count[c];
    return;
  }
  ::operator delete(p);
}

void Message::release_thread_cache() {
  tl_cache.release();
  release_thread_strings();
}

bool Message::caches_blocks() { return kCache; }

}  // namespace proto
