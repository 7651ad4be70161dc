#pragma once
// The static Huffman code of HPACK string literals (RFC 7541 §5.2, Appendix B).
// Pure functions over caller-provided buffers; nothing here allocates.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/http2/hpack_error.h"

namespace h2::hpack::huffman {

// Bytes that `s` takes once coded, the final padding included.
size_t encoded_length(std::string_view s);

// Writes the code of `s` to out[0 .. encoded_length(s)), padding the last byte with ones.
void encode(std::string_view s, uint8_t* out);

// No symbol is shorter than 5 bits, so n coded bytes decode to at most this many bytes.
constexpr size_t max_decoded_length(size_t n) { return n * 8 / 5; }

// Decodes `in` into out[0 .. out_capacity) and sets `decoded_length`; the bytes of `out` past
// the result may be overwritten. Errors: kHuffmanEos (EOS symbol in the data),
// kHuffmanBadPadding (more than 7 bits of padding, or padding that is not all ones),
// kStringTooLong (the output would pass out_capacity). With out_capacity above
// max_decoded_length(in.size()) only the first two can happen, and decoding takes a faster path.
DecodeError decode(std::span<const uint8_t> in, char* out, size_t out_capacity,
                   size_t& decoded_length);

}  // namespace h2::hpack::huffman
