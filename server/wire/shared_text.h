#pragma once
// An immutable text that copies share: one heap block holds a count and the bytes. A request's
// method is one: consecutive calls on a connection usually name the same one, and then each
// stream takes a reference instead of a copy.
//
// The count is not atomic: every copy is made and dropped by whichever thread is serving the
// connection that made the text (a connection is served by one thread at a time).
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string_view>
#include <utility>

namespace rpc {

class SharedText {
 public:
  SharedText() = default;
  // Copies `text` into a new block (none for an empty text). Throws std::bad_alloc.
  explicit SharedText(std::string_view text) {
    if (text.empty()) return;
    block_ = static_cast<Block*>(::operator new(sizeof(Block) + text.size()));
    block_->refs = 1;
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
    size_t size;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  void drop() noexcept {
    if (block_ != nullptr && --block_->refs == 0) ::operator delete(block_);
  }

  Block* block_ = nullptr;
};

}  // namespace rpc
