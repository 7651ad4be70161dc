// Varints, keys and value skipping of lib/proto/wire.
#include "lib/proto/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/bytes.h"

namespace proto::wire {
namespace {

using testsupport::as_span;
using testsupport::from_hex;

// One row feeds two tests: the decode test uses the whole input, the prefix test only its first
// `size` bytes.
struct VarintCase {
  const char* hex;
  // Not compared in rows whose size is 0.
  uint64_t value;
  size_t size;  // 0: malformed
};

// Each byte carries seven bits, lowest group first: AC 02 is 0x2C + (2 << 7) = 44 + 256 = 300.
// Nine bytes cover 63 bits, so a tenth byte has room for bit 63 alone and a value of 2 or more
// there would overflow.
const VarintCase kVarintCases[] = {
    {"00", 0, 1},
    {"01", 1, 1},
    {"7F", 127, 1},
    {"80 01", 128, 2},
    {"AC 02", 300, 2},
    {"96 01", 150, 2},
    {"FF FF 03", 65535, 3},
    {"81 00", 1, 2},                                  // non-shortest accepted
    {"80 80 80 80 80 80 80 80 80 00", 0, 10},         // ten bytes, all padding
    {"FF FF FF FF FF FF FF FF FF 01", UINT64_MAX, 10},  // tenth byte 1: the top bit
    {"80 80 80 80 80 80 80 80 80 01", uint64_t{1} << 63, 10},
    {"01 FF", 1, 1},  // stops at the first byte without the high bit
    // Failure rows.
    {"", 0, 0},
    {"80", 0, 0},
    {"FF FF", 0, 0},
    {"FF FF FF FF FF FF FF FF FF 02", 0, 0},     // tenth byte above 1
    {"FF FF FF FF FF FF FF FF FF 7F", 0, 0},
    {"80 80 80 80 80 80 80 80 80 80 00", 0, 0},  // eleven bytes
    {"FF FF FF FF FF FF FF FF FF FF 01", 0, 0},
};

TEST(Varint, DecodesTable) {
  for (const VarintCase& c : kVarintCases) {
    const std::string in = from_hex(c.hex);
    // No row expects 12345, so a decoder that returns the right size without storing a value fails
    // the comparison below.
    uint64_t v = 12345;
    EXPECT_EQ(decode_varint(as_span(in), v), c.size) << c.hex;
    if (c.size != 0) {
      EXPECT_EQ(v, c.value) << c.hex;
    }
  }
}

TEST(Varint, EveryProperPrefixOfAVarintIsMalformed) {
  for (const VarintCase& c : kVarintCases) {
    if (c.size == 0) continue;
    // Drops bytes after the varint, such as the FF in "01 FF", so that each cut falls inside the
    // encoding.
    const std::string in = from_hex(c.hex).substr(0, c.size);
    for (size_t cut = 0; cut < in.size(); ++cut) {
      uint64_t v = 0;
      // The span is a view into the full string. A decoder that ran past the cut would find the
      // remaining bytes and return a non-zero size.
      EXPECT_EQ(decode_varint(as_span(in).first(cut), v), 0u) << c.hex << " cut at " << cut;
    }
  }
}

TEST(Varint, EncodesShortestAndRoundTrips) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {uint64_t{1} << 32, "80 80 80 80 10"},
      {uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    // The leading "x" shows that encoding appends and keeps what is there. The size checks
    // subtract it and the decode starts after it.
    std::string out = "x";
    append_varint(out, c.value);
    EXPECT_EQ(out, "x" + from_hex(c.hex)) << c.value;
    EXPECT_EQ(varint_size(c.value), out.size() - 1) << c.value;
    uint64_t back = 0;
    EXPECT_EQ(decode_varint(as_span(out).subspan(1), back), out.size() - 1);
    EXPECT_EQ(back, c.value);
  }
  // Every bit length, at both ends of its range.
  for (int bits = 1; bits <= 64; ++bits) {
    const uint64_t lo = uint64_t{1} << (bits - 1);
    // Shifting a 64-bit value by 64 is undefined, so the top of the last range is written out.
    const uint64_t hi = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    for (uint64_t v : {lo, hi}) {
      std::string out;
      append_varint(out, v);
      // Rounds bits / 7 up: 7 bits give 13 / 7 = 1 byte, 8 give 2, and 64 give 70 / 7 = 10.
      EXPECT_EQ(out.size(), static_cast<size_t>((bits + 6) / 7)) << v;
      uint64_t back = 0;
      ASSERT_EQ(decode_varint(as_span(out), back), out.size());
      EXPECT_EQ(back, v);
    }
  }
}

struct SkipCase {
  const char* name;
  // A plain integer, so that rows can pass 6 and 7, which have no named constant here.
  uint32_t type;
  const char* hex;  // the bytes after the key
  // Everything the value occupies, including a length prefix or the closing end-group key: "03 61
  // 62 63 64" takes 1 + 3 = 4 and leaves the 64. Not compared in failing rows.
  size_t size;
  SkipStatus status;
};

// Inside groups the low three bits of a key are its wire type, and ends are matched by depth, not
// field number. In "13 1B 0C 14 0C" the depth goes 1, 2, 3, 2, 1, 0, so all five bytes belong to
// the value. Types 6 and 7 give kBadWireType as the outer type but kTruncated within a group.
const SkipCase kSkipCases[] = {
    {"varint", kVarint, "96 01 FF", 2, SkipStatus::kOk},
    {"varint of ten bytes", kVarint, "FF FF FF FF FF FF FF FF FF 01", 10, SkipStatus::kOk},
    {"fixed64", kFixed64, "01 02 03 04 05 06 07 08 09", 8, SkipStatus::kOk},
    {"fixed32", kFixed32, "01 02 03 04 05", 4, SkipStatus::kOk},
    {"bytes", kBytes, "03 61 62 63 64", 4, SkipStatus::kOk},
    {"empty bytes", kBytes, "00", 1, SkipStatus::kOk},
    {"bytes, non-shortest length", kBytes, "81 00 61", 3, SkipStatus::kOk},
    {"group", kStartGroup, "08 01 0C 99", 3, SkipStatus::kOk},
    {"empty group", kStartGroup, "0C", 1, SkipStatus::kOk},
    {"group closed by another field number", kStartGroup, "08 01 14", 3, SkipStatus::kOk},
    {"nested groups", kStartGroup, "13 1B 0C 14 0C", 5, SkipStatus::kOk},
    {"group holding every value type", kStartGroup, "08 01 11 01 02 03 04 05 06 07 08 1A 01 61 25 01 02 03 04 0C", 20,
     SkipStatus::kOk},
    {"group end key in non-shortest form", kStartGroup, "8C 00", 2, SkipStatus::kOk},
    // Failure rows.
    {"varint truncated", kVarint, "96", 0, SkipStatus::kTruncated},
    {"varint tenth byte 2", kVarint, "FF FF FF FF FF FF FF FF FF 02", 0, SkipStatus::kTruncated},
    {"fixed64 short", kFixed64, "01 02 03 04 05 06 07", 0, SkipStatus::kTruncated},
    {"fixed32 short", kFixed32, "01 02 03", 0, SkipStatus::kTruncated},
    {"bytes longer than input", kBytes, "04 61 62 63", 0, SkipStatus::kTruncated},
    {"bytes length truncated", kBytes, "80", 0, SkipStatus::kTruncated},
    {"bytes length of 2^64-1", kBytes, "FF FF FF FF FF FF FF FF FF 01 00", 0, SkipStatus::kTruncated},
    {"group never closed", kStartGroup, "08 01", 0, SkipStatus::kTruncated},
    {"inner group never closed", kStartGroup, "13 0C", 0, SkipStatus::kTruncated},
    {"group with wire type 6 inside", kStartGroup, "0E 0C", 0, SkipStatus::kTruncated},
    {"group with wire type 7 inside", kStartGroup, "0F 0C", 0, SkipStatus::kTruncated},
    {"group with truncated inner bytes", kStartGroup, "0A 05 61 0C", 0, SkipStatus::kTruncated},
    {"group with malformed key", kStartGroup, "FF FF FF FF FF FF FF FF FF 02 0C", 0, SkipStatus::kTruncated},
    {"end group has no value", kEndGroup, "08 01", 0, SkipStatus::kBadWireType},
    {"wire type 6", 6, "00", 0, SkipStatus::kBadWireType},
    {"wire type 7", 7, "00", 0, SkipStatus::kBadWireType},
};

TEST(SkipValue, Table) {
  for (const SkipCase& c : kSkipCases) {
    const std::string in = from_hex(c.hex);
    const Skipped s = skip_value(as_span(in), c.type);
    EXPECT_EQ(s.status, c.status) << c.name;
    if (c.status == SkipStatus::kOk) {
      EXPECT_EQ(s.size, c.size) << c.name;
    }
  }
}

TEST(SkipValue, NeverReadsPastAnyPrefix) {
  // Cut every successful case at every byte boundary inside its value: the value no longer fits.
  for (const SkipCase& c : kSkipCases) {
    if (c.status != SkipStatus::kOk) continue;
    const std::string in = from_hex(c.hex);
    // Starts at 0, so empty input must be reported as truncated for each of these types too.
    for (size_t cut = 0; cut < c.size; ++cut) {
      const std::string part = in.substr(0, cut);  // a copy, so a read past it is an ASan error
      EXPECT_EQ(skip_value(as_span(part), c.type).status, SkipStatus::kTruncated) << c.name << " cut at " << cut;
    }
  }
}

TEST(FindGroupEnd, MillionLevelsDeepDoesNotRecurse) {
  constexpr size_t kDepth = 1'000'000;
  // Already inside one group: kDepth - 1 more starts, then kDepth ends.
  std::string in(kDepth - 1, '\x0B');
  // 0B starts a group and 0C ends one, each a one-byte key. The depth climbs from 1 to 1,000,000
  // and the last of the ends brings it to 0, so the result is the offset just past that key,
  // 1,999,999.
  in.append(kDepth, '\x0C');
  EXPECT_EQ(find_group_end(as_span(in)), in.size());
  // Without the last end the outermost group stays open, which is reported as 0.
  in.pop_back();
  EXPECT_EQ(find_group_end(as_span(in)), 0u);
}

}  // namespace
}  // namespace proto::wire
