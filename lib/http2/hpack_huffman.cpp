#include "lib/http2/hpack_huffman.h"

#include <array>

namespace h2::hpack::huffman {
namespace {

constexpr int kSymbolCount = 257;  // 256 octets and EOS
constexpr int kEos = 256;
constexpr int kLongestCode = 30;

// Code length of each symbol, RFC 7541 Appendix B. The code there is canonical (codes of one
// length are consecutive and ordered by symbol, shorter codes come first), so the lengths alone
// determine every code; make_codes() rebuilds them and static_asserts pin a few against the RFC.
constexpr std::array<uint8_t, kSymbolCount> kCodeLength = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  //
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  //
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  //
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  //
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  //
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  //
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  //
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  //
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  //
    30,                                                               // EOS
};

constexpr std::array<uint32_t, kSymbolCount> make_codes() {
  std::array<uint32_t, kSymbolCount> codes{};
  uint32_t next = 0;
  for (int length = 1; length <= kLongestCode; ++length) {
    for (int s = 0; s < kSymbolCount; ++s) {
      if (kCodeLength[s] == length) codes[s] = next++;
    }
    if (length < kLongestCode) next <<= 1;
  }
  return codes;
}

// A complete prefix code uses up the whole code space: the last 30-bit code is all ones.
constexpr bool code_is_complete() {
  uint64_t used = 0;  // in units of 2^-30
  for (int s = 0; s < kSymbolCount; ++s) used += uint64_t{1} << (kLongestCode - kCodeLength[s]);
  return used == (uint64_t{1} << kLongestCode);
}

constexpr std::array<uint32_t, kSymbolCount> kCode = make_codes();

static_assert(code_is_complete());
static_assert(kCode['0'] == 0x0 && kCode[' '] == 0x14 && kCode['a'] == 0x3);
static_assert(kCode[0] == 0x1ff8 && kCode[255] == 0x3ffffee && kCode['~'] == 0x1ffd);
static_assert(kCode[kEos] == 0x3fffffff);

// Decoding runs a state machine over 4-bit steps. A state is an internal node of the code tree
// (the root is state 0); since no code is shorter than 5 bits, one step emits at most one symbol.
// A step is packed in 32 bits: the next state times 16 (bits 4..11, so the next lookup needs no
// shift and each step costs one AND and one load on the critical path), the flags below, and the
// symbol (bits 16..23).
constexpr uint32_t kNextMask = 0xff0;
constexpr uint32_t kEmit = 1u << 12;    // `symbol` was completed during the step
constexpr uint32_t kAccept = 1u << 13;  // stopping here is legal: 0..7 one bits since the last symbol
constexpr uint32_t kFail = 1u << 14;    // the step completed EOS
constexpr unsigned kSymbolShift = 16;

constexpr int kNodeCount = kSymbolCount - 1;  // a full binary tree with 257 leaves

struct Tree {
  // child >= 1: internal node; child < 0: leaf of symbol -1 - child. 0 means unset (the root
  // is never anyone's child).
  int16_t child[kNodeCount][2] = {};
};

constexpr Tree make_tree() {
  Tree tree;
  int used = 1;
  for (int s = 0; s < kSymbolCount; ++s) {
    int node = 0;
    for (int bit = kCodeLength[s] - 1; bit > 0; --bit) {
      int side = (kCode[s] >> bit) & 1;
      if (tree.child[node][side] == 0) tree.child[node][side] = static_cast<int16_t>(used++);
      node = tree.child[node][side];
    }
    tree.child[node][kCode[s] & 1] = static_cast<int16_t>(-1 - s);
  }
  return tree;
}

using StepTable = std::array<uint32_t, kNodeCount * 16>;  // [state << 4 | nibble]

constexpr StepTable make_steps() {
  const Tree tree = make_tree();
  bool accepting[kNodeCount] = {};
  for (int node = 0, depth = 0; depth <= 7; ++depth) {
    accepting[node] = true;
    node = tree.child[node][1];
  }
  StepTable table{};
  for (int state = 0; state < kNodeCount; ++state) {
    for (int nibble = 0; nibble < 16; ++nibble) {
      uint32_t step = 0;
      int node = state;
      for (int bit = 3; bit >= 0; --bit) {
        int child = tree.child[node][(nibble >> bit) & 1];
        if (child >= 0) {
          node = child;
          continue;
        }
        int symbol = -1 - child;
        if (symbol == kEos) {
          step |= kFail;
          node = 0;
          break;
        }
        step |= kEmit | static_cast<uint32_t>(symbol) << kSymbolShift;
        node = 0;
      }
      step |= static_cast<uint32_t>(node) << 4;
      if (!(step & kFail) && accepting[node]) step |= kAccept;
      table[state << 4 | nibble] = step;
    }
  }
  return table;
}

constexpr StepTable kSteps = make_steps();

// The common case: room for every symbol the input could hold plus one byte, so each step may
// store its symbol unconditionally and advance only when it emitted; EOS is checked at the end.
DecodeError run_unbounded(std::span<const uint8_t> in, char* out, size_t& decoded_length) {
  char* o = out;
  uint32_t step = kAccept;  // the root state, where stopping is legal
  uint32_t seen = 0;
  for (uint8_t byte : in) {
    // The nibble selects the column off the critical path; only the AND and the load are on it.
    step = (kSteps.data() + (byte >> 4))[step & kNextMask];
    *o = static_cast<char>(step >> kSymbolShift);
    o += (step & kEmit) >> 12;
    seen |= step;
    step = (kSteps.data() + (byte & 0xf))[step & kNextMask];
    *o = static_cast<char>(step >> kSymbolShift);
    o += (step & kEmit) >> 12;
    seen |= step;
  }
  if (seen & kFail) return DecodeError::kHuffmanEos;
  if (!(step & kAccept)) return DecodeError::kHuffmanBadPadding;
  decoded_length = static_cast<size_t>(o - out);
  return DecodeError::kNone;
}

// Output bounded by the caller's capacity: checks before every store.
DecodeError run_bounded(std::span<const uint8_t> in, char* out, size_t capacity, size_t& decoded_length) {
  size_t n = 0;
  uint32_t step = kAccept;
  for (uint8_t byte : in) {
    for (uint32_t nibble : {static_cast<uint32_t>(byte >> 4), static_cast<uint32_t>(byte & 0xf)}) {
      step = kSteps[(step & kNextMask) | nibble];
      if (step & kFail) return DecodeError::kHuffmanEos;
      if (step & kEmit) {
        if (n == capacity) return DecodeError::kStringTooLong;
        out[n++] = static_cast<char>(step >> kSymbolShift);
      }
    }
  }
  if (!(step & kAccept)) return DecodeError::kHuffmanBadPadding;
  decoded_length = n;
  return DecodeError::kNone;
}

}  // namespace

size_t encoded_length(std::string_view s) {
  size_t bits = 0;
  for (char c : s) bits += kCodeLength[static_cast<uint8_t>(c)];
  return (bits + 7) / 8;
}

void encode(std::string_view s, uint8_t* out) {
  // Codes enter at the low end of `pending`; whole bytes leave from the top. At most 7 bits
  // stay behind between symbols, so 7 + 30 bits never overflow the 64-bit register.
  uint64_t pending = 0;
  unsigned bits = 0;
  for (char c : s) {
    const uint8_t symbol = static_cast<uint8_t>(c);
    pending = (pending << kCodeLength[symbol]) | kCode[symbol];
    bits += kCodeLength[symbol];
    while (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<uint8_t>(pending >> bits);
    }
  }
  if (bits > 0) *out = static_cast<uint8_t>((pending << (8 - bits)) | (0xffu >> bits));
}

DecodeError decode(std::span<const uint8_t> in, char* out, size_t out_capacity,
                   size_t& decoded_length) {
  if (out_capacity > max_decoded_length(in.size())) return run_unbounded(in, out, decoded_length);
  return run_bounded(in, out, out_capacity, decoded_length);
}

}  // namespace h2::hpack::huffman
