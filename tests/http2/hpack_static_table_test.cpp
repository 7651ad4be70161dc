// Static table lookups (RFC 7541 Appendix A) as the encoder uses them.
#include "lib/http2/hpack_static_table.h"

#include <gtest/gtest.h>

#include <string>

namespace h2::hpack {
namespace {

TEST(HpackStaticTable, EveryEntryIsFoundByNameAndValue) {
  // Indices start at 1, as on the wire, which leaves 0 free to mean no match.
  for (uint32_t i = 1; i <= kStaticTableSize; ++i) {
    const HeaderField& e = kStaticTable[i];
    // Entries sharing a name sit next to each other, and a name match must report the lowest of
    // them. For i = 14 (":status", "500") the walk back stops at 8. Stopping at 1 keeps entry 0
    // out of the comparison.
    uint32_t first = i;
    while (first > 1 && kStaticTable[first - 1].name == e.name) --first;
    const StaticMatch m = find_static(e.name, e.value);
    // Holds for every i only because no name and value pair occurs twice in the table.
    EXPECT_EQ(m.exact_index, i) << e.name << ": " << e.value;
    EXPECT_EQ(m.name_index, first) << e.name;
  }
}

TEST(HpackStaticTable, SpotChecksAgainstTheRfc) {
  EXPECT_EQ(kStaticTable[1].name, ":authority");
  EXPECT_EQ(kStaticTable[8].value, "200");
  EXPECT_EQ(kStaticTable[31].name, "content-type");
  EXPECT_EQ(kStaticTable[58].name, "user-agent");
  EXPECT_EQ(kStaticTable[61].name, "www-authenticate");
}

TEST(HpackStaticTable, Lookups) {
  struct Case {
    // Owned strings, because some cases are built from temporaries that a view would outlive, and
    // one name carries a trailing NUL that must count towards its length.
    std::string name;
    std::string value;
    uint32_t name_index;
    // Nonzero only when the value matches too; name_index is then still the first entry of that
    // name, so ":method", "POST" gives 2 and 3.
    uint32_t exact_index;
  };
  const Case cases[] = {
      {":status", "200", 8, 8},
      {":status", "500", 8, 14},
      {":status", "302", 8, 0},  // name known, value not
      {":method", "POST", 2, 3},
      {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity", 4, 0},
      {"content-type", "application/grpc", 31, 0},
      {"content-type", "", 31, 31},
      {"accept-encoding", "gzip, deflate", 16, 16},
      {"accept-encoding", "gzip", 16, 0},
      {"www-authenticate", "", 61, 61},
      {"grpc-status", "0", 0, 0},
      {"Content-Type", "", 0, 0},  // names are compared exactly; HTTP/2 names are lower case
      {"", "", 0, 0},
      {"content-typ", "", 0, 0},
      {"content-typee", "", 0, 0},
      {std::string(200, 'a'), "", 0, 0},
      {std::string("content-type\0", 13), "", 0, 0},
  };
  for (const Case& c : cases) {
    const StaticMatch m = find_static(c.name, c.value);
    EXPECT_EQ(m.name_index, c.name_index) << c.name << ": " << c.value;
    EXPECT_EQ(m.exact_index, c.exact_index) << c.name << ": " << c.value;
  }
}

}  // namespace
}  // namespace h2::hpack
