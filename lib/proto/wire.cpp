#include "lib/proto/wire.h"

namespace proto::wire {
namespace {

// Bytes a non-group value of wire type `type` takes at the front of `in`; 0 when it does not fit
// or the type has no value of its own.
size_t scalar_size(std::span<const uint8_t> in, uint32_t type) {
  uint64_t v = 0;
  switch (type) {
    case kVarint:
      return decode_varint(in, v);
    case kFixed64:
      return in.size() >= 8 ? 8 : 0;
    case kFixed32:
      return in.size() >= 4 ? 4 : 0;
    case kBytes: {
      const size_t k = decode_varint(in, v);
      if (k == 0 || v > in.size() - k) return 0;
      return k + static_cast<size_t>(v);
    }
    default:
      return 0;
  }
}

}  // namespace

size_t find_group_end(std::span<const uint8_t> in) {
  uint64_t depth = 1;
  size_t pos = 0;
  while (true) {
    uint64_t key = 0;
    const size_t k = decode_varint(in.subspan(pos), key);
    if (k == 0) return 0;
    pos += k;
    const uint32_t type = static_cast<uint32_t>(key & 7);
    if (type == kStartGroup) {
      ++depth;
    } else if (type == kEndGroup) {
      if (--depth == 0) return pos;
    } else {
      const size_t n = scalar_size(in.subspan(pos), type);
      if (n == 0) return 0;  // malformed, or wire type 6 or 7
      pos += n;
    }
  }
}

Skipped skip_value(std::span<const uint8_t> in, uint32_t type) {
  switch (type) {
    case kVarint:
    case kFixed64:
    case kFixed32:
    case kBytes: {
      const size_t n = scalar_size(in, type);
      return n == 0 ? Skipped{0, SkipStatus::kTruncated} : Skipped{n, SkipStatus::kOk};
    }
    case kStartGroup: {
      const size_t n = find_group_end(in);
      return n == 0 ? Skipped{0, SkipStatus::kTruncated} : Skipped{n, SkipStatus::kOk};
    }
    default:
      return {0, SkipStatus::kBadWireType};
  }
}

}  // namespace proto::wire
