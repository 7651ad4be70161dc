// Merging and unknown-field discarding (lib/proto/merge), through XXX_Merge and XXX_DiscardUnknown.
#include "lib/proto/merge.h"

#include <gtest/gtest.h>

#include <string>

#include "protos/inventory.pb.h"
#include "tests/support/bytes.h"

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::as_span;
using testsupport::from_hex;

// Messages are written as their encodings, so each row reads like the wire tables.
GetEntityRequest request(const char* hex) {
  GetEntityRequest m;
  // The bytes need a named string, because the span passed to XXX_Unmarshal only refers to them.
  const std::string in = from_hex(hex);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The hex is printed to identify the failing row.
  EXPECT_FALSE(m.XXX_Unmarshal(as_span(in))) << hex;
  return m;
}

GetEntityReply reply(const char* hex) {
  GetEntityReply m;
  const std::string in = from_hex(hex);
  EXPECT_FALSE(m.XXX_Unmarshal(as_span(in))) << hex;
  return m;
}

struct MergeCase {
  const char* name;
  const char* dst;
  const char* src;
  const char* merged;  // String() of the result
};

TEST(Merge, RequestTable) {
  // In the replacing row, the source has kind "c" and no id, so "c" overwrites "a" while id "b"
  // survives. In the last row, 28 01 inside the entity is unknown field 5 and 30 01 outside it is
  // unknown field 6; each level appends its own bytes.
  const MergeCase cases[] = {
      {"empty into empty", "", "", ""},
      {"source entity into absent entity creates it", "", "0A 03 0A 01 61", "entity:<kind:\"a\" > "},
      {"present but empty source entity creates an empty one", "", "0A 00", "entity:<> "},
      {"non-empty source string replaces", "0A 06 0A 01 61 12 01 62", "0A 03 0A 01 63", "entity:<kind:\"c\" id:\"b\" > "},
      {"empty source string leaves the destination's", "0A 03 0A 01 61", "0A 00", "entity:<kind:\"a\" > "},
      {"absent source entity leaves the destination's", "0A 03 0A 01 61", "12 01 78", "entity:<kind:\"a\" > include_facts:\"x\" "},
      {"lists are appended", "12 01 78", "12 01 79 12 00", "include_facts:\"x\" include_facts:\"y\" include_facts:\"\" "},
      {"unknown bytes are appended, nested ones too", "0A 02 28 01 30 01", "0A 02 28 02 30 02",
       "entity:<5:1 5:2 > 6:1 6:2 "},
  };
  for (const MergeCase& c : cases) {
    // Both messages are decoded anew for each row, so no merge result leaks into the next.
    GetEntityRequest dst = request(c.dst);
    const GetEntityRequest src = request(c.src);
    dst.XXX_Merge(src);
    EXPECT_EQ(dst.String(), c.merged) << c.name;
  }
}

TEST(Merge, ReplyFactsAreCopied) {
  GetEntityReply dst = reply("12 03 0A 01 61");
  GetEntityReply src = reply("12 03 0A 01 62 12 00");
  dst.XXX_Merge(src);
  EXPECT_EQ(dst.String(), "facts:<name:\"a\" > facts:<name:\"b\" > facts:<> ");
  // Changing the source after the merge shows that its facts were copied. Its first fact landed at
  // index 1, behind the one already in dst.
  src.Facts[0].Name = "changed";
  EXPECT_EQ(dst.Facts[1].Name, "b");
}

TEST(Merge, IntoItself) {
  // Source and destination are one object, so the list being read is also the one growing. Each
  // fact and the unknown 28 01 must appear exactly twice, while the single entity is unchanged.
  GetEntityReply m = reply("0A 03 0A 01 6B 12 03 0A 01 61 12 03 12 01 62 28 01");
  m.XXX_Merge(m);
  EXPECT_EQ(m.String(),
            "entity:<kind:\"k\" > facts:<name:\"a\" > facts:<value:\"b\" > facts:<name:\"a\" > facts:<value:\"b\" > 5:1 5:1 ");

  GetEntityRequest r = request("12 01 78 12 01 79");
  r.XXX_Merge(r);
  EXPECT_EQ(r.String(), "include_facts:\"x\" include_facts:\"y\" include_facts:\"x\" include_facts:\"y\" ");
}

TEST(Merge, SourceOfAnotherTypeChangesNothing) {
  GetEntityRequest dst = request("12 01 78");
  // The reply carries its entity in field 1, just like the request, so a merge that ignored the
  // type could have created an entity in dst.
  const GetEntityReply other = reply("0A 03 0A 01 61");
  dst.XXX_Merge(other);
  EXPECT_EQ(dst.String(), "include_facts:\"x\" ");
}

TEST(DiscardUnknown, EmptiesEveryLevel) {
  // Every level carries one unknown varint: 28 01 in the entity, 30 02 and 38 03 in the two facts,
  // and 40 04 in the reply itself. The 0A 00 entries are known fields with empty strings.
  GetEntityReply m = reply("0A 04 0A 00 28 01 12 02 30 02 12 04 0A 00 38 03 40 04");
  ASSERT_EQ(m.String(), "entity:<5:1 > facts:<6:2 > facts:<7:3 > 8:4 ");
  m.XXX_DiscardUnknown();
  EXPECT_EQ(m.String(), "entity:<> facts:<> facts:<> ");
  EXPECT_TRUE(m.XXX_unrecognized.empty());
  EXPECT_TRUE(m.Entity->XXX_unrecognized.empty());

  // 0B 0C is an empty group numbered 1, unknown although field 1 exists, because its wire type
  // differs. After discarding, the entity remains present but empty, hence 0A 00 rather than no
  // output.
  GetEntityRequest r = request("0A 02 28 01 0B 0C");
  r.XXX_DiscardUnknown();
  std::string out;
  ASSERT_FALSE(proto::Codec::Marshal(&r, out));
  EXPECT_EQ(out, from_hex("0A 00"));
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
