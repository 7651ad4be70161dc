#pragma once
// Outcomes of HPACK decoding (RFC 7541). Every value other than kNone is a connection error
// (RFC 7540 §4.3: COMPRESSION_ERROR), because the peers' dynamic tables can no longer agree.
#include <cstdint>

namespace h2::hpack {

enum class DecodeError : uint8_t {
  kNone,
  kTruncated,                  // input ended inside an integer or string (primitive decoders only)
  kIntegerOverflow,            // an integer that does not fit 32 bits (RFC 7541 §5.1)
  kStringTooLong,              // a string over kMaxStringLength, announced or Huffman-decoded
  kHuffmanEos,                 // the EOS symbol inside Huffman data (RFC 7541 §5.2)
  kHuffmanBadPadding,          // padding over 7 bits or not the high bits of EOS (RFC 7541 §5.2)
  kBadIndex,                   // index 0, or past the static and dynamic tables (RFC 7541 §2.3.3)
  kTableSizeTooLarge,          // a dynamic table size update above the agreed limit (RFC 7541 §6.3)
  kTableSizeUpdateNotAtStart,  // a size update after the first field of a block (RFC 7541 §4.2)
  kIncompleteBlock,            // the block ended inside a representation
};

// Short text for log lines; never null.
const char* describe(DecodeError error);

}  // namespace h2::hpack
