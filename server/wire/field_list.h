#pragma once
// A header block as a list of fields, and its size as RFC 7540 §6.5.2 counts it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/http2/header_field.h"

namespace rpc {

// What each field adds to a header list's size beyond its name and value (RFC 7540 §6.5.2).
inline constexpr uint64_t kHeaderFieldOverhead = 32;

// An outgoing header block: a field list whose views point into its own storage, into static
// text, or (add_static) into storage the caller keeps alive. Common blocks fit its inline
// storage and cost no heap allocation. Movable; views into its inline storage move along.
class FieldList {
 public:
  // Eight fields and 256 bytes cover the trailers-only block of an error with a short message.
  static constexpr size_t kInlineFields = 8;
  static constexpr size_t kInlineBytes = 256;
  // Spilled bytes come in chunks of at least this size.
  static constexpr size_t kChunkBytes = 4096;

  FieldList() = default;
  FieldList(FieldList&& other) noexcept;
  FieldList& operator=(FieldList&& other) noexcept;
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  void clear();
  // Adds a field whose name and value outlive the list (string literals).
  void add_static(std::string_view name, std::string_view value);
  // Adds a field, copying name and value into the list's storage.
  void add_copy(std::string_view name, std::string_view value);
  // Adds a field, copying the name, with a value of `value_size` bytes that the caller writes
  // at the returned pointer before the list is next used.
  char* add_with_value(std::string_view name, size_t value_size);

  std::span<const h2::HeaderField> fields() const {
    return spilled_ ? std::span<const h2::HeaderField>(spilled_fields_)
                    : std::span<const h2::HeaderField>(inline_.at, count_);
  }
  size_t size() const { return spilled_ ? spilled_fields_.size() : count_; }
  bool empty() const { return size() == 0; }
  // Sum over the fields of name + value + 32, kept as fields are added.
  uint64_t header_list_size() const { return list_size_; }

 private:
  void push(std::string_view name, std::string_view value);
  char* allocate(size_t n);
  void take(FieldList&& other) noexcept;

  // Left unwritten until pushed: a list costs nothing to make (a call's stream holds two).
  union InlineFields {
    InlineFields() {}
    h2::HeaderField at[kInlineFields];
  } inline_;
  size_t count_ = 0;
  bool spilled_ = false;
  std::vector<h2::HeaderField> spilled_fields_;
  char inline_bytes_[kInlineBytes];
  size_t inline_used_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_pos_ = nullptr;
  size_t chunk_left_ = 0;
  uint64_t list_size_ = 0;
};

// Sum over `fields` of name + value + 32 (RFC 7540 §6.5.2).
uint64_t header_list_size(std::span<const h2::HeaderField> fields);

}  // namespace rpc
