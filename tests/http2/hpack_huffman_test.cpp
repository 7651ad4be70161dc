// Huffman code of HPACK strings: RFC 7541 Appendix C strings, every symbol at every bit offset, the
// decoder against a bit-by-bit reference, and the padding and EOS rules of RFC 7541 §5.2.
#include "lib/http2/hpack_huffman.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"

namespace h2::hpack {
namespace {

using testsupport::bytes_from_hex;

std::vector<uint8_t> encode(std::string_view s) {
  std::vector<uint8_t> out(huffman::encoded_length(s));
  huffman::encode(s, out.data());
  return out;
}

struct Decoded {
  DecodeError error;
  std::string text;
};

Decoded decode(const std::vector<uint8_t>& in, size_t capacity) {
  std::string out(capacity, '\0');
  size_t n = 0;
  DecodeError error = huffman::decode(in, out.data(), capacity, n);
  if (error != DecodeError::kNone) return {error, {}};
  out.resize(n);
  return {error, out};
}

Decoded decode(const std::vector<uint8_t>& in) {
  return decode(in, huffman::max_decoded_length(in.size()));
}

// The string literals of RFC 7541 Appendix C.4 and C.6.
struct Vector {
  std::string_view plain;
  std::string_view coded;
};
const Vector kRfcVectors[] = {
    {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
    {"no-cache", "a8eb 1064 9cbf"},
    {"custom-key", "25a8 49e9 5ba9 7d7f"},
    {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
    {"302", "6402"},
    {"307", "640e ff"},
    {"private", "aec3 771a 4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
    {"Mon, 21 Oct 2013 20:13:22 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff"},
    {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
    {"gzip", "9bd9 ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 "
     "03ed 4ee5 b106 3d50 07"},
    {"", ""},
};

TEST(HpackHuffman, RfcStringsEncodeAndDecode) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(std::string(v.plain));
    const std::vector<uint8_t> coded = bytes_from_hex(v.coded);
    EXPECT_EQ(huffman::encoded_length(v.plain), coded.size());
    EXPECT_EQ(encode(v.plain), coded);
    const Decoded d = decode(coded);
    EXPECT_EQ(d.error, DecodeError::kNone);
    EXPECT_EQ(d.text, v.plain);
  }
}

// A reference decoder that walks bit by bit through the code of each symbol, with the codes read
// back from the encoder: it checks the table-driven decoder against an independent path to the same code.
class ReferenceDecoder {
 public:
  ReferenceDecoder() {
    for (int s = 0; s < 256; ++s) {
      const std::string one(1, static_cast<char>(s));
      // Eight copies fill whole bytes, so the coded length in bytes is the code length in bits.
      const int length = static_cast<int>(huffman::encoded_length(std::string(8, static_cast<char>(s))));
      const std::vector<uint8_t> coded = encode(one);
      uint64_t bits = 0;
      for (uint8_t b : coded) bits = bits << 8 | b;
      const uint64_t code = bits >> (coded.size() * 8 - length);
      codes_[{length, code}] = s;
    }
  }

  Decoded decode(const std::vector<uint8_t>& in) const {
    std::string out;
    uint64_t code = 0;
    int length = 0;
    for (uint8_t byte : in) {
      for (int bit = 7; bit >= 0; --bit) {
        code = code << 1 | ((byte >> bit) & 1);
        ++length;
        if (length == 30 && code == 0x3fffffff) return {DecodeError::kHuffmanEos, {}};
        auto it = codes_.find({length, code});
        if (it != codes_.end()) {
          out.push_back(static_cast<char>(it->second));
          code = 0;
          length = 0;
        }
      }
    }
    if (length > 7 || code != (uint64_t{1} << length) - 1) return {DecodeError::kHuffmanBadPadding, {}};
    return {DecodeError::kNone, out};
  }

 private:
  std::map<std::pair<int, uint64_t>, int> codes_;
};

TEST(HpackHuffman, EverySymbolRoundTrips) {
  std::string all;
  for (int s = 0; s < 256; ++s) {
    const std::string one(1, static_cast<char>(s));
    const Decoded d = decode(encode(one));
    ASSERT_EQ(d.error, DecodeError::kNone) << s;
    EXPECT_EQ(d.text, one) << s;
    all.push_back(static_cast<char>(s));
  }
  const Decoded d = decode(encode(all));
  ASSERT_EQ(d.error, DecodeError::kNone);
  EXPECT_EQ(d.text, all);
}

TEST(HpackHuffman, AgreesWithBitwiseReferenceOnEveryShortInput) {
  const ReferenceDecoder reference;
  std::vector<uint8_t> in;
  for (int n = 0; n < 256 + 65536; ++n) {
    in = n < 256 ? std::vector<uint8_t>{static_cast<uint8_t>(n)}
                 : std::vector<uint8_t>{static_cast<uint8_t>((n - 256) >> 8), static_cast<uint8_t>(n)};
    const Decoded got = decode(in);
    const Decoded want = reference.decode(in);
    ASSERT_EQ(got.error, want.error) << n;
    ASSERT_EQ(got.text, want.text) << n;
    // A valid code is unique: the padding is forced, so re-encoding gives the input back.
    if (got.error == DecodeError::kNone) {
      ASSERT_EQ(encode(got.text), in) << n;
    }
  }
}

TEST(HpackHuffman, AgreesWithBitwiseReferenceOnRandomInputs) {
  const ReferenceDecoder reference;
  std::mt19937 rng(7541);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> in(rng() % 24);
    // Mostly valid codes of random text with a random last byte, plus raw random bytes.
    if (round % 2 == 0) {
      std::string text(rng() % 16, '\0');
      for (char& c : text) c = static_cast<char>(rng());
      in = encode(text);
      if (!in.empty() && round % 4 == 0) in.back() = static_cast<uint8_t>(rng());
    } else {
      for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    }
    const Decoded got = decode(in);
    const Decoded want = reference.decode(in);
    ASSERT_EQ(got.error, want.error) << round;
    ASSERT_EQ(got.text, want.text) << round;
  }
}

TEST(HpackHuffman, RandomTextRoundTrips) {
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 200, '\0');
    // Alternate printable text (short codes) and arbitrary octets (codes up to 30 bits).
    for (char& c : text) c = static_cast<char>(round % 2 ? rng() : 32 + rng() % 95);
    const std::vector<uint8_t> coded = encode(text);
    // The exact output size is enough capacity: bound checks must not cut a valid string.
    const Decoded d = decode(coded, text.size());
    ASSERT_EQ(d.error, DecodeError::kNone);
    ASSERT_EQ(d.text, text);
  }
}

// Code and length of each symbol read back from the encoder, EOS (256) from RFC 7541 Appendix B.
struct Code {
  uint32_t bits;
  int length;
};
std::vector<Code> symbol_codes() {
  std::vector<Code> codes(257);
  for (int s = 0; s < 256; ++s) {
    const int length = static_cast<int>(huffman::encoded_length(std::string(8, static_cast<char>(s))));
    const std::vector<uint8_t> coded = encode(std::string(1, static_cast<char>(s)));
    uint64_t v = 0;
    for (uint8_t b : coded) v = v << 8 | b;
    codes[s] = {static_cast<uint32_t>(v >> (coded.size() * 8 - length)), length};
  }
  codes[256] = {0x3fffffff, 30};
  return codes;
}

// Writes codes bit by bit; finish() pads the last byte with `pad` bits of ones and more zeros.
class BitWriter {
 public:
  void put(Code c) {
    for (int bit = c.length - 1; bit >= 0; --bit) put_bit((c.bits >> bit) & 1);
  }
  void put_bit(int b) {
    if (used_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
    ++used_;
  }
  std::vector<uint8_t> finish_with_ones() {
    while (used_ % 8 != 0) put_bit(1);
    return out_;
  }
  std::vector<uint8_t> finish_with_zeros() {
    while (used_ % 8 != 0) put_bit(0);
    return out_;
  }

 private:
  std::vector<uint8_t> out_;
  size_t used_ = 0;
};

// Every symbol, EOS included, at every bit offset and at every distance from the input's end, so
// that each one goes through the table, the long-code path and the last bytes' path.
TEST(HpackHuffman, EverySymbolAtEveryOffsetAgreesWithReference) {
  const ReferenceDecoder reference;
  const std::vector<Code> codes = symbol_codes();
  for (int s = 0; s < 257; ++s) {
    for (int lead = 0; lead < 8; ++lead) {       // 'a' (5 bits) times lead: every offset mod 8
      for (int trail = 0; trail < 14; trail += 3) {  // '0' codes after it, to leave it 0..8+ bytes from the end
        BitWriter w;
        for (int i = 0; i < lead; ++i) w.put(codes['a']);
        w.put(codes[s]);
        for (int i = 0; i < trail; ++i) w.put(codes['0']);
        for (const std::vector<uint8_t>& in : {w.finish_with_ones(), w.finish_with_zeros()}) {
          SCOPED_TRACE(::testing::Message() << "symbol " << s << " lead " << lead << " trail " << trail);
          const Decoded want = reference.decode(in);
          const Decoded got = decode(in);
          ASSERT_EQ(got.error, want.error);
          ASSERT_EQ(got.text, want.text);
          if (s == 256) {
            ASSERT_EQ(got.error, DecodeError::kHuffmanEos);
          }
          // The tight bound takes the checked path: same result when the text fits.
          if (want.error == DecodeError::kNone) {
            const Decoded tight = decode(in, want.text.size());
            ASSERT_EQ(tight.error, DecodeError::kNone);
            ASSERT_EQ(tight.text, want.text);
          }
        }
      }
    }
  }
}

// Long random inputs, valid and not, mixing short and long codes, against the reference.
TEST(HpackHuffman, AgreesWithBitwiseReferenceOnLongRandomInputs) {
  const ReferenceDecoder reference;
  const std::vector<Code> codes = symbol_codes();
  std::mt19937 rng(2054);
  for (int round = 0; round < 4000; ++round) {
    BitWriter w;
    const int symbols = static_cast<int>(rng() % 120);
    for (int i = 0; i < symbols; ++i) {
      // Mostly printable text; now and then any octet; rarely EOS.
      const unsigned kind = rng() % 64;
      const int s = kind == 0 ? 256 : kind < 8 ? static_cast<int>(rng() % 256) : 32 + static_cast<int>(rng() % 95);
      w.put(codes[s]);
    }
    // Padding: ones (valid when short), zeros, or extra ones past a byte.
    const unsigned ending = rng() % 4;
    if (ending == 3) {
      for (int i = 0; i < 8 + static_cast<int>(rng() % 20); ++i) w.put_bit(1);
    }
    const std::vector<uint8_t> in = ending == 1 ? w.finish_with_zeros() : w.finish_with_ones();
    const Decoded want = reference.decode(in);
    const Decoded got = decode(in);
    ASSERT_EQ(got.error, want.error) << round;
    ASSERT_EQ(got.text, want.text) << round;
  }
}

// With a bounded output the first fault met in the input is reported: running out of room
// before an EOS is kStringTooLong, after it kHuffmanEos; a string that fits exactly decodes.
TEST(HpackHuffman, BoundedOutputReportsTheFirstFault) {
  const std::vector<Code> codes = symbol_codes();
  const std::string text = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity\x80\xff~";
  BitWriter valid;
  BitWriter with_eos;
  for (char c : text) {
    valid.put(codes[static_cast<uint8_t>(c)]);
    with_eos.put(codes[static_cast<uint8_t>(c)]);
  }
  with_eos.put(codes[256]);
  with_eos.put(codes['a']);
  const std::vector<uint8_t> ok = valid.finish_with_ones();
  const std::vector<uint8_t> eos = with_eos.finish_with_ones();
  for (size_t capacity = 0; capacity <= text.size() + 1; ++capacity) {
    SCOPED_TRACE(capacity);
    const Decoded d = decode(ok, capacity);
    EXPECT_EQ(d.error, capacity < text.size() ? DecodeError::kStringTooLong : DecodeError::kNone);
    if (capacity >= text.size()) {
      EXPECT_EQ(d.text, text);
    }
    EXPECT_EQ(decode(eos, capacity).error,
              capacity < text.size() ? DecodeError::kStringTooLong : DecodeError::kHuffmanEos);
  }
  EXPECT_EQ(decode(eos).error, DecodeError::kHuffmanEos);
}

TEST(HpackHuffman, PaddingAndEosRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> coded;
    DecodeError error;
  };
  const Case cases[] = {
      {"EOS alone, padded with ones", bytes_from_hex("ff ff ff ff"), DecodeError::kHuffmanEos},
      {"EOS after a symbol", bytes_from_hex("1f ff ff ff ff"), DecodeError::kHuffmanEos},  // 'a' = 00011
      {"a whole byte of padding", bytes_from_hex("ff"), DecodeError::kHuffmanBadPadding},
      {"a symbol, then 11 bits of padding", bytes_from_hex("1f ff"), DecodeError::kHuffmanBadPadding},
      {"padding of zeros", bytes_from_hex("18"), DecodeError::kHuffmanBadPadding},      // 'a' 000
      {"padding of mixed bits", bytes_from_hex("1d"), DecodeError::kHuffmanBadPadding},  // 'a' 101
      {"a code cut short", bytes_from_hex("fe"), DecodeError::kHuffmanBadPadding},
      {"3 bits of padding", encode("a"), DecodeError::kNone},
      {"7 bits of padding", encode("aaaaa"), DecodeError::kNone},  // 25 bits of code
      {"no padding", encode("aaaaaaaa"), DecodeError::kNone},      // 40 bits of code
      {"EOS inside a long input", bytes_from_hex("1f ff ff ff ff 18 c6 31 8c 63 18 c6 31 8c 63"), DecodeError::kHuffmanEos},
      {"a long input, then a whole byte of padding",
       bytes_from_hex("18 c6 31 8c 63 18 c6 31 8c 63 ff"), DecodeError::kHuffmanBadPadding},  // 'a' x 16
      {"a long input, then 29 bits of ones",
       bytes_from_hex("18 c6 31 8c 63 18 c6 31 8c 63 ff ff ff f8"), DecodeError::kHuffmanBadPadding},
      {"a long input, then padding of zeros",
       bytes_from_hex("18 c6 31 8c 63 18 c6 31 8c 63 18"), DecodeError::kHuffmanBadPadding},
  };
  const ReferenceDecoder reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.coded).error, c.error);
    EXPECT_EQ(reference.decode(c.coded).error, c.error);
  }
}

TEST(HpackHuffman, OutputCapacityIsEnforced) {
  const std::vector<uint8_t> coded = encode("custom-value");
  EXPECT_EQ(decode(coded, 12).error, DecodeError::kNone);
  EXPECT_EQ(decode(coded, 11).error, DecodeError::kStringTooLong);
  EXPECT_EQ(decode(coded, 0).error, DecodeError::kStringTooLong);
  EXPECT_EQ(decode({}, 0).error, DecodeError::kNone);
}

}  // namespace
}  // namespace h2::hpack
