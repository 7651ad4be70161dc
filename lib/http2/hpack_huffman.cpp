#include "lib/http2/hpack_huffman.h"

#include <array>
#include <bit>
#include <cstring>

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

// Decoding reads the input through a 64-bit window whose top `bits` bits are the unread code.
// The code is canonical, so the length of the code at the top of the window is the smallest L
// whose first L bits fall below kLimit[L] (codes of length L are kFirst[L] .. kLimit[L] - 1);
// kSorted lists the symbols by code, which gives the symbol. A 12-bit table serves the common
// case at once: up to two whole codes that start the window.
struct Canonical {
  uint32_t first[kLongestCode + 1] = {};
  uint32_t limit[kLongestCode + 1] = {};
  uint16_t offset[kLongestCode + 1] = {};  // index in `sorted` of the first code of each length
  uint16_t sorted[kSymbolCount] = {};
};

constexpr Canonical make_canonical() {
  Canonical c;
  uint32_t next = 0;
  uint16_t at = 0;
  for (int length = 1; length <= kLongestCode; ++length) {
    c.first[length] = next;
    c.offset[length] = at;
    for (int s = 0; s < kSymbolCount; ++s) {
      if (kCodeLength[s] == length) {
        c.sorted[at++] = static_cast<uint16_t>(s);
        ++next;
      }
    }
    c.limit[length] = next;
    next <<= 1;
  }
  return c;
}

constexpr Canonical kCanonical = make_canonical();
constexpr int kShortestCode = 5;
static_assert(kCanonical.limit[kLongestCode] == uint32_t{1} << kLongestCode);  // complete code
static_assert(kCanonical.first[kShortestCode - 1] == 0 && kCanonical.limit[kShortestCode - 1] == 0);

// Length of the code whose first bits are the top 30 bits of `window`, trying lengths from
// `shortest` up (every code is at least that long); the symbol goes to `symbol`.
constexpr int canonical_code(uint32_t window30, int shortest, int& symbol) {
  int length = shortest;
  uint32_t code = window30 >> (kLongestCode - length);
  while (code >= kCanonical.limit[length]) {
    ++length;
    code = window30 >> (kLongestCode - length);
  }
  symbol = kCanonical.sorted[kCanonical.offset[length] + (code - kCanonical.first[length])];
  return length;
}

// One entry per value of the window's top 12 bits: the codes that start it whole, at most two.
// Bits 0..7 hold the bits they take (0: the first code is longer than 12 bits), bits 8..15 how
// many they are, then the first symbol (bits 16..23) and the second (bits 24..31), so that the
// pair is stored with one 16-bit write.
constexpr int kPeekBits = 12;
using PeekTable = std::array<uint32_t, 1 << kPeekBits>;

constexpr PeekTable make_peek_table() {
  PeekTable table{};
  for (uint32_t v = 0; v < table.size(); ++v) {
    int first = 0;
    const int length = canonical_code(v << (kLongestCode - kPeekBits), kShortestCode, first);
    if (length > kPeekBits) continue;
    int second = 0;
    const uint32_t rest = (v << length) & ((1u << kPeekBits) - 1);
    const int length2 = canonical_code(rest << (kLongestCode - kPeekBits), kShortestCode, second);
    if (length + length2 <= kPeekBits) {
      table[v] = static_cast<uint32_t>(length + length2) | 2u << 8 | static_cast<uint32_t>(first) << 16 |
                 static_cast<uint32_t>(second) << 24;
    } else {
      table[v] = static_cast<uint32_t>(length) | 1u << 8 | static_cast<uint32_t>(first) << 16;
    }
  }
  return table;
}

constexpr PeekTable kPeek = make_peek_table();
static_assert(kPeek[0] == (10u | 2u << 8 | uint32_t{'0'} << 16 | uint32_t{'0'} << 24));
static_assert(kPeek[0xfff] == 0);  // the prefix of codes of 13 bits and more

constexpr unsigned peek_bits(uint32_t entry) { return entry & 0xff; }
constexpr unsigned peek_count(uint32_t entry) { return (entry >> 8) & 0xff; }

// Takes the whole bytes of the next 8 into the window (which then holds 56 bits or more); the
// bits that pass the window's end are read again, identically, by the next refill.
inline void refill8(const uint8_t*& p, uint64_t& window, unsigned& bits) {
  uint64_t next;
  std::memcpy(&next, p, sizeof next);
  if constexpr (std::endian::native == std::endian::little) next = __builtin_bswap64(next);
  window |= next >> bits;
  p += (63 - bits) >> 3;
  bits |= 56;
}

// Decodes the input in order, so the first fault met is the one reported. Without kBounded the
// caller has room for every symbol the input could hold plus one byte, so two symbols may be
// stored where one was decoded.
template <bool kBounded>
DecodeError run(std::span<const uint8_t> in, char* out, size_t capacity, size_t& decoded_length) {
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  char* o = out;
  char* const out_end = out + capacity;
  uint64_t window = 0;
  unsigned bits = 0;

  // Stores the entry's first `count` symbols; false when they do not fit.
  auto emit = [&](uint32_t entry, unsigned count) {
    if constexpr (kBounded) {
      if (static_cast<size_t>(out_end - o) < count) return false;
      o[0] = static_cast<char>(entry >> 16);
      if (count == 2) o[1] = static_cast<char>(entry >> 24);
    } else {
      const uint16_t pair = static_cast<uint16_t>(entry >> 16);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(o, &pair, 2);
      } else {
        o[0] = static_cast<char>(pair);
        o[1] = static_cast<char>(pair >> 8);
      }
    }
    o += count;
    return true;
  };
  // Decodes one code longer than the table's reach; false on EOS or no room.
  DecodeError long_error = DecodeError::kNone;
  auto emit_long = [&](int symbol, unsigned length) {
    if (symbol == kEos) {
      long_error = DecodeError::kHuffmanEos;
      return false;
    }
    if (kBounded && o == out_end) {
      long_error = DecodeError::kStringTooLong;
      return false;
    }
    *o++ = static_cast<char>(symbol);
    window <<= length;
    bits -= length;
    return true;
  };

  while (end - p >= 8) {
    refill8(p, window, bits);
    // The window holds 56 bits or more, room for four lookups of 12.
    uint32_t entry = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      entry = kPeek[window >> (64 - kPeekBits)];
      if (entry == 0) break;
      if (!emit(entry, peek_count(entry))) return DecodeError::kStringTooLong;
      window <<= peek_bits(entry);
      bits -= peek_bits(entry);
    }
    if (entry != 0 || bits < kLongestCode) continue;  // a long code may not be whole yet
    int symbol = 0;
    const int length = canonical_code(static_cast<uint32_t>(window >> 34), kPeekBits + 1, symbol);
    if (!emit_long(symbol, static_cast<unsigned>(length))) return long_error;
  }

  // The last bytes, taken one at a time so that no read passes the input.
  for (;;) {
    while (bits <= 56 && p < end) {
      window |= uint64_t{*p++} << (56 - bits);
      bits += 8;
    }
    if (bits == 0) break;
    const uint32_t entry = kPeek[window >> (64 - kPeekBits)];
    if (entry != 0) {
      unsigned taken = peek_bits(entry);
      unsigned count = peek_count(entry);
      if (taken > bits && count == 2) {  // the second code runs into the zeros past the input
        taken = kCodeLength[(entry >> 16) & 0xff];
        count = 1;
      }
      if (taken > bits) break;  // the bits left are not a whole code
      if (!emit(entry, count)) return DecodeError::kStringTooLong;
      window <<= taken;
      bits -= taken;
      continue;
    }
    int symbol = 0;
    const int length = canonical_code(static_cast<uint32_t>(window >> 34), kPeekBits + 1, symbol);
    if (static_cast<unsigned>(length) > bits) break;
    if (!emit_long(symbol, static_cast<unsigned>(length))) return long_error;
  }

  // What is left must be padding: at most 7 bits, all ones (the start of EOS).
  if (bits > 7 || (bits > 0 && (~window >> (64 - bits)) != 0)) return DecodeError::kHuffmanBadPadding;
  decoded_length = static_cast<size_t>(o - out);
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
  if (out_capacity > max_decoded_length(in.size())) return run<false>(in, out, out_capacity, decoded_length);
  return run<true>(in, out, out_capacity, decoded_length);
}

}  // namespace h2::hpack::huffman
