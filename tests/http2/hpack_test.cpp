// HPACK block decoder and encoder: RFC 7541 primitives and Appendix C examples, the decoding
// errors, dynamic table size updates, the encoder's policy, and encoder/decoder round trips.
// Every decoder input is also fed split at every byte boundary and one byte at a time.
#include "lib/http2/hpack.h"
#include "lib/http2/hpack_huffman.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"

namespace h2::hpack {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

using testsupport::compact_hex;
using testsupport::bytes_from_hex;

// The view's length sets how many bytes are copied, so NUL bytes inside a block survive. That
// holds only if the caller's string was itself built with an explicit length.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Both views are copied into owned strings, so the fields can still be compared after the decoder
// has gone on to other input. Fields pile up across blocks when one sink serves several
// decode_block calls.
class CollectingSink : public FieldSink {
 public:
  void on_field(std::string_view name, std::string_view value) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
  Fields fields;
};

// What one pass over a block produced. A failing block can still have fields here, since those
// before the fault were already delivered.
struct Outcome {
  DecodeError error = DecodeError::kNone;
  Fields fields;
};

// Feeds `block` as fragments ending at each of `cuts` (ascending, within the block) and then
// the rest, and ends the block. Returns the first error and the fields delivered before it.
Outcome decode_cut(Decoder& decoder, const std::vector<uint8_t>& block, const std::vector<size_t>& cuts) {
  CollectingSink sink;
  Outcome outcome;
  // A block is one begin_block, any number of feeds and one end_block. The decoder belongs to the
  // caller, so its dynamic table carries over from one decode_cut call to the next.
  decoder.begin_block();
  size_t at = 0;
  // After an error the remaining fragments are skipped, which keeps the first error, though `at`
  // still advances. A cut at 0 makes the first fragment empty and a cut at block.size() makes the
  // last one empty, so empty feeds are exercised as well.
  auto feed_to = [&](size_t end) {
    if (outcome.error == DecodeError::kNone) {
      outcome.error = decoder.feed(std::span<const uint8_t>(block.data() + at, end - at), sink);
    }
    at = end;
  };
  for (size_t cut : cuts) feed_to(cut);
  feed_to(block.size());
  // A feed cannot tell a truncated block from one whose next fragment is still to come, so the
  // truncation cases depend on this call to report kIncompleteBlock. It is skipped when a feed has
  // failed, so that it cannot replace that error.
  if (outcome.error == DecodeError::kNone) outcome.error = decoder.end_block();
  outcome.fields = std::move(sink.fields);
  return outcome;
}

// The ways every block is fed: whole, cut in two at offset k (k = 0 .. longest), one byte at a time.
struct Split {
  enum Kind { kWhole, kAt, kPerByte } kind;
  size_t at = 0;
  // Turns the split into the offsets decode_cut expects. For a 3-byte block kPerByte gives 1 and
  // 2, and decode_cut's final feed supplies the third byte. The offset for kAt is clamped because
  // one split serves a whole sequence, whose shorter blocks may end before it.
  std::vector<size_t> cuts(size_t size) const {
    std::vector<size_t> out;
    if (kind == kAt) out.push_back(std::min(at, size));
    if (kind == kPerByte) {
      for (size_t i = 1; i < size; ++i) out.push_back(i);
    }
    return out;
  }
  std::string describe() const {
    return kind == kWhole ? "whole" : kind == kPerByte ? "per byte" : "cut at " + std::to_string(at);
  }
};

// For a 2-byte block this gives five splits: whole, per byte, and cuts at 0, 1 and 2. The work for
// one block therefore grows with the square of its length.
std::vector<Split> splits_for(size_t longest) {
  std::vector<Split> out = {{Split::kWhole}, {Split::kPerByte}};
  for (size_t k = 0; k <= longest; ++k) out.push_back({Split::kAt, k});
  return out;
}

// Copies the table in index order, at(0) being the newest entry, so the result compares directly
// with the newest-first lists in the tests.
Fields table_of(const DynamicTable& t) {
  Fields out;
  for (uint32_t i = 0; i < t.count(); ++i) out.emplace_back(std::string(t.at(i).name), std::string(t.at(i).value));
  return out;
}

// ---- Primitives (RFC 7541 §5, Appendix C.1) ----

TEST(HpackInteger, EncodesAndDecodes) {
  // `flags` holds the representation's pattern bits, which share the first byte with the prefix.
  // `hex` is used in both directions, as the expected encoding and as the decoder's input.
  struct Case {
    uint32_t value;
    uint8_t prefix_bits;
    uint8_t flags;
    std::string_view hex;
  };
  // A value below the prefix maximum sits in the first byte; otherwise the prefix is filled with
  // ones and the rest follows in 7-bit groups, lowest first. 16384 + 127 with 7 bits gives 7f,
  // then 16384 as the groups 0, 0, 1: 80 80 01. 0xffffffff needs five groups after the prefix, six
  // bytes in all.
  const Case cases[] = {
      {10, 5, 0x00, "0a"},         // C.1.1
      {1337, 5, 0x00, "1f9a0a"},   // C.1.2
      {42, 8, 0x00, "2a"},         // C.1.3
      {30, 5, 0xe0, "fe"},         // pattern bits above the prefix are kept
      {31, 5, 0x00, "1f00"},       // exactly the prefix maximum takes a zero continuation
      {0, 1, 0x00, "00"},
      {1, 1, 0xfe, "ff00"},
      {126, 7, 0x80, "fe"},
      {127, 7, 0x80, "ff00"},
      {128, 7, 0x80, "ff01"},
      {255, 8, 0x00, "ff00"},
      {16383 + 127, 7, 0x00, "7fff7f"},
      {16384 + 127, 7, 0x00, "7f808001"},
      {0xffffffff, 8, 0x00, "ff80feffff0f"},
      {0xffffffff, 5, 0x00, "1fe0ffffff0f"},
      {0xffffffff, 1, 0x00, "01feffffff0f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    uint8_t buf[kMaxIntegerLength];
    const size_t n = encode_integer(c.value, c.prefix_bits, c.flags, buf);
    EXPECT_EQ(compact_hex({reinterpret_cast<char*>(buf), n}), c.hex);

    std::vector<uint8_t> in = bytes_from_hex(c.hex);
    in.push_back(0x85);  // trailing bytes belong to whatever follows
    uint32_t value = 0;
    size_t consumed = 0;
    ASSERT_EQ(decode_integer(in, c.prefix_bits, value, consumed), DecodeError::kNone);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(consumed, n);
    // Each proper prefix of the encoding, the empty one included, must give kTruncated and not an
    // overflow or a wrong value. This is what lets a caller tell "wait for more bytes" from a real
    // error.
    for (size_t cut = 0; cut < n; ++cut) {
      EXPECT_EQ(decode_integer(std::span(in.data(), cut), c.prefix_bits, value, consumed),
                DecodeError::kTruncated);
    }
  }
}

TEST(HpackInteger, RejectsWhatDoesNotFit32Bits) {
  struct Case {
    std::string_view hex;
    uint8_t prefix_bits;
  };
  // The first row shows the limit: ff gives 255 and the groups 01, 7e, 7f, 7f, 0f add 0xffffff01,
  // which makes exactly 2^32. The same bytes with 80 in place of 81 are the largest value accepted
  // in the test above. Length counts too, so padding with zero groups is refused even when the sum
  // is small.
  const Case cases[] = {
      {"ff81feffff0f", 8},      // 2^32
      {"1fe1ffffff0f", 5},      // 2^32
      {"1fffffffff7f", 5},      // far above
      {"1f8080808010", 5},      // a fifth group over 4 bits
      {"1f808080808000", 5},    // value 31, but a sixth group: longer than any 32-bit value needs
      {"ff8080808080808080", 8},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    size_t consumed = 0;
    EXPECT_EQ(decode_integer(bytes_from_hex(c.hex), c.prefix_bits, value, consumed), DecodeError::kIntegerOverflow)
        << c.hex;
  }
}

TEST(HpackString, EncodesLiterals) {
  struct Case {
    std::string value;
    HuffmanPolicy huffman;
    std::string hex;
  };
  // The first byte holds the Huffman flag 0x80 and a 7-bit length of the octets as sent.
  // "custom-key" shrinks from 10 to 8 bytes, hence 88. A tie stays plain under kWhenShorter. A
  // length of 127 fills the prefix and so needs the extra 00.
  const Case cases[] = {
      {"", HuffmanPolicy::kWhenShorter, "00"},
      {"", HuffmanPolicy::kAlways, "80"},
      {"custom-key", HuffmanPolicy::kNever, "0a637573746f6d2d6b6579"},
      {"custom-key", HuffmanPolicy::kWhenShorter, "8825a849e95ba97d7f"},
      {"\xff", HuffmanPolicy::kWhenShorter, "01ff"},  // 26 bits would take 4 bytes
      {"\xff", HuffmanPolicy::kAlways, "84fffffbbf"},
      {"307", HuffmanPolicy::kWhenShorter, "03333037"},  // a tie: 3 bytes either way
      {std::string(127, 'x'), HuffmanPolicy::kNever, "7f00" + compact_hex(std::string(127, 'x'))},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string checks that encode_string appends. An overwrite would lose
    // the six characters compared below.
    std::string out = "prefix";
    encode_string(c.value, c.huffman, out);
    EXPECT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(compact_hex(out.substr(6)), c.hex) << c.value;
  }
}

// ---- RFC 7541 Appendix C ----

struct Block {
  // The digits are grouped with spaces, which have to be removed before a comparison with
  // compact_hex output.
  std::string_view hex;
  Fields fields;
  Fields table;  // dynamic table afterwards, newest first
  // Table size in HPACK's accounting: name length plus value length plus 32 for each entry.
  // custom-key with custom-header is 10 + 13 + 32 = 55.
  uint32_t size;
};

// Blocks of one sequence run in order on a single decoder or encoder. Later blocks refer to
// entries that earlier ones added, so they cannot be reordered or tested alone.
struct Sequence {
  const char* name;
  uint32_t table_size;
  // Read by the encoder test alone; the decoder learns from each string's own flag whether it is
  // Huffman-coded.
  HuffmanPolicy huffman;
  bool our_encoder_output;  // whether our encoder's choices reproduce the example byte for byte
  std::vector<Block> blocks;
};

const Fields kC3Request1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kC3Request2 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
                            {"cache-control", "no-cache"}};
const Fields kC3Request3 = {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                            {":authority", "www.example.com"}, {"custom-key", "custom-value"}};
// The expected tables after the three requests. They grow by 10 + 15 + 32 = 57, then 13 + 8 + 32 =
// 53, then 10 + 12 + 32 = 54, which gives the sizes 57, 110 and 164. Nothing is evicted at 4096.
const Fields kC3Table1 = {{":authority", "www.example.com"}};
const Fields kC3Table2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kC3Table3 = {{"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

const char kDate1[] = "Mon, 21 Oct 2013 20:13:21 GMT";
const char kDate2[] = "Mon, 21 Oct 2013 20:13:22 GMT";
const char kCookie[] = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields kC5Response1 = {{":status", "302"}, {"cache-control", "private"}, {"date", kDate1},
                             {"location", "https://www.example.com"}};
const Fields kC5Response2 = {{":status", "307"}, {"cache-control", "private"}, {"date", kDate1},
                             {"location", "https://www.example.com"}};
const Fields kC5Response3 = {{":status", "200"}, {"cache-control", "private"}, {"date", kDate2},
                             {"location", "https://www.example.com"}, {"content-encoding", "gzip"},
                             {"set-cookie", kCookie}};
// The entries count 63, 65, 52 and 42, together 222 of the 256 bytes allowed. The next addition of
// any of these sizes therefore has to evict.
const Fields kC5Table1 = {{"location", "https://www.example.com"}, {"date", kDate1}, {"cache-control", "private"},
                          {":status", "302"}};
// Adding :status 307 costs 42, and 222 + 42 = 264 is over 256, so the oldest entry, :status 302,
// leaves and the size is 222 again.
const Fields kC5Table2 = {{":status", "307"}, {"location", "https://www.example.com"}, {"date", kDate1},
                          {"cache-control", "private"}};
// Three additions evict step by step. The new date (65) pushes out cache-control, leaving 235, and
// content-encoding (52) pushes out the old date, leaving 222. set-cookie (98) first pushes out
// location, but 257 is still one byte too many, so :status 307 goes too and 215 remain.
const Fields kC5Table3 = {{"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate2}};

// The list is built on the first call, when a test runs and the namespace-scope Fields it copies
// are already initialised. C.6 needs kAlways because "307" takes three bytes either way and
// kWhenShorter would send it plain. C.2.2 and C.2.3 are not expected from our encoder, which would
// add those fields to the table.
const std::vector<Sequence>& rfc_sequences() {
  static const std::vector<Sequence> sequences = {
      {"C.2.1 literal with indexing", 4096, HuffmanPolicy::kNever, true,
       {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", {{"custom-key", "custom-header"}},
         {{"custom-key", "custom-header"}}, 55}}},
      {"C.2.2 literal without indexing", 4096, HuffmanPolicy::kNever, false,
       {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
      {"C.2.3 literal never indexed", 4096, HuffmanPolicy::kNever, false,
       {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0}}},
      {"C.2.4 indexed", 4096, HuffmanPolicy::kNever, true, {{"82", {{":method", "GET"}}, {}, 0}}},
      {"C.3 requests without Huffman", 4096, HuffmanPolicy::kNever, true,
       {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kC3Request1, kC3Table1, 57},
        {"8286 84be 5808 6e6f 2d63 6163 6865", kC3Request2, kC3Table2, 110},
        {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kC3Request3, kC3Table3, 164}}},
      {"C.4 requests with Huffman", 4096, HuffmanPolicy::kWhenShorter, true,
       {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kC3Request1, kC3Table1, 57},
        {"8286 84be 5886 a8eb 1064 9cbf", kC3Request2, kC3Table2, 110},
        {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kC3Request3, kC3Table3, 164}}},
      {"C.5 responses without Huffman", 256, HuffmanPolicy::kNever, true,
       {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
         "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
         kC5Response1, kC5Table1, 222},
        {"4803 3330 37c1 c0bf", kC5Response2, kC5Table2, 222},
        {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
         "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
         "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
         kC5Response3, kC5Table3, 215}}},
      {"C.6 responses with Huffman", 256, HuffmanPolicy::kAlways, true,
       {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
         "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
         kC5Response1, kC5Table1, 222},
        {"4883 640e ffc1 c0bf", kC5Response2, kC5Table2, 222},
        {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
         "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
         kC5Response3, kC5Table3, 215}}},
  };
  return sequences;
}

TEST(HpackDecoder, DecodesRfcExamplesHoweverFragmented) {
  for (const Sequence& seq : rfc_sequences()) {
    // The cut offset has to reach the end of the longest block in the sequence. Split::cuts clamps
    // it for the shorter ones.
    size_t longest = 0;
    for (const Block& b : seq.blocks) longest = std::max(longest, bytes_from_hex(b.hex).size());
    for (const Split& split : splits_for(longest)) {
      SCOPED_TRACE(std::string(seq.name) + ", " + split.describe());
      // A new decoder for each split but one for all blocks of the sequence, so a table entry
      // stored wrongly under fragmentation also shows up in the later blocks that refer to it.
      Decoder decoder(seq.table_size);
      for (const Block& b : seq.blocks) {
        const std::vector<uint8_t> bytes = bytes_from_hex(b.hex);
        const Outcome got = decode_cut(decoder, bytes, split.cuts(bytes.size()));
        // The checks in this loop are fatal because the following blocks depend on the table this
        // one leaves. Going on would report errors that merely follow from the first.
        ASSERT_EQ(got.error, DecodeError::kNone) << describe(got.error);
        ASSERT_EQ(got.fields, b.fields);
        ASSERT_EQ(table_of(decoder.dynamic_table()), b.table);
        ASSERT_EQ(decoder.dynamic_table_size(), b.size);
      }
    }
  }
}

TEST(HpackEncoder, ReproducesRfcExamples) {
  for (const Sequence& seq : rfc_sequences()) {
    // Several encodings of a field are valid, so a byte comparison makes sense only where the
    // example makes the same choices as our encoder.
    if (!seq.our_encoder_output) continue;
    SCOPED_TRACE(seq.name);
    Encoder encoder(seq.table_size, seq.huffman);
    for (const Block& b : seq.blocks) {
      std::vector<HeaderField> fields;
      for (const auto& [name, value] : b.fields) fields.push_back({name, value});
      std::string out;
      encoder.encode_block(fields, out);
      std::string want(b.hex);
      std::erase(want, ' ');
      EXPECT_EQ(compact_hex(out), want);
      EXPECT_EQ(table_of(encoder.dynamic_table()), b.table);
      EXPECT_EQ(encoder.dynamic_table_size(), b.size);
    }
  }
}

// ---- Representations and errors ----

// Builds one literal representation (RFC 7541 §6.2) with the primitives.
std::string literal(uint8_t pattern, uint8_t prefix_bits, uint32_t name_index, std::string_view name,
                    std::string_view value, HuffmanPolicy huffman = HuffmanPolicy::kNever) {
  std::string out;
  uint8_t buf[kMaxIntegerLength];
  // The pattern sits above the prefix in the first byte: 0x40 with 6 bits for index 31 gives 5f,
  // and 0x00 with 4 bits for index 58 gives 0f 2b, as 58 - 15 = 43. The order in which the two
  // arguments are evaluated does not matter, since append reads buf only after encode_integer has
  // filled it.
  out.append(reinterpret_cast<char*>(buf), encode_integer(name_index, prefix_bits, pattern, buf));
  // Name index 0 means that the name follows as a string. With another index `name` is ignored,
  // and callers pass "".
  if (name_index == 0) encode_string(name, huffman, out);
  encode_string(value, huffman, out);
  return out;
}

// Used for the size updates of the tests below: integer(100, 5, 0x20) gives 3f 45, the prefix full
// at 31 and 69 left over. The pattern must leave the prefix bits clear.
std::string integer(uint32_t value, uint8_t prefix_bits, uint8_t pattern) {
  uint8_t buf[kMaxIntegerLength];
  return {reinterpret_cast<char*>(buf), encode_integer(value, prefix_bits, pattern, buf)};
}

// One block for a decoder with an empty table. The expectations must hold for every split, so
// neither the error nor the fields delivered before it may depend on where the fragments end.
struct BlockCase {
  std::string what;
  std::string block;                     // raw bytes
  DecodeError error;                     // kNone: decodes to `fields`
  Fields fields;                         // delivered (before the error, when there is one)
  // Left empty, the table size is not checked. That is how the rejection cases use it.
  std::optional<uint32_t> table_size{};  // dynamic table size afterwards
};

void run_block_cases(const std::vector<BlockCase>& cases) {
  for (const BlockCase& c : cases) {
    const std::vector<uint8_t> bytes = bytes_of(c.block);
    for (const Split& split : splits_for(bytes.size())) {
      SCOPED_TRACE(c.what + ", " + split.describe());
      // A new decoder for each split keeps cases independent: the dynamic table starts empty, and
      // a final error from one run cannot leak into the next.
      Decoder decoder;
      const Outcome got = decode_cut(decoder, bytes, split.cuts(bytes.size()));
      EXPECT_EQ(got.error, c.error) << describe(got.error);
      EXPECT_EQ(got.fields, c.fields);
      if (c.table_size) {
        EXPECT_EQ(decoder.dynamic_table_size(), *c.table_size);
      }
      // Stops at the first failing split. Without it, one broken case would be reported again for
      // almost every cut, thousands of times for the largest block.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(HpackDecoder, DecodesEveryRepresentation) {
  const std::string long_value(300, 'v');  // lengths that need continuation bytes
  // The explicit length is needed because the string starts with a NUL, at which the constructor
  // without a length would stop.
  const std::string binary("\0\x01\xff\x80\r\n", 6);
  // Indexes 1 to 61 are static and 62, byte be, is the newest dynamic entry. In "incremental,
  // dynamic name" the second literal takes its name from 62, and adding it moves the first entry
  // to 63, so bf yields "1" and be yields "2". The size is 2 * (3 + 1 + 32) = 72. The oversized
  // field counts 1 + 4064 + 32 = 4097, one more than the table holds.
  run_block_cases({
      {"indexed static", "\x82\x87", DecodeError::kNone,
       {{":method", "GET"}, {":scheme", "https"}}, 0},
      {"last static index", "\xbd", DecodeError::kNone, {{"www-authenticate", ""}}},
      {"incremental, new name", literal(0x40, 6, 0, "grpc-status", "0"), DecodeError::kNone, {{"grpc-status", "0"}},
       11 + 1 + 32},
      {"incremental, static name", literal(0x40, 6, 31, "", "application/grpc"), DecodeError::kNone,
       {{"content-type", "application/grpc"}}, 12 + 16 + 32},
      {"incremental then its index", literal(0x40, 6, 0, "te", "trailers") + "\xbe", DecodeError::kNone,
       {{"te", "trailers"}, {"te", "trailers"}}, 42},
      {"incremental, dynamic name", literal(0x40, 6, 0, "x-a", "1") + literal(0x40, 6, 62, "", "2") + "\xbf\xbe",
       DecodeError::kNone, {{"x-a", "1"}, {"x-a", "2"}, {"x-a", "1"}, {"x-a", "2"}}, 72},
      {"without indexing leaves the table alone", literal(0x00, 4, 0, "x-b", binary) + literal(0x00, 4, 4, "", "/p"),
       DecodeError::kNone, {{"x-b", binary}, {":path", "/p"}}, 0},
      {"never indexed", literal(0x10, 4, 0, "password", "secret") + literal(0x10, 4, 23, "", "basic"),
       DecodeError::kNone, {{"password", "secret"}, {"authorization", "basic"}}, 0},
      {"name index past a 4-bit prefix", literal(0x00, 4, 58, "", "ua/1.0"), DecodeError::kNone,
       {{"user-agent", "ua/1.0"}}, 0},
      {"Huffman name and value", literal(0x40, 6, 0, "custom-key", "custom-value", HuffmanPolicy::kAlways),
       DecodeError::kNone, {{"custom-key", "custom-value"}}, 54},
      {"Huffman, binary and empty strings", literal(0x00, 4, 0, binary, "", HuffmanPolicy::kAlways) +
                                                literal(0x00, 4, 0, "", binary, HuffmanPolicy::kAlways),
       DecodeError::kNone, {{binary, ""}, {"", binary}}, 0},
      {"long strings", literal(0x40, 6, 0, long_value, long_value) + literal(0x00, 4, 0, long_value, long_value,
                                                                              HuffmanPolicy::kAlways),
       DecodeError::kNone, {{long_value, long_value}, {long_value, long_value}}, 632},
      {"too large for the table: not added, fields still delivered",
       literal(0x40, 6, 0, "x", std::string(4064, 'v')) + "\x82", DecodeError::kNone,
       {{"x", std::string(4064, 'v')}, {":method", "GET"}}, 0},
      {"empty block", "", DecodeError::kNone, {}, 0},
  });
}

TEST(HpackDecoder, RejectsBadBlocks) {
  // Blocks containing a NUL are built with an explicit length. "\x40\x05" ends before "abc"
  // because the hex escape would otherwise swallow those letters. The far too large size update is
  // 31 + 2^31 - 1, which fits 32 bits, so it must fail as a table size and not as an integer. The
  // index of ff bytes adds 127 to 2^32 - 1 and does overflow.
  run_block_cases({
      {"index 0", "\x80", DecodeError::kBadIndex, {}},
      {"index past the static table", "\xbe", DecodeError::kBadIndex, {}},
      {"index past the dynamic table", literal(0x40, 6, 0, "a", "b") + "\xbe\xbf", DecodeError::kBadIndex,
       {{"a", "b"}, {"a", "b"}}},
      {"name index past the tables", literal(0x40, 6, 62, "", "v"), DecodeError::kBadIndex, {}},
      {"name index past the tables, 4-bit prefix", literal(0x00, 4, 70, "", "v"), DecodeError::kBadIndex, {}},
      {"index too big for 32 bits", "\xff\xff\xff\xff\xff\x0f",
       DecodeError::kIntegerOverflow, {}},
      {"string length too big for 32 bits", std::string("\x00\x7f\xff\xff\xff\xff\x0f", 7),
       DecodeError::kIntegerOverflow, {}},
      {"endless integer", std::string("\x82\xff\x80\x80\x80\x80\x80\x80\x80", 9), DecodeError::kIntegerOverflow,
       {{":method", "GET"}}},
      {"Huffman EOS", std::string("\x00\x84\xff\xff\xff\xff\x00", 7), DecodeError::kHuffmanEos, {}},
      {"Huffman padding of a whole byte", std::string("\x00\x82\x1f\xff\x00", 5), DecodeError::kHuffmanBadPadding,
       {}},
      {"Huffman padding of zeros", std::string("\x01\x81\x18", 3), DecodeError::kHuffmanBadPadding, {}},
      {"cut inside an integer", "\x82\xff", DecodeError::kIncompleteBlock, {{":method", "GET"}}},
      {"cut before the value", "\x41", DecodeError::kIncompleteBlock, {}},
      {"cut inside the name", "\x40\x05" "abc", DecodeError::kIncompleteBlock, {}},
      {"cut inside the value", literal(0x40, 6, 0, "name", "value").substr(0, 9), DecodeError::kIncompleteBlock,
       {}},
      {"size update above 4096", integer(4097, 5, 0x20), DecodeError::kTableSizeTooLarge, {}},
      {"size update far above", "\x3f\xff\xff\xff\xff\x07", DecodeError::kTableSizeTooLarge, {}},
      {"size update after a field", "\x82" + integer(100, 5, 0x20), DecodeError::kTableSizeUpdateNotAtStart,
       {{":method", "GET"}}},
      {"size update after a literal", literal(0x00, 4, 1, "", "h") + "\x20", DecodeError::kTableSizeUpdateNotAtStart,
       {{":authority", "h"}}},
  });
}

TEST(HpackDecoder, SizeUpdatesAtTheStartOfBlocks) {
  // Updates are applied in order, so the last one governs the fields that follow. At 64 the second
  // 34-byte entry would bring the table to 68, so the first is evicted.
  run_block_cases({
      {"to 4096", integer(4096, 5, 0x20) + "\x82", DecodeError::kNone, {{":method", "GET"}}, 0},
      {"several in a row", integer(0, 5, 0x20) + integer(4096, 5, 0x20) + integer(64, 5, 0x20) +
                               literal(0x40, 6, 0, "k", "v") + literal(0x40, 6, 0, "k", "w"),
       DecodeError::kNone, {{"k", "v"}, {"k", "w"}}, 34},  // 64 holds only one entry
      {"to zero: nothing is kept", integer(0, 5, 0x20) + literal(0x40, 6, 0, "k", "v"), DecodeError::kNone,
       {{"k", "v"}}, 0},
  });

  // A later block may lower and raise the table again; lowering evicts at once.
  Decoder decoder;
  CollectingSink sink;
  const std::string first = literal(0x40, 6, 0, "aa", "1") + literal(0x40, 6, 0, "bb", "2");  // 35 each
  // Both entries fit the default limit of 4096, so the table holds 70 bytes with bb as the newest.
  // The blocks below build on this state and share one sink.
  ASSERT_EQ(decoder.decode_block(bytes_of(first), sink), DecodeError::kNone);
  EXPECT_EQ(decoder.dynamic_table_size(), 70u);
  // Lowering to 40 leaves room for one 35-byte entry. The older aa goes and bb stays at index 62,
  // which the same block then reads with be.
  ASSERT_EQ(decoder.decode_block(bytes_of(integer(40, 5, 0x20) + "\xbe"), sink), DecodeError::kNone);
  EXPECT_EQ(decoder.dynamic_table_size(), 35u);
  EXPECT_EQ(decoder.dynamic_table_max_size(), 40u);
  EXPECT_EQ(sink.fields.back(), (std::pair<std::string, std::string>{"bb", "2"}));
  // Raising the limit makes room but does not bring aa back: bb and the new cc are 35 bytes each,
  // giving 70.
  ASSERT_EQ(decoder.decode_block(bytes_of(integer(4096, 5, 0x20) + literal(0x40, 6, 0, "cc", "3")), sink),
            DecodeError::kNone);
  EXPECT_EQ(decoder.dynamic_table_size(), 70u);
  // Index 62 was valid until this block. The update to zero empties the table before the index is
  // looked up, so the lookup has to fail.
  EXPECT_EQ(decoder.decode_block(bytes_of(integer(0, 5, 0x20) + "\xbe"), sink), DecodeError::kBadIndex);

  // A decoder for a smaller advertised size refuses updates above it.
  Decoder small(256);
  EXPECT_EQ(small.dynamic_table_max_size(), 256u);
  // An update equal to the advertised size is allowed, and a block that holds nothing but an
  // update is complete.
  EXPECT_EQ(small.decode_block(bytes_of(integer(256, 5, 0x20)), sink), DecodeError::kNone);
  EXPECT_EQ(small.decode_block(bytes_of(integer(257, 5, 0x20)), sink), DecodeError::kTableSizeTooLarge);
}

TEST(HpackDecoder, ErrorsAreFinal) {
  Decoder decoder;
  CollectingSink sink;
  EXPECT_EQ(decoder.decode_block(bytes_from_hex("80"), sink), DecodeError::kBadIndex);
  // 82 is valid by itself, yet the decoder repeats its earlier error. After a failed block the
  // table may no longer match the peer's, so later indexes could mean other fields. The calls
  // below check that begin_block does not reset this either.
  EXPECT_EQ(decoder.decode_block(bytes_from_hex("82"), sink), DecodeError::kBadIndex);
  decoder.begin_block();
  EXPECT_EQ(decoder.feed(bytes_from_hex("82"), sink), DecodeError::kBadIndex);
  EXPECT_EQ(decoder.end_block(), DecodeError::kBadIndex);
  EXPECT_TRUE(sink.fields.empty());

  // A block that merely ends too early is just as final as a malformed one, although its fault is
  // found only at the end of the block.
  Decoder cut;
  EXPECT_EQ(cut.decode_block(bytes_from_hex("41"), sink), DecodeError::kIncompleteBlock);
  EXPECT_EQ(cut.decode_block(bytes_from_hex("82"), sink), DecodeError::kIncompleteBlock);
}

TEST(HpackDecoder, EveryErrorHasADescription) {
  // Relies on the enumerators running without gaps from 0 up to kIncompleteBlock. An enumerator
  // added after that one would not be checked until this bound is moved.
  for (int e = 0; e <= static_cast<int>(DecodeError::kIncompleteBlock); ++e) {
    EXPECT_GT(std::string_view(describe(static_cast<DecodeError>(e))).size(), 5u);
  }
}

// ---- The string length limit ----

std::string string_header(size_t length, bool huffman) {
  // The Huffman flag is the top bit and the length is a 7-bit prefix integer. For coded strings
  // the length counts coded bytes, not the characters they decode to.
  return integer(static_cast<uint32_t>(length), 7, huffman ? 0x80 : 0x00);
}

TEST(HpackDecoder, RefusesAnnouncedOverlongStringsAtOnce) {
  // The first byte decides which string is announced: 00 and 40 carry a literal name, while 01
  // takes its name from the static table, so the length is already the value's. The NUL is built
  // with std::string(1, '\0') because the literal "\x00" would convert to an empty string.
  const struct {
    const char* what;
    std::string header;
  } cases[] = {
      {"name", std::string(1, '\0') + string_header(kMaxStringLength + 1, false)},
      {"Huffman name", "\x40" + string_header(kMaxStringLength + 1, true)},
      {"value", "\x01" + string_header(kMaxStringLength + 1, false)},
      {"value after a name", "\x10" + string_header(3, false) + "abc" + string_header(kMaxStringLength + 1, true)},
      {"largest 32-bit length", std::string(1, '\0') + string_header(0xffffffff, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The header alone, none of the octets: the decoder must not wait for (or store) them.
    Decoder decoder;
    CollectingSink sink;
    decoder.begin_block();
    EXPECT_EQ(decoder.feed(bytes_of(c.header), sink), DecodeError::kStringTooLong);
    // Also when the header itself arrives a byte at a time.
    Decoder bytewise;
    bytewise.begin_block();
    DecodeError last = DecodeError::kNone;
    // Stops at the first error. The length is known once the last header byte arrives, so the
    // error has to appear within this loop, with no end_block to bring it out.
    for (char ch : c.header) {
      const uint8_t b = static_cast<uint8_t>(ch);
      last = bytewise.feed(std::span(&b, 1), sink);
      if (last != DecodeError::kNone) break;
    }
    EXPECT_EQ(last, DecodeError::kStringTooLong);
  }
}

TEST(HpackDecoder, StringsUpToTheLimitDecode) {
  // Exactly the limit, plain and Huffman-coded, arriving as 16384-byte fragments like
  // CONTINUATION payloads; and one Huffman string that only decodes to one byte too many.
  const std::string at_limit(kMaxStringLength, '0');
  const std::string plain = std::string("\x00\x01" "k", 3) + string_header(at_limit.size(), false) + at_limit;
  std::string coded = std::string("\x00\x01" "k", 3);
  encode_string(at_limit, HuffmanPolicy::kAlways, coded);
  std::string over = std::string("\x00\x01" "k", 3);
  encode_string(at_limit + "0", HuffmanPolicy::kAlways, over);
  for (const auto& [block, error] : {std::pair{plain, DecodeError::kNone}, std::pair{coded, DecodeError::kNone},
                                     std::pair{over, DecodeError::kStringTooLong}}) {
    Decoder decoder;
    // Checks the value during the callback instead of copying it. `ok` stays false when nothing is
    // delivered, which is what the overlong case must show.
    struct SizeSink : FieldSink {
      void on_field(std::string_view name, std::string_view value) override {
        ok = name == "k" && value.size() == kMaxStringLength && value.find_first_not_of('0') == std::string::npos;
      }
      bool ok = false;
    } sink;
    decoder.begin_block();
    DecodeError got = DecodeError::kNone;
    // An error ends the feeding early, and end_block below is then skipped, so `got` keeps the
    // first error. The last fragment is shorter when the block is no multiple of 16384.
    for (size_t at = 0; at < block.size() && got == DecodeError::kNone; at += 16384) {
      const size_t n = std::min<size_t>(16384, block.size() - at);
      got = decoder.feed(std::span(reinterpret_cast<const uint8_t*>(block.data()) + at, n), sink);
    }
    if (got == DecodeError::kNone) got = decoder.end_block();
    EXPECT_EQ(got, error);
    EXPECT_EQ(sink.ok, error == DecodeError::kNone);
  }
}

// ---- The decoded value a connection remembers ----

// A Huffman-coded literal value, by the representation's first byte: 0x04 is :path without
// indexing, 0x14 never indexed, 0x44 with incremental indexing, 0x00 a literal name too.
std::string coded_field(uint8_t first, std::string_view value, std::string_view literal_name = {}) {
  std::string out(1, static_cast<char>(first));
  // The other first bytes carry name index 4 in their low bits, so only 0x00 needs a name here.
  // `literal_name` is ignored for them.
  if (first == 0x00) encode_string(literal_name, HuffmanPolicy::kAlways, out);
  encode_string(value, HuffmanPolicy::kAlways, out);
  return out;
}

// The length in bytes with padding, without the length header that encode_string writes before the
// code.
size_t coded_length(std::string_view s) { return huffman::encoded_length(s); }

// Blocks decoded one after another on one connection, each however fragmented: a value equal to
// an earlier one, one of the same coded length, one that differs only at the end, and the raw
// bytes of a remembered code sent as a plain literal must each decode to what they hold.
TEST(HpackDecoder, RememberedValuesDecodeLikeFreshOnes) {
  // The two paths differ only in their last letter, and y and z have codes of equal length. A
  // comparison that checked the length or only the start of the code would confuse them. The
  // assertions below guard this property, without which the sequences would prove nothing.
  const std::string path = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity";
  const std::string other = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntitz";  // the last code differs
  const std::string a = "/a/GetEntity";
  const std::string c = "/c/GetEntity";
  ASSERT_EQ(coded_length(a), coded_length(c));
  ASSERT_EQ(coded_length(path), coded_length(other));
  // 256 zeros at 5 bits are 1280 bits, or 160 bytes, exactly the limit. The division could round
  // down if the constant changed, hence the assertion. Three more zeros need 162 bytes and are
  // past it.
  const std::string longest(Decoder::kMemoCodedLength * 8 / 5, '0');  // '0' is 5 bits: 256 bytes
  ASSERT_EQ(coded_length(longest), Decoder::kMemoCodedLength);
  const std::string too_long = longest + "000";
  ASSERT_GT(coded_length(too_long), Decoder::kMemoCodedLength);
  std::string plain_of_code = "\x04";  // the bytes of a's code, sent as a plain literal
  {
    std::string coded;
    encode_string(a, HuffmanPolicy::kAlways, coded);
    // coded.size() - 1 and substr(1) drop the length header, which is one byte because the code of
    // `a` is far shorter than 127 bytes. The new header has the Huffman flag clear, so the same
    // bytes now stand for themselves.
    plain_of_code += string_header(coded.size() - 1, false) + coded.substr(1);
  }
  // Skips the first byte 04 and the one-byte length, leaving the octets the decoder must deliver
  // unchanged. Matching them against remembered code without regard to the flag would wrongly give
  // `a`.
  const std::string code_of_a = plain_of_code.substr(2);

  struct Step {
    std::string block;
    Fields fields;
  };
  // The blocks of a sequence share a decoder, and their order sets up what has been remembered
  // when the next value arrives. Returning to an earlier value after a different one checks that a
  // replaced or skipped memory does not yield a stale result.
  const std::vector<std::pair<std::string, std::vector<Step>>> sequences = {
      {"same value twice, then thrice",
       {{"\x83\x86" + coded_field(0x04, path), {{":method", "POST"}, {":scheme", "http"}, {":path", path}}},
        {"\x83\x86" + coded_field(0x04, path), {{":method", "POST"}, {":scheme", "http"}, {":path", path}}},
        {coded_field(0x04, path) + coded_field(0x04, path), {{":path", path}, {":path", path}}}}},
      {"same coded length, other bytes",
       {{coded_field(0x04, a), {{":path", a}}},
        {coded_field(0x04, c), {{":path", c}}},
        {coded_field(0x04, a), {{":path", a}}},
        {coded_field(0x04, path), {{":path", path}}},
        {coded_field(0x04, other), {{":path", other}}}}},
      {"never indexed, and a literal name beside it",
       {{coded_field(0x14, a), {{":path", a}}},
        {coded_field(0x00, a, "x-key"), {{"x-key", a}}},
        {coded_field(0x00, a, "x-key") + coded_field(0x14, a), {{"x-key", a}, {":path", a}}}}},
      {"indexed values and their index",
       {{coded_field(0x04, a), {{":path", a}}},
        {coded_field(0x44, c) + "\xbe", {{":path", c}, {":path", c}}},
        {coded_field(0x04, a) + "\xbe", {{":path", a}, {":path", c}}}}},
      {"the remembered code as plain octets",
       {{coded_field(0x04, a), {{":path", a}}},
        {plain_of_code, {{":path", code_of_a}}},
        {coded_field(0x04, a), {{":path", a}}}}},
      {"at and past the longest remembered value",
       {{coded_field(0x04, longest), {{":path", longest}}},
        {coded_field(0x04, longest), {{":path", longest}}},
        {coded_field(0x04, too_long), {{":path", too_long}}},
        {coded_field(0x04, too_long), {{":path", too_long}}},
        {coded_field(0x04, a), {{":path", a}}},
        {coded_field(0x04, longest), {{":path", longest}}}}},
  };
  for (const auto& [what, steps] : sequences) {
    // For blocks of a single field with an indexed name, a cut at 1 parts the first byte from the
    // string length, and one at 3 leaves a single code byte in the first fragment. The cut at 10
    // falls further into the code.
    for (const Split& split : {Split{Split::kWhole}, Split{Split::kPerByte}, Split{Split::kAt, 1},
                               Split{Split::kAt, 3}, Split{Split::kAt, 10}}) {
      SCOPED_TRACE(what + ", " + split.describe());
      Decoder decoder;
      for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> bytes = bytes_of(steps[i].block);
        const Outcome got = decode_cut(decoder, bytes, split.cuts(bytes.size()));
        ASSERT_EQ(got.error, DecodeError::kNone) << describe(got.error);
        ASSERT_EQ(got.fields, steps[i].fields);
      }
    }
  }
}

// A faulty value after a remembered one fails exactly as it would on a fresh connection.
TEST(HpackDecoder, FaultyValueAfterARememberedOneFailsAsOnAFreshDecoder) {
  // '/' is 011000 and 'a' is 00011; with five ones of padding they make 01100000 01111111. The
  // assertion below pins these bytes because the faulty cases are variations of them.
  const std::string remembered = coded_field(0x04, "/a");  // 60 7f: 11 bits of code, 5 of padding
  ASSERT_EQ(compact_hex(remembered), "0482607f");
  // Most cases share the length or some bytes with the remembered code, so a shortcut that
  // compared too little would accept them. 60 78 has the same 11 code bits but ends in zeros, and
  // 60 7f ff has 13 bits of padding where at most 7 are allowed.
  const struct {
    const char* what;
    std::string block;
    DecodeError error;
  } cases[] = {
      {"same length, padding of zeros", std::string("\x04\x82\x60\x78", 4), DecodeError::kHuffmanBadPadding},
      {"same code and a byte of ones", std::string("\x04\x83\x60\x7f\xff", 5), DecodeError::kHuffmanBadPadding},
      {"EOS", std::string("\x04\x84\xff\xff\xff\xff", 6), DecodeError::kHuffmanEos},
      {"same code after EOS", std::string("\x04\x86\xff\xff\xff\xff\x60\x7f", 8), DecodeError::kHuffmanEos},
      {"same code, cut short", std::string("\x04\x82\x60", 3), DecodeError::kIncompleteBlock},
  };
  for (const auto& c : cases) {
    for (const Split& split : {Split{Split::kWhole}, Split{Split::kPerByte}, Split{Split::kAt, 2}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + split.describe());
      const std::vector<uint8_t> bytes = bytes_of(c.block);
      // The fresh decoder sets the standard: its error is checked against the table, then the
      // decoder with a remembered value must match both its error and its fields under the same
      // split.
      Decoder fresh;
      const Outcome want = decode_cut(fresh, bytes, split.cuts(bytes.size()));
      EXPECT_EQ(want.error, c.error) << describe(want.error);
      Decoder decoder;
      const Outcome first = decode_cut(decoder, bytes_of(remembered), {});
      ASSERT_EQ(first.error, DecodeError::kNone);
      ASSERT_EQ(first.fields, (Fields{{":path", "/a"}}));
      const Outcome got = decode_cut(decoder, bytes, split.cuts(bytes.size()));
      EXPECT_EQ(got.error, want.error) << describe(got.error);
      EXPECT_EQ(got.fields, want.fields);
      // And the error stays final.
      EXPECT_EQ(decode_cut(decoder, bytes_of(remembered), {}).error, want.error);
    }
  }
}

// ---- Encoder policy ----

std::string encode(Encoder& encoder, const std::vector<HeaderField>& fields) {
  std::string out;
  encoder.encode_block(fields, out);
  return out;
}

// An error is recorded without stopping the test, and the fields delivered so far are returned.
// Calls must follow the order in which the blocks were encoded, or the decoder's dynamic table no
// longer matches the encoder's.
Fields decode_all(Decoder& decoder, const std::string& block) {
  CollectingSink sink;
  EXPECT_EQ(decoder.decode_block(bytes_of(block), sink), DecodeError::kNone);
  return sink.fields;
}

// Makes owned copies in the form CollectingSink gathers, so that what went into the encoder
// compares directly with what came out of the decoder.
Fields as_fields(const std::vector<HeaderField>& fields) {
  Fields out;
  for (const HeaderField& f : fields) out.emplace_back(std::string(f.name), std::string(f.value));
  return out;
}

const std::vector<HeaderField> kResponseHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
const std::vector<HeaderField> kOkTrailers = {{"grpc-status", "0"}, {"grpc-message", ""}};

TEST(HpackEncoder, ServerBlocksShrinkToOneBytePerField) {
  Encoder encoder;
  Decoder decoder;
  const std::string headers = encode(encoder, kResponseHeaders);
  const std::string trailers = encode(encoder, kOkTrailers);
  // First time: :status 200 is static; content-type names static 31 and is added.
  EXPECT_EQ(compact_hex(headers.substr(0, 2)), "885f");
  EXPECT_EQ(decode_all(decoder, headers), as_fields(kResponseHeaders));
  EXPECT_EQ(decode_all(decoder, trailers), as_fields(kOkTrailers));
  // Once the three fields are in the table, their blocks consist of indexes and add nothing. The
  // indexes must therefore stay the same from one round to the next.
  for (int call = 0; call < 3; ++call) {
    const std::string h = encode(encoder, kResponseHeaders);
    const std::string t = encode(encoder, kOkTrailers);
    EXPECT_EQ(compact_hex(h), "88c0");  // content-type is the oldest of three: 64
    EXPECT_EQ(compact_hex(t), "bfbe");  // grpc-status 63, grpc-message 62
    EXPECT_EQ(decode_all(decoder, h), as_fields(kResponseHeaders));
    EXPECT_EQ(decode_all(decoder, t), as_fields(kOkTrailers));
  }
  EXPECT_EQ(encoder.dynamic_table_size(), decoder.dynamic_table_size());
}

// A constant list encoded with encode_fixed_block gives the same bytes as encode_block would,
// block after block: while remembered, after the table changed under it, after its memory slot
// went to another block, and after a size update.
TEST(HpackEncoder, FixedBlocksEncodeAsOrdinaryBlocks) {
  static constexpr HeaderField kFixedHeaders[] = {{":status", "200"}, {"content-type", "application/grpc"}};
  static constexpr HeaderField kFixedTrailers[] = {{"grpc-status", "0"}, {"grpc-message", ""}};
  const std::vector<HeaderField> other = {{"grpc-status", "5"}, {"grpc-message", "not found"}};
  const std::vector<HeaderField> fresh1 = {{"x-first", "1"}};
  const std::vector<HeaderField> fresh2 = {{"x-second", "2"}};
  // kHeadersCopy sends the same fields as kHeaders from other storage and through encode_block.
  // kOther, kFresh1 and kFresh2 put new entries into the table between fixed blocks.
  enum Step { kHeaders, kTrailers, kOther, kFresh1, kFresh2, kShrink, kHeadersCopy };
  // The order matters. The first kOther adds two entries and so raises the indexes of the older
  // ones by two, which makes previously emitted index bytes wrong. kFresh1 moves them by one.
  // After kShrink entries are also evicted, so fixed lists must at times go out as literals again.
  const std::vector<Step> steps = {kHeaders, kTrailers, kHeaders, kTrailers, kHeaders, kTrailers, kOther,
                                   kHeaders, kOther,    kTrailers, kHeaders, kFresh1,  kHeaders,  kTrailers,
                                   kHeaders, kTrailers, kHeadersCopy, kHeaders, kTrailers, kShrink, kHeaders,
                                   kTrailers, kFresh2, kTrailers, kHeaders, kTrailers, kHeaders};
  Encoder fixed_encoder;
  Encoder plain_encoder;
  Decoder decoder;
  int n = 0;
  for (Step step : steps) {
    SCOPED_TRACE(n++);
    std::string got;
    std::string want;
    // Gives the same fields to both encoders, so their tables have to go through the same states.
    // The encoders differ only in the call used for fixed steps.
    auto both = [&](std::span<const HeaderField> f, bool fixed) {
      if (fixed) {
        fixed_encoder.encode_fixed_block(f, got);
      } else {
        fixed_encoder.encode_block(f, got);
      }
      plain_encoder.encode_block(f, want);
    };
    switch (step) {
      case kHeaders: both(kFixedHeaders, true); break;
      case kTrailers: both(kFixedTrailers, true); break;
      case kOther: both(other, false); break;
      case kFresh1: both(fresh1, false); break;
      case kFresh2: both(fresh2, false); break;
      case kHeadersCopy: both(kResponseHeaders, false); break;
      // At 100 the fixed fields no longer fit together: content-type counts 60 and the two
      // trailers 44 each. Headers and trailers evict each other from here on. Encoding at once
      // makes this block the one that carries the size update.
      case kShrink:
        fixed_encoder.set_max_table_size(100);
        plain_encoder.set_max_table_size(100);
        both(kFixedHeaders, true);
        break;
    }
    EXPECT_EQ(compact_hex(got), compact_hex(want));
    // The returned fields are not needed. The call checks that the block decodes, and it moves the
    // decoder's table forward for the following blocks and the final size comparison.
    decode_all(decoder, got);
  }
  EXPECT_EQ(fixed_encoder.dynamic_table_size(), decoder.dynamic_table_size());
}

TEST(HpackEncoder, ChoosesRepresentations) {
  Encoder encoder(4096, HuffmanPolicy::kNever);
  struct Case {
    const char* what;
    std::vector<HeaderField> fields;
    std::string hex;
  };
  const std::string big(4096 - 32, 'v');  // with name "x", one byte too large for the table
  // The cases run in order on one encoder, each building on the table left by the previous ones.
  // Four of them add an entry. By the sixth row text/plain is 62, the two grpc-timeout values are
  // 63 and 64, and the first content-type is 65, hence c1.
  const Case cases[] = {
      {"static exact", {{":method", "POST"}}, "83"},
      {"static name, added", {{"content-type", "application/grpc"}}, "5f10" + compact_hex("application/grpc")},
      {"new name, added", {{"grpc-timeout", "1S"}}, "400c" + compact_hex("grpc-timeout") + "02" + compact_hex("1S")},
      {"dynamic exact", {{"grpc-timeout", "1S"}}, "be"},
      {"dynamic name", {{"grpc-timeout", "2S"}}, "7e02" + compact_hex("2S")},  // 0x40 | 62
      {"static name preferred to a dynamic one", {{"content-type", "text/plain"}}, "5f0a" + compact_hex("text/plain")},
      {"older dynamic exact", {{"content-type", "application/grpc"}}, "c1"},  // 65
      {"too large to index", {{"x", big}}, "000178" + compact_hex(string_header(big.size(), false)) + compact_hex(big)},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_hex(encode(encoder, c.fields)), c.hex) << c.what;
  // The unindexed field left the table as it was.
  EXPECT_EQ(encoder.dynamic_table().count(), 4u);
  // text/plain was the last entry added. The later exact match was sent as an index and did not
  // move its entry to the front.
  EXPECT_EQ(encoder.dynamic_table().at(0).value, "text/plain");
}

TEST(HpackEncoder, UsesHuffmanOnlyWhenShorter) {
  Encoder encoder;
  const std::string text = encode(encoder, {{"x-text", "hello hello hello"}});
  const std::string binary = encode(encoder, {{"x-bin", "\xff\xfe\xfd"}});
  // Byte 0 is the pattern for a literal with a new name, so byte 1 is the name's length header,
  // whose top bit is the Huffman flag.
  EXPECT_EQ(static_cast<uint8_t>(text[1]) & 0x80, 0x80);    // name coded
  EXPECT_EQ(static_cast<uint8_t>(binary[1]) & 0x80, 0x80);  // "x-bin" is shorter coded
  EXPECT_EQ(compact_hex(binary.substr(binary.size() - 4)), "03fffefd");  // the value is not
}

// A field the encoder has lately sent as an index goes as the index a lookup finds now: the
// static entry if one is equal, else the newest equal dynamic entry. Checked field by field
// against the tables over random repeats, additions that move the dynamic indexes, evictions,
// fields whose remembered slot they share, and lowered table sizes.
TEST(HpackEncoder, RepeatedFieldsGoAsTheIndexALookupFinds) {
  // The sizes are chosen for their effect on the table. x-huge is above 4096 and can never be
  // indexed. x-big counts 5 + 1500 + 32 = 1537, so it fits at first but drives out many others
  // once the table has been lowered. Pairs with the same name check that a name match is not taken
  // for an exact one.
  const std::vector<std::pair<std::string, std::string>> pool = {
      {":status", "200"}, {":status", "404"}, {"content-type", "application/grpc"},
      {"grpc-status", "0"}, {"grpc-status", "1"}, {"grpc-message", ""}, {"grpc-message", "x"},
      {"accept-encoding", "gzip, deflate"}, {"x-a", "1"}, {"x-b", "1"}, {"x-c", "22"},
      {"x-big", std::string(1500, 'b')}, {"x-huge", std::string(5000, 'h')}, {":method", "GET"},
  };
  // A fixed seed with mt19937, whose output the standard defines, gives the same sequence on each
  // run, so a failure can be repeated from its connection and field numbers.
  std::mt19937 rng(5);
  for (int connection = 0; connection < 20; ++connection) {
    Encoder encoder;
    Decoder decoder;
    for (int n = 0; n < 400; ++n) {
      std::string prefix;
      // The test for a size above 0 comes before the modulo below, which would otherwise divide by
      // zero. Because v is smaller than the current maximum, the call is a real lowering and the
      // next block must start with its announcement.
      if (rng() % 50 == 0 && encoder.dynamic_table_max_size() > 0) {
        const uint32_t v = rng() % encoder.dynamic_table_max_size();  // a lowering, announced next
        encoder.set_max_table_size(v);
        uint8_t buf[kMaxIntegerLength];
        prefix.assign(reinterpret_cast<const char*>(buf), encode_integer(v, 5, 0x20, buf));
      }
      const auto& [name, value] = pool[rng() % pool.size()];
      // The expectation is worked out before encoding, since that may add or evict entries, but
      // after a lowering, which evicts at once. Dynamic matches count from 1 for the newest, so a
      // match of 1 gives index 62, and 0 means none.
      uint32_t want = find_static(name, value).exact_index;
      if (want == 0) {
        const DynamicTable::Match m = encoder.dynamic_table().find(name, value);
        if (m.exact != 0) want = kStaticTableSize + m.exact;
      }
      // The field in storage of its own, as a reply's field list holds it.
      const std::string n_copy = name, v_copy = value;
      const std::string block = encode(encoder, {{n_copy, v_copy}});
      SCOPED_TRACE(testing::Message() << "connection " << connection << ", field " << n << ": " << name);
      if (want != 0) {
        uint8_t buf[kMaxIntegerLength];
        const std::string index(reinterpret_cast<const char*>(buf), encode_integer(want, 7, 0x80, buf));
        ASSERT_EQ(compact_hex(block), compact_hex(prefix + index));
      } else {
        ASSERT_EQ(compact_hex(block.substr(0, prefix.size())), compact_hex(prefix));
        // The pool has 14 fields, so an index stays far below 127 and takes one byte. More than
        // one byte after the prefix therefore rules out an index.
        ASSERT_GT(block.size(), prefix.size() + 1);  // a literal
      }
      ASSERT_EQ(decode_all(decoder, block), (Fields{{name, value}}));
      ASSERT_EQ(decoder.dynamic_table_size(), encoder.dynamic_table_size());
    }
  }
}

TEST(HpackEncoder, LoweredTableSizeIsAnnouncedOnceAndNeverRaised) {
  Encoder encoder;
  Decoder decoder;
  EXPECT_EQ(decode_all(decoder, encode(encoder, kResponseHeaders)), as_fields(kResponseHeaders));
  encoder.set_max_table_size(4096);  // not below: nothing to announce
  EXPECT_EQ(compact_hex(encode(encoder, {{":status", "200"}})), "88");

  // None of these three sizes has been announced when the next block is encoded. It must announce
  // 100 once: the prefix holds 31 and 69 follows, which gives 3f 45. The content-type entry counts
  // 60 and survives, so be still finds it.
  encoder.set_max_table_size(2000);
  encoder.set_max_table_size(100);
  encoder.set_max_table_size(3000);  // a raise is ignored
  EXPECT_EQ(encoder.dynamic_table_max_size(), 100u);
  const std::string lowered = encode(encoder, kResponseHeaders);
  EXPECT_EQ(compact_hex(lowered), "3f45" "88be");  // one update to 100, the smallest and the last
  EXPECT_EQ(decode_all(decoder, lowered), as_fields(kResponseHeaders));
  EXPECT_EQ(decoder.dynamic_table_max_size(), 100u);
  EXPECT_EQ(compact_hex(encode(encoder, kResponseHeaders)), "88be");  // only the first block carries it

  // Zero: announced, then nothing is indexed, and a later raise changes nothing.
  encoder.set_max_table_size(0);
  // The table is emptied by the call itself, before any block has told the peer.
  EXPECT_EQ(encoder.dynamic_table_size(), 0u);
  const std::string zero = encode(encoder, kResponseHeaders);
  // 20 is the update to zero and 88 the static :status 200. In 0f 10 the 4-bit prefix is full at
  // 15 and 16 follows, making name index 31.
  EXPECT_EQ(compact_hex(zero.substr(0, 4)), "20880f10");  // content-type without indexing, name 31
  EXPECT_EQ(decode_all(decoder, zero), as_fields(kResponseHeaders));
  encoder.set_max_table_size(4096);
  for (int i = 0; i < 3; ++i) {
    const std::string again = encode(encoder, kOkTrailers);
    // A high nibble of zero excludes an index (80), an addition to the table (40), a size update
    // (20) and a never-indexed literal (10). Repeating the block shows that a field seen before
    // still gets no index.
    EXPECT_EQ(static_cast<uint8_t>(again[0]) & 0xf0, 0x00) << "literal without indexing";
    EXPECT_EQ(decode_all(decoder, again), as_fields(kOkTrailers));
  }
  EXPECT_EQ(encoder.dynamic_table_size(), 0u);
  EXPECT_EQ(decoder.dynamic_table_size(), 0u);
}

// ---- Round trips ----

std::string random_string(std::mt19937& rng, size_t max_length) {
  // About a third of the strings come from this short list, so names and whole fields recur often
  // enough to hit both the static and the dynamic table.
  static const std::string_view kPool[] = {"", "0", "grpc-status", "content-type", "application/grpc",
                                           ":path", "x-trace-bin", "user-agent", "te", "trailers"};
  if (rng() % 3 == 0) return std::string(kPool[rng() % std::size(kPool)]);
  std::string s(rng() % (max_length + 1), '\0');
  const bool binary = rng() % 4 == 0;
  // Binary strings take the low 8 bits of each number, so they can contain NULs and bytes whose
  // Huffman codes are long. The others are lower-case letters, which code short. Under
  // kWhenShorter this exercises both choices.
  for (char& c : s) c = static_cast<char>(binary ? rng() : 'a' + rng() % 26);
  return s;
}

TEST(HpackRoundTrip, OurEncoderToOurDecoder) {
  std::mt19937 rng(2024);
  for (HuffmanPolicy policy : {HuffmanPolicy::kWhenShorter, HuffmanPolicy::kNever, HuffmanPolicy::kAlways}) {
    Encoder encoder(4096, policy);
    Decoder decoder;
    for (int block = 0; block < 1500; ++block) {
      // Sizes run from 0 to 4096. A raise is ignored by the encoder, so over the 1500 blocks the
      // table can only shrink, and the later blocks tend to run with more evictions.
      if (rng() % 300 == 0) encoder.set_max_table_size(rng() % 4097);
      std::vector<std::string> storage;
      const size_t count = rng() % 12;
      // Even positions are names of up to 30 bytes and odd ones values of up to 300. The vector is
      // complete before any field is taken from it, so its growth cannot move a string that a
      // field refers to.
      for (size_t i = 0; i < 2 * count; ++i) storage.push_back(random_string(rng, i % 2 ? 300 : 30));
      std::vector<HeaderField> fields;
      for (size_t i = 0; i < count; ++i) fields.push_back({storage[2 * i], storage[2 * i + 1]});
      std::string out;
      encoder.encode_block(fields, out);
      const std::vector<uint8_t> bytes = bytes_of(out);
      // Alternate whole blocks with blocks cut at a random point.
      std::vector<size_t> cuts;
      // The modulo needs a non-empty block, and a count of 0 can produce an empty one. A cut at 0
      // is possible and gives an empty first fragment.
      if (block % 2 && !bytes.empty()) cuts.push_back(rng() % bytes.size());
      const Outcome got = decode_cut(decoder, bytes, cuts);
      ASSERT_EQ(got.error, DecodeError::kNone) << describe(got.error);
      ASSERT_EQ(got.fields, as_fields(fields));
      // Compares the whole tables and not just their sizes. A difference is caught in the block
      // that caused it, before some later index happens to use the wrong entry.
      ASSERT_EQ(table_of(decoder.dynamic_table()), table_of(encoder.dynamic_table()));
    }
  }
}

}  // namespace
}  // namespace h2::hpack
