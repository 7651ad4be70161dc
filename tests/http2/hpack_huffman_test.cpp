// Huffman code of HPACK strings: RFC 7541 Appendix C strings, every symbol, the state-machine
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
// back from the encoder: it checks the state machine against an independent path to the same code.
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
