// The generated Inventory messages (protos/inventory.pb): getters, copies, Reset, Descriptor and
// the information records.
#include "protos/inventory.pb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <type_traits>

#include "tests/support/bytes.h"

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::as_span;
using testsupport::from_hex;

// Inflates one gzip member; fails unless it is exactly one member with nothing after it.
bool gunzip(std::span<const uint8_t> in, std::string& out) {
  // Zeroed because inflateInit2 reads the allocator members, where null selects zlib's defaults,
  // and the input members as well.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip format alone; raw deflate or
  // zlib-wrapped data then fails in inflate.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  // next_in is declared without const by default, but inflate does not write through it.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  int rc;
  // Each pass offers the whole buffer again and appends what was produced, the buffer size minus
  // avail_out. The loop ends on any result but Z_OK; truncated input ends it too, since inflate
  // reports Z_BUF_ERROR once it can make no progress.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Z_STREAM_END means the member was complete and its checksum matched; avail_in must also be
  // zero, or bytes would follow the member. On failure out may already hold partial data.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

// The static getters take a pointer and accept null, which lets a caller chain through missing
// messages without testing each step.
TEST(Getters, OnAbsentMessagesYieldDefaults) {
  EXPECT_EQ(Entity::GetKind(nullptr), "");
  EXPECT_EQ(Entity::GetId(nullptr), "");
  EXPECT_EQ(Fact::GetName(nullptr), "");
  EXPECT_EQ(Fact::GetValue(nullptr), "");
  EXPECT_EQ(GetEntityRequest::GetEntity(nullptr), nullptr);
  EXPECT_TRUE(GetEntityRequest::GetIncludeFacts(nullptr).empty());
  EXPECT_EQ(GetEntityReply::GetEntity(nullptr), nullptr);
  EXPECT_TRUE(GetEntityReply::GetFacts(nullptr).empty());
  // Chained through an absent entity.
  GetEntityRequest empty;
  EXPECT_EQ(Entity::GetKind(empty.GetEntity()), "");
}

TEST(Getters, OnPresentMessagesYieldTheFields) {
  GetEntityReply reply;
  reply.Entity = std::make_unique<v1alpha1::Entity>();
  reply.Entity->Kind = "k";
  reply.Entity->Id = "i";
  reply.Facts.emplace_back();
  reply.Facts[0].Name = "n";
  reply.Facts[0].Value = "v";
  EXPECT_EQ(reply.GetEntity(), reply.Entity.get());
  EXPECT_EQ(GetEntityReply::GetEntity(&reply), reply.Entity.get());
  // Comparing addresses shows that the getter hands out the list in the message and not a copy of
  // it.
  EXPECT_EQ(&GetEntityReply::GetFacts(&reply), &reply.Facts);
  EXPECT_EQ(reply.GetEntity()->GetKind(), "k");
  EXPECT_EQ(Entity::GetId(reply.GetEntity()), "i");
  EXPECT_EQ(reply.GetFacts()[0].GetName(), "n");
  EXPECT_EQ(Fact::GetValue(&reply.GetFacts()[0]), "v");

  GetEntityRequest req;
  req.IncludeFacts = {"a", "b"};
  EXPECT_EQ(&req.GetIncludeFacts(), &req.IncludeFacts);
  EXPECT_EQ(GetEntityRequest::GetIncludeFacts(&req).size(), 2u);
}

TEST(Messages, CopiesAreDeep) {
  GetEntityReply original;
  original.Entity = std::make_unique<v1alpha1::Entity>();
  original.Entity->Kind = "k";
  original.Facts.emplace_back();
  original.Facts[0].Name = "n";
  original.XXX_unrecognized = from_hex("28 01");

  // The entity sits behind a unique_ptr, so the copy must allocate its own; sharing or losing it
  // would be caught by the two checks that follow.
  GetEntityReply copy = original;
  ASSERT_NE(copy.Entity, nullptr);
  EXPECT_NE(copy.Entity.get(), original.Entity.get());
  copy.Entity->Kind = "changed";
  copy.Facts[0].Name = "changed";
  // Printing the original after both changes to the copy covers the entity, the facts and the
  // unknown bytes in one comparison.
  EXPECT_EQ(original.String(), "entity:<kind:\"k\" > facts:<name:\"n\" > 5:1 ");

  GetEntityRequest req;
  req.Entity = std::make_unique<v1alpha1::Entity>();
  GetEntityRequest assigned;
  // Filled in advance so that the assignment has something to replace; its text afterwards must no
  // longer contain "gone".
  assigned.IncludeFacts = {"gone"};
  assigned = req;
  EXPECT_NE(assigned.Entity.get(), req.Entity.get());
  EXPECT_EQ(assigned.String(), "entity:<> ");
  GetEntityRequest absent_copy = GetEntityRequest();
  EXPECT_EQ(absent_copy.Entity, nullptr);  // absence survives copying

  // std::vector moves its elements while growing only if the move cannot throw or copying is
  // impossible; otherwise it makes deep copies. Both conditions are checked at compile time.
  static_assert(std::is_nothrow_move_constructible_v<GetEntityRequest>);
  static_assert(std::is_nothrow_move_constructible_v<Fact>);
}

TEST(Messages, ResetClearsEverything) {
  GetEntityRequest m;
  // Sets every field at once: an entity with a kind and an unknown field of its own, one
  // include_facts element, and an unknown field of the request.
  const std::string in = from_hex("0A 05 0A 01 61 28 01 12 01 78 30 02");
  ASSERT_FALSE(m.XXX_Unmarshal(as_span(in)));
  // Fills the cache with a nonzero value, without which the check for zero after Reset would prove
  // nothing.
  m.XXX_Size();
  ASSERT_NE(m.XXX_sizecache, 0);
  m.Reset();
  EXPECT_EQ(m.Entity, nullptr);
  EXPECT_TRUE(m.IncludeFacts.empty());
  EXPECT_TRUE(m.XXX_unrecognized.empty());
  EXPECT_EQ(m.XXX_sizecache, 0);
  std::string out;
  ASSERT_FALSE(proto::Codec::Marshal(&m, out));
  EXPECT_TRUE(out.empty());

  GetEntityReply r;
  r.Facts.emplace_back();
  r.Entity = std::make_unique<v1alpha1::Entity>();
  r.Reset();
  EXPECT_EQ(r.String(), "");
  Entity e;
  e.Kind = "k";
  e.Id = "i";
  e.XXX_unrecognized = "x";
  e.Reset();
  // A size of zero covers all the fields in one check, because a nonempty kind, id or unknown part
  // would each add bytes.
  EXPECT_EQ(e.XXX_Size(), 0);
  Fact f;
  f.Name = "n";
  f.Value = "v";
  f.Reset();
  EXPECT_EQ(f.XXX_Size(), 0);
}

TEST(Messages, FullNames) {
  EXPECT_STREQ(GetEntityRequest().XXX_FullName(), "trelvik.quendaris.inventory.v1alpha1.GetEntityRequest");
  EXPECT_STREQ(GetEntityReply().XXX_FullName(), "trelvik.quendaris.inventory.v1alpha1.GetEntityReply");
  EXPECT_STREQ(Entity().XXX_FullName(), "trelvik.quendaris.inventory.v1alpha1.Entity");
  EXPECT_STREQ(Fact().XXX_FullName(), "trelvik.quendaris.inventory.v1alpha1.Fact");
  EXPECT_EQ(xxx_messageInfo_Entity.full_name, "trelvik.quendaris.inventory.v1alpha1.Entity");
}

TEST(Descriptor, IndexPathsAndCompressedBytes) {
  // The order matters: each message's position here is the index that Descriptor must return for
  // it.
  const std::unique_ptr<proto::Message> messages[] = {
      std::make_unique<GetEntityRequest>(), std::make_unique<GetEntityReply>(), std::make_unique<Entity>(),
      std::make_unique<Fact>()};
  std::span<const uint8_t> first;
  for (int i = 0; i < 4; ++i) {
    const auto [gz, path] = messages[i]->Descriptor();
    // The path has a single element, the message's index among the top-level messages of the
    // .proto file.
    EXPECT_EQ(path, std::vector<int>{i});
    if (i == 0) first = gz;
    EXPECT_EQ(gz.data(), first.data());  // one descriptor for the whole file
    EXPECT_EQ(gz.size(), first.size());
  }
  // A gzip member has at least a 10-byte header and an 8-byte trailer. ASSERT stops the test here,
  // so the header comparison below cannot read past the end.
  ASSERT_GE(first.size(), 18u);
  const uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), first.begin()));
  std::string raw;
  ASSERT_TRUE(gunzip(first, raw));
  // Tied to the exact contents of the .proto file, so a change to its messages or fields is likely
  // to need a new number here.
  EXPECT_EQ(raw.size(), 585u);
  // FileDescriptorProto: name (field 1) first, then the package (field 2).
  EXPECT_EQ(raw.substr(0, 24), std::string("\x0A\x16protos/inventory.proto", 24));
  // 24 is hex for 36, the length of the package name, which is why the next check takes 36
  // characters from offset 26.
  EXPECT_EQ(raw.substr(24, 2), "\x12\x24");
  EXPECT_EQ(raw.substr(26, 36), "trelvik.quendaris.inventory.v1alpha1");
  EXPECT_EQ(raw.substr(raw.size() - 8), std::string("\x62\x06proto3", 8));  // syntax (field 12) last
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
