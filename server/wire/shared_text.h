#pragma once
// An immutable text that copies share: one heap block holds a count and the bytes. A request's
// method is one: consecutive calls on a connection usually name the same one, and then each
// stream takes a reference instead of a copy.
//
// The count is not atomic: every copy is made and dropped by whichever thread is serving the
// connection that made the text (a connection is served by one thread at a time).
//
// A text can also be written in place first (Writable: a block with room, filled by its one
// owner) and then shared without a copy. Blocks of kSpareCapacity bytes are kept by each thread
// when their last copy goes, for the next texts written there: a request's metadata is one, and
// requests come without end.
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string_view>
#include <utility>

#include "lib/base/sanitizers.h"

namespace rpc {

class SharedText {
  struct Block;

 public:
  // Blocks of this many bytes are kept for reuse by the thread that drops their last copy.
  static constexpr uint32_t kSpareCapacity = 512;

  // A block being written by its one owner: bytes appended in place, then shared (share()).
  class Writable {
   public:
    Writable() = default;
    Writable(const Writable&) = delete;
    Writable& operator=(const Writable&) = delete;
    Writable(Writable&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    Writable& operator=(Writable&& o) noexcept {
      if (this != &o) {
        release();
        block_ = std::exchange(o.block_, nullptr);
      }
      return *this;
    }
    ~Writable() { release(); }

    char* data() noexcept { return block_ == nullptr ? nullptr : block_->bytes(); }
    const char* data() const noexcept { return block_ == nullptr ? nullptr : block_->bytes(); }
    uint32_t capacity() const noexcept { return block_ == nullptr ? 0 : block_->capacity; }
    // Makes room for `capacity` bytes, keeping the first `keep`. Throws std::bad_alloc.
    void reserve(uint32_t capacity, uint32_t keep) {
      if (capacity <= this->capacity()) return;
      Block* b = SharedText::allocate(capacity);
      if (keep != 0) std::memcpy(b->bytes(), block_->bytes(), keep);
      release();
      block_ = b;
    }
    // Shares the first `size` bytes written; the owner has no block left.
    SharedText share(uint32_t size) noexcept {
      SharedText t;
      if (block_ == nullptr) return t;
      block_->size = size;
      t.block_ = std::exchange(block_, nullptr);
      return t;
    }
    void release() noexcept {
      if (block_ != nullptr) SharedText::free(std::exchange(block_, nullptr));
    }

   private:
    Block* block_ = nullptr;  // refs 1, held only here
  };

  SharedText() = default;
  // Copies `text` into a new block (none for an empty text). Throws std::bad_alloc.
  explicit SharedText(std::string_view text) {
    if (text.empty()) return;
    block_ = allocate(static_cast<uint32_t>(text.size()));
    block_->size = text.size();
    std::memcpy(block_->bytes(), text.data(), text.size());
  }
  SharedText(const SharedText& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) ++block_->refs;
  }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    if (other.block_ != nullptr) ++other.block_->refs;
    drop();
    block_ = other.block_;
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      drop();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~SharedText() { drop(); }

  void clear() noexcept {
    drop();
    block_ = nullptr;
  }
  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(block_->bytes(), block_->size);
  }
  operator std::string_view() const noexcept { return view(); }
  size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return block_ == nullptr; }
  // How many copies share the block (0 for an empty text).
  uint32_t use_count() const noexcept { return block_ == nullptr ? 0 : block_->refs; }

  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.view(); }

 private:
  struct Block {
    uint32_t refs;
    uint32_t capacity;
    size_t size;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  // The blocks of kSpareCapacity this thread keeps. (The sanitizers must see every block's own
  // allocation and free.)
  struct Spares {
    static constexpr size_t kMax = 64;
    Block* blocks[kMax];
    size_t count = 0;
    ~Spares() {
      while (count != 0) ::operator delete(blocks[--count]);
    }
  };
  static Spares& thread_spares() noexcept {
    thread_local Spares spares;
    return spares;
  }
  static constexpr bool kKeepSpares = !base::kAddressSanitizer && !base::kThreadSanitizer;
  static Block* allocate(uint32_t capacity) {
    Block* b;
    Spares& spares = thread_spares();
    if (kKeepSpares && capacity == kSpareCapacity && spares.count != 0) {
      b = spares.blocks[--spares.count];
    } else {
      b = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
      b->capacity = capacity;
    }
    b->refs = 1;
    b->size = 0;
    return b;
  }
  static void free(Block* b) noexcept {
    Spares& spares = thread_spares();
    if (kKeepSpares && b->capacity == kSpareCapacity && spares.count < Spares::kMax) {
      spares.blocks[spares.count++] = b;
      return;
    }
    ::operator delete(b);
  }
  void drop() noexcept {
    if (block_ != nullptr && --block_->refs == 0) free(block_);
  }

  Block* block_ = nullptr;
};

}  // namespace rpc
