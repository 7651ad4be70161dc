#pragma once
// The 5-byte prefix in front of every gRPC message on a stream: a compressed flag, then the
// payload's length as an unsigned big-endian 32-bit number.
#include <cstddef>
#include <cstdint>
#include <span>

namespace rpc {

inline constexpr size_t kMessagePrefixSize = 5;

struct MessagePrefix {
  uint8_t flag = 0;     // 0: not compressed; 1: compressed with the request's encoding; others invalid
  uint32_t length = 0;  // the payload bytes that follow
};

constexpr MessagePrefix parse_message_prefix(std::span<const uint8_t, kMessagePrefixSize> in) {
  return {in[0], uint32_t{in[1]} << 24 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 8 | uint32_t{in[4]}};
}

constexpr void write_message_prefix(MessagePrefix prefix, std::span<char, kMessagePrefixSize> out) {
  out[0] = static_cast<char>(prefix.flag);
  out[1] = static_cast<char>(prefix.length >> 24);
  out[2] = static_cast<char>(prefix.length >> 16);
  out[3] = static_cast<char>(prefix.length >> 8);
  out[4] = static_cast<char>(prefix.length);
}

}  // namespace rpc
