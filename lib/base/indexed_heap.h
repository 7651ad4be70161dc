#pragma once
// A binary min-heap of pointers to items that keep their own key and their place in the heap, so
// that an item is moved or removed in O(log n) without a search and nothing is allocated per
// item (the heap's array grows with the most items it has held at once). Timers use it: a
// connection's loop timer, a call's deadline.
//
// Traits give access to an item's key and index:
//   static Key& key(T& item);          any type with operator<
//   static uint32_t& index(T& item);   kNotQueued while the item is not in a heap
#include <cstdint>
#include <utility>
#include <vector>

namespace base {

template <class T, class Traits>
class IndexedHeap {
 public:
  static constexpr uint32_t kNotQueued = UINT32_MAX;

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // The item with the least key; the heap must not be empty.
  T* top() const { return items_.front(); }
  static bool queued(T& item) { return Traits::index(item) != kNotQueued; }

  // Puts `item` in the heap with `key`, or moves it there when it is in already. Throws
  // std::bad_alloc (with nothing changed) only when a new item finds no room.
  template <class Key>
  void set(T& item, const Key& key) {
    uint32_t& at = Traits::index(item);
    if (at == kNotQueued) {
      items_.push_back(&item);
      Traits::key(item) = key;
      at = static_cast<uint32_t>(items_.size() - 1);
      sift_up(at);
      return;
    }
    const bool earlier = key < Traits::key(item);
    Traits::key(item) = key;
    if (earlier) {
      sift_up(at);
    } else {
      sift_down(at);
    }
  }

  // Takes `item` out of the heap (nothing when it is not in it).
  void remove(T& item) {
    uint32_t& at = Traits::index(item);
    if (at == kNotQueued) return;
    const uint32_t hole = at;
    at = kNotQueued;
    T* last = items_.back();
    items_.pop_back();
    if (hole == items_.size()) return;
    place(hole, last);
    sift_up(hole);
    sift_down(Traits::index(*last));
  }

  // Takes the item with the least key out and returns it.
  T* pop() {
    T* t = items_.front();
    remove(*t);
    return t;
  }

  // Gives back the array's memory once it is empty and outgrew `keep` items.
  void shrink_if_empty(size_t keep) {
    if (items_.empty() && items_.capacity() > keep) std::vector<T*>().swap(items_);
  }

 private:
  void place(uint32_t at, T* t) {
    items_[at] = t;
    Traits::index(*t) = at;
  }
  void sift_up(uint32_t at) {
    T* t = items_[at];
    while (at > 0) {
      const uint32_t parent = (at - 1) / 2;
      if (!(Traits::key(*t) < Traits::key(*items_[parent]))) break;
      place(at, items_[parent]);
      at = parent;
    }
    place(at, t);
  }
  void sift_down(uint32_t at) {
    T* t = items_[at];
    const uint32_t n = static_cast<uint32_t>(items_.size());
    for (;;) {
      uint32_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && Traits::key(*items_[child + 1]) < Traits::key(*items_[child])) ++child;
      if (!(Traits::key(*items_[child]) < Traits::key(*t))) break;
      place(at, items_[child]);
      at = child;
    }
    place(at, t);
  }

  std::vector<T*> items_;
};

}  // namespace base
