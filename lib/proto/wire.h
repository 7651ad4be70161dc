#pragma once
// The Protocol Buffers binary wire format at its lowest level: base-128 varints, field keys and
// skipping a field's value by its wire type. Pure functions over byte spans; nothing allocates.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace proto::wire {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A 64-bit value takes at most ten 7-bit groups; the tenth may only carry the top bit.
inline constexpr size_t kMaxVarintBytes = 10;

// Decodes the varint at the front of `in` into `value`. Returns the bytes it took (1 to 10), or 0
// when the varint is malformed: the input ends inside it, it runs past 10 bytes, or its 10th byte
// is above 1. Non-shortest forms are accepted.
inline size_t decode_varint(std::span<const uint8_t> in, uint64_t& value) {
  const size_t n = in.size() < kMaxVarintBytes ? in.size() : kMaxVarintBytes;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = in[i];
    if (i == kMaxVarintBytes - 1 && b > 1) return 0;
    v |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      value = v;
      return i + 1;
    }
  }
  return 0;
}

// Bytes that the shortest encoding of `v` takes (1 to 10).
inline constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the shortest encoding of `v` at `p`, which must have room for varint_size(v) bytes.
// Returns the position after it.
inline uint8_t* write_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Appends the shortest encoding of `v` to `out`.
inline void append_varint(std::string& out, uint64_t v) {
  uint8_t buf[kMaxVarintBytes];
  const uint8_t* end = write_varint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

inline constexpr uint64_t make_key(uint64_t number, WireType type) { return number << 3 | type; }

enum class SkipStatus : uint8_t {
  kOk,
  kTruncated,    // the value does not fit in the input, or a group is malformed or never closed
  kBadWireType,  // wire type 4, 6 or 7 where a value should start
};

struct Skipped {
  size_t size;  // bytes of the value, when status is kOk
  SkipStatus status;
};

// Measures the value of a field whose key (of wire type `type`) was just read; `in` starts right
// after that key. A group runs up to and including the end-group key that closes it.
Skipped skip_value(std::span<const uint8_t> in, uint32_t type);

// Length of the body of a group whose start key was just read, up to and including the first
// end-group key at nesting depth one, whatever its field number. Scans iteratively with a depth
// counter, so any nesting depth is fine. Returns 0 when the input ends first or an inner field is
// malformed or has wire type 6 or 7.
size_t find_group_end(std::span<const uint8_t> in);

}  // namespace proto::wire
