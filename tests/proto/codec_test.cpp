// The codec named "proto" (lib/proto/codec): sizing then encoding, resetting then decoding.
#include <gtest/gtest.h>

#include <string>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"
#include "tests/support/bytes.h"

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::as_span;
using testsupport::from_hex;
using testsupport::to_hex;

TEST(Codec, Name) { EXPECT_STREQ(proto::Codec::Name(), "proto"); }

// The one-byte prefix in out must survive, so Marshal appends instead of assigning. The cached
// sizes count the message alone: kind "a" takes 0A 01 61, which is 3 bytes, and the request adds a
// key and a length byte to make 5, without the 01 already in out.
TEST(Codec, MarshalAppendsAndFillsTheSizeCaches) {
  GetEntityRequest m;
  m.Entity = std::make_unique<v1alpha1::Entity>();
  m.Entity->Kind = "a";
  m.XXX_sizecache = 99;  // stale values are replaced by the size pass
  m.Entity->XXX_sizecache = 99;
  std::string out = "\x01";
  ASSERT_FALSE(proto::Codec::Marshal(&m, out));
  EXPECT_EQ(to_hex(out), "01 0A 03 0A 01 61");
  EXPECT_EQ(m.XXX_sizecache, 5);
  EXPECT_EQ(m.Entity->XXX_sizecache, 3);
}

// A message's own XXX_Marshal writes invalid strings and then reports them, so the codec has to
// keep those bytes away from the caller's string when it fails.
TEST(Codec, FailedMarshalLeavesTheOutputAsItWas) {
  Fact bad;
  bad.Name = "\xFF";
  std::string out = "before";
  EXPECT_EQ(proto::Codec::Marshal(&bad, out).text(),
            "proto: field \"trelvik.quendaris.inventory.v1alpha1.Fact.name\" contains invalid UTF-8");
  EXPECT_EQ(out, "before");
  EXPECT_EQ(proto::Codec::Marshal(nullptr, out).text(), "proto: Marshal called with nil");
  EXPECT_EQ(out, "before");
}

TEST(Codec, EmptyReplyEncodesToNothing) {
  GetEntityReply reply;
  std::string out;
  ASSERT_FALSE(proto::Codec::Marshal(&reply, out));
  EXPECT_TRUE(out.empty());
}

// The old kind, include_facts element and unknown field would all show up in String() if decoding
// merged into the existing message.
TEST(Codec, UnmarshalResetsFirst) {
  GetEntityRequest m;
  m.Entity = std::make_unique<v1alpha1::Entity>();
  m.Entity->Kind = "old";
  m.IncludeFacts = {"old"};
  m.XXX_unrecognized = from_hex("28 01");
  const std::string in = from_hex("12 01 78");
  ASSERT_FALSE(proto::Codec::Unmarshal(as_span(in), &m));
  EXPECT_EQ(m.Entity, nullptr);
  EXPECT_EQ(m.String(), "include_facts:\"x\" ");

  // Empty input is a valid message, so this succeeds and still clears the "x" from the previous
  // call.
  ASSERT_FALSE(proto::Codec::Unmarshal({}, &m));
  EXPECT_EQ(m.String(), "");
}

TEST(Codec, UnmarshalReturnsTheDecoderErrorUnchanged) {
  GetEntityRequest m;
  // 0C is key 12: field number 1, wire type 4, an end-group with no group open.
  const std::string in = from_hex("0C");
  EXPECT_EQ(proto::Codec::Unmarshal(as_span(in), &m).text(), "proto: can't skip unknown wire type 4");
  EXPECT_EQ(proto::Codec::Unmarshal(as_span(in), nullptr).text(), "proto: Unmarshal called with nil");
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
