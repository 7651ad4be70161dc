// The FieldList that holds response blocks: inline storage, spilling past it, and moves that keep
// every view valid.
#include "server/wire/field_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/wire/response_headers.h"
#include "server/wire/status.h"
#include "tests/wire/support/field_lists.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace rpc {
namespace {

using srvtest::Fields;
using srvtest::fields_of;
using srvtest::metadata;
using srvtest::size_of;

TEST(FieldList, SpillsPastInlineStorageAndKeepsEveryView) {
  FieldList list;
  Fields want;
  std::mt19937 rng(4);
  for (int i = 0; i < 100; ++i) {
    std::string name = "x-" + std::to_string(i);
    std::string value(rng() % 700, static_cast<char>('a' + i % 26));  // some values exceed a chunk's rest
    if (i % 3 == 0) {
      list.add_copy(name, value);
    } else {
      char* p = list.add_with_value(name, value.size());
      std::copy(value.begin(), value.end(), p);
    }
    want.emplace_back(name, value);
    ASSERT_EQ(fields_of(list), want) << "after " << i;
  }
  EXPECT_EQ(list.header_list_size(), size_of(want));
  EXPECT_EQ(list.size(), want.size());
  // A value larger than a whole chunk.
  std::string huge(FieldList::kChunkBytes * 3, 'h');
  list.add_copy("x-huge", huge);
  want.emplace_back("x-huge", huge);
  EXPECT_EQ(fields_of(list), want);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.header_list_size(), 0u);
}

TEST(FieldList, MovesKeepViewsValid) {
  for (int n : {0, 2, 8, 9, 40}) {
    auto source = std::make_unique<FieldList>();
    Fields want;
    source->add_static(":status", "200");
    want.emplace_back(":status", "200");
    for (int i = 0; i < n; ++i) {
      std::string v(i * 13, 'q');
      source->add_copy("x-" + std::to_string(i), v);
      want.emplace_back("x-" + std::to_string(i), v);
    }
    FieldList moved(std::move(*source));
    // Scribble over the source's inline bytes and free it: nothing of `moved` may still point
    // into it.
    source->add_copy("junk", std::string(FieldList::kInlineBytes - 4, 'j'));
    source.reset();
    EXPECT_EQ(fields_of(moved), want) << n;
    EXPECT_EQ(moved.header_list_size(), size_of(want));

    FieldList assigned;
    assigned.add_copy("old", "value");
    assigned = std::move(moved);
    moved.add_copy("junk", std::string(FieldList::kInlineBytes - 4, 'j'));
    EXPECT_EQ(fields_of(assigned), want) << n;
    EXPECT_TRUE(fields_of(moved) == Fields({{"junk", std::string(FieldList::kInlineBytes - 4, 'j')}}));
  }
}

TEST(FieldList, MovedBlocksFromTheBuilders) {
  Metadata md = metadata({{"x-a", "1"}});
  srvtest::RecordingDiagnostics diag;
  FieldList built;
  build_trailers(built, Status(Code::Internal, "caf\xC3\xA9"), "proto", false, &md, diag);
  Fields want = fields_of(built);
  std::vector<FieldList> queue;
  queue.push_back(std::move(built));
  for (int i = 0; i < 20; ++i) queue.emplace_back();  // reallocations move the first one around
  EXPECT_EQ(fields_of(queue.front()), want);
}

}  // namespace
}  // namespace rpc
