// Request metadata as calls see it: entries built one by one, shared with the next equal request
// of the connection, and copies and moves of either.
#include "server/wire/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/wire/shared_text.h"

namespace rpc {
namespace {

// Copies and moves of built and shared metadata, and growth past the first buffer.
TEST(MetadataShare, CopiesAndMovesKeepTheirEntries) {
  Metadata built;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 40; ++i) {  // past the inline entries and the first buffer
    want.emplace_back("x-k" + std::to_string(i), std::string(i * 3, static_cast<char>('a' + i % 26)));
    built.add(want.back().first, want.back().second);
  }
  auto entries_of = [](const Metadata& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < m.size(); ++i) out.emplace_back(m.at(i).first, m.at(i).second);
    return out;
  };
  EXPECT_EQ(entries_of(built), want);
  SharedText last;
  Metadata shared = built.share(last);
  for (const Metadata* from : {&built, &shared}) {
    const uint32_t sharing = last.use_count();
    Metadata copy(*from);
    EXPECT_EQ(last.use_count(), sharing);  // a copy never takes a reference
    EXPECT_NE(copy.at(0).first.data(), from->at(0).first.data());
    EXPECT_EQ(entries_of(copy), want);
    copy.add("x-more", "1");
    EXPECT_EQ(from->size(), want.size());
    Metadata moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.byte_size(), 0u);
    ASSERT_EQ(moved.size(), want.size() + 1);
    EXPECT_EQ(moved.at(want.size()), Metadata::Entry("x-more", "1"));
    Metadata assigned;
    assigned.add("x-old", "0");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), want.size() + 1);
    EXPECT_EQ(assigned.at(0), Metadata::Entry(want[0].first, want[0].second));
  }
  EXPECT_EQ(entries_of(shared), want);
}

TEST(MetadataShare, ACopyIsReadOnlyUntilAdded) {
  Metadata built;
  built.add("a", "1");
  built.add("b", "22");
  SharedText last;
  Metadata one = built.share(last);
  Metadata two = built.share(last);
  EXPECT_EQ(last.use_count(), 3u);
  EXPECT_EQ(one.at(1), Metadata::Entry("b", "22"));
  EXPECT_EQ(one.byte_size(), built.byte_size());
  two.add("c", "3");  // gets bytes of its own first
  EXPECT_EQ(last.use_count(), 2u);
  EXPECT_EQ(two.size(), 3u);
  EXPECT_EQ(two.at(0), Metadata::Entry("a", "1"));
  EXPECT_EQ(two.at(2), Metadata::Entry("c", "3"));
  EXPECT_EQ(one.size(), 2u);
  EXPECT_EQ(one.get("c").size(), 0u);
  Metadata empty;
  Metadata none = empty.share(last);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(last.empty());  // nothing to share
  EXPECT_EQ(one.at(0), Metadata::Entry("a", "1"));  // its own reference keeps it
}

}  // namespace
}  // namespace rpc
