// Size computation and encoding (lib/proto/encode): the example table, field order, size caches,
// unknown bytes last, and the UTF-8 rules on encoding.
#include "lib/proto/encode.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"
#include "tests/support/bytes.h"

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::as_span;
using testsupport::from_hex;
using testsupport::to_hex;

// Returns a unique_ptr because the Entity field of requests and replies is one. Empty arguments
// give a present entity with nothing set, which is not the same as an absent one.
std::unique_ptr<v1alpha1::Entity> entity(std::string kind, std::string id) {
  auto e = std::make_unique<v1alpha1::Entity>();
  e->Kind = std::move(kind);
  e->Id = std::move(id);
  return e;
}

// Returned by value, as the Facts list stores its elements directly.
Fact fact(std::string name, std::string value) {
  Fact f;
  f.Name = std::move(name);
  f.Value = std::move(value);
  return f;
}

// Holds a function that builds the message, not the message itself. A unique_ptr member would make
// the row impossible to copy, and filling a vector from a braced list copies its elements.
struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<proto::Message>()> make;
  // Raw bytes, not hex, so that long runs of 'k' can be appended to a decoded prefix.
  std::string bytes;
};

// The lambdas capture the long strings by value, because they are called after this function has
// returned and its locals are gone.
std::vector<EncodeCase> encode_cases() {
  // 300 needs a two-byte length: the low seven bits are 44, written AC with the continuation bit,
  // and the remaining 2 follows as 02.
  const std::string k300(300, 'k');
  const std::string k200(200, 'k');
  // 16384 is 2^14, the smallest length that takes three varint bytes, here 80 80 01.
  const std::string k16384(16384, 'k');
  return {
      // The encoding examples.
      {"entity with kind a", [] { return entity("a", ""); }, from_hex("0A 01 61")},
      {"entity with nothing set", [] { return entity("", ""); }, ""},
      {"entity with a 300-byte kind", [k300] { return entity(k300, ""); }, from_hex("0A AC 02") + k300},
      {"request with entity and include_facts x and empty",
       [] {
         auto m = std::make_unique<GetEntityRequest>();
         m->Entity = entity("a", "b");
         // An empty element of a repeated field is still written, as 12 00, whereas an empty kind
         // or id is left out.
         m->IncludeFacts = {"x", ""};
         return m;
       },
       from_hex("0A 06 0A 01 61 12 01 62 12 01 78 12 00")},
      {"request with a present but empty entity",
       [] {
         auto m = std::make_unique<GetEntityRequest>();
         // Presence is carried by the pointer, so an entity of size zero still produces its key
         // and a zero length.
         m->Entity = entity("", "");
         return m;
       },
       from_hex("0A 00")},
      {"empty reply", [] { return std::make_unique<GetEntityReply>(); }, ""},
      {"reply with one fact",
       [] {
         auto m = std::make_unique<GetEntityReply>();
         m->Facts.push_back(fact("n", "v"));
         return m;
       },
       from_hex("12 06 0A 01 6E 12 01 76")},
      {"reply with entity, fact and empty fact",
       [] {
         auto m = std::make_unique<GetEntityReply>();
         m->Entity = entity("k", "i");
         m->Facts.push_back(fact("n", "v"));
         // A fact with nothing set keeps its place in the list as 12 00; dropping it would change
         // the number of facts after decoding.
         m->Facts.push_back(fact("", ""));
         return m;
       },
       from_hex("0A 06 0A 01 6B 12 01 69 12 06 0A 01 6E 12 01 76 12 00")},
      // Further cases.
      {"reply with a present but empty entity",
       [] {
         auto m = std::make_unique<GetEntityReply>();
         m->Entity = entity("", "");
         return m;
       },
       from_hex("0A 00")},
      {"fact with value only", [] { return std::make_unique<Fact>(fact("", "v")); }, from_hex("12 01 76")},
      {"two-byte nested length",
       [k200] {
         auto m = std::make_unique<GetEntityRequest>();
         // The entity itself is 1 key byte + 2 length bytes + 200 = 203, so both its own length,
         // CB 01, and that of its kind, C8 01, take two bytes.
         m->Entity = entity(k200, "");
         return m;
       },
       from_hex("0A CB 01 0A C8 01") + k200},
      {"three-byte length", [k16384] { return entity(k16384, ""); }, from_hex("0A 80 80 01") + k16384},
      {"unknown bytes last, at every level",
       [] {
         auto m = std::make_unique<GetEntityRequest>();
         // Set before the known fields to show that assignment order has no influence: 28 01 ends
         // the request, and 30 02 ends the entity inside its length of 5.
         m->XXX_unrecognized = from_hex("28 01");
         m->Entity = entity("a", "");
         m->Entity->XXX_unrecognized = from_hex("30 02");
         m->IncludeFacts = {"x"};
         return m;
       },
       from_hex("0A 05 0A 01 61 30 02 12 01 78 28 01")},
      {"unknown bytes are written as held",
       [] {
         auto m = std::make_unique<Fact>();
         // Two bytes that form no complete field and no valid UTF-8. The encoder neither parses
         // nor checks unknown bytes, it copies them.
         m->XXX_unrecognized = "\xFF\xFF";
         return m;
       },
       "\xFF\xFF"},
  };
}

TEST(Encode, Table) {
  for (const EncodeCase& c : encode_cases()) {
    const std::unique_ptr<proto::Message> m = c.make();
    std::string out;
    ASSERT_FALSE(proto::Codec::Marshal(m.get(), out)) << c.name;
    EXPECT_EQ(to_hex(out), to_hex(c.bytes)) << c.name;
    EXPECT_EQ(m->XXX_Size(), static_cast<int>(c.bytes.size())) << c.name;
    // The deterministic flag changes nothing; XXX_Marshal appends.
    std::string appended = "prefix";
    // Calling XXX_Marshal directly works here because Codec::Marshal and XXX_Size above have
    // already filled the size caches it reads.
    ASSERT_FALSE(m->XXX_Marshal(appended, true)) << c.name;
    EXPECT_EQ(appended, "prefix" + c.bytes) << c.name;
  }
}

TEST(Encode, SizeFillsEveryCache) {
  GetEntityReply m;
  m.Entity = entity("kind", "id");
  m.Facts.push_back(fact("n", "v"));
  m.Facts.push_back(fact("", ""));
  m.Facts.push_back(fact("name", ""));
  // The entity is 6 + 4 = 10 bytes, and the facts are 6, 0 and 6. Each of the four adds a key and
  // a one-byte length, so the total is 12 + 8 + 2 + 8 = 30.
  EXPECT_EQ(m.XXX_Size(), 2 + 10 + 2 + 6 + 2 + 2 + 6);
  EXPECT_EQ(m.XXX_sizecache, 30);
  EXPECT_EQ(m.Entity->XXX_sizecache, 10);
  EXPECT_EQ(m.Facts[0].XXX_sizecache, 6);
  EXPECT_EQ(m.Facts[1].XXX_sizecache, 0);
  EXPECT_EQ(m.Facts[2].XXX_sizecache, 6);

  GetEntityRequest r;
  r.Entity = entity(std::string(200, 'k'), "");
  r.IncludeFacts = {"x"};
  // An entity of 203 bytes needs a two-byte length, so its overhead is 3 and not 2; include_facts
  // "x" adds another 3.
  EXPECT_EQ(r.XXX_Size(), 3 + 203 + 3);
  EXPECT_EQ(r.Entity->XXX_sizecache, 203);
}

TEST(Encode, NestedLengthsComeFromTheSizeCaches) {
  // Marshal without a fresh size pass writes the stale cached length; the codec always sizes first.
  GetEntityRequest m;
  m.Entity = entity("a", "");
  ASSERT_EQ(m.XXX_Size(), 5);
  // Changes the entity after the size pass: it is now 5 bytes long, but its cache still says 3.
  m.Entity->Kind = "abc";
  std::string stale;
  ASSERT_FALSE(m.XXX_Marshal(stale, false));
  // The second byte is the stale 03, although five bytes follow it. The inner 03 is right, because
  // a string's length is taken from the string itself and not from a cache.
  EXPECT_EQ(to_hex(stale), "0A 03 0A 03 61 62 63");
  std::string fresh;
  ASSERT_FALSE(proto::Codec::Marshal(&m, fresh));
  EXPECT_EQ(to_hex(fresh), "0A 05 0A 03 61 62 63");
}

// A message with at least one invalid string. Here bytes is hex text, in contrast to the raw bytes
// of EncodeCase.
struct Utf8Case {
  const char* name;
  std::function<std::unique_ptr<proto::Message>()> make;
  const char* field;  // full field name in the error
  const char* bytes;  // hex of what XXX_Marshal writes all the same
};

// Two behaviours are checked per row: XXX_Marshal writes everything and returns the first error it
// met, while Codec::Marshal returns the same error and leaves the output alone.
TEST(Encode, InvalidUtf8IsWrittenButFailsWithTheFirstInEncodingOrder) {
  const Utf8Case cases[] = {
      {"invalid kind", [] { return entity("\xFF", ""); }, "trelvik.quendaris.inventory.v1alpha1.Entity.kind", "0A 01 FF"},
      {"invalid kind and id", [] { return entity("\xFF", "\xFE"); }, "trelvik.quendaris.inventory.v1alpha1.Entity.kind",
       "0A 01 FF 12 01 FE"},
      {"valid kind, invalid id", [] { return entity("a", "\xC0\x80"); },
       "trelvik.quendaris.inventory.v1alpha1.Entity.id", "0A 01 61 12 02 C0 80"},
      {"entity before include_facts",
       [] {
         auto m = std::make_unique<GetEntityRequest>();
         m->Entity = entity("\xFE", "");
         m->IncludeFacts = {"\xFF"};
         return m;
       },
       "trelvik.quendaris.inventory.v1alpha1.Entity.kind", "0A 03 0A 01 FE 12 01 FF"},
      {"second include_facts element",
       [] {
         auto m = std::make_unique<GetEntityRequest>();
         m->Entity = entity("a", "");
         // The first element is valid and the next two are not: an encoded surrogate and a lone
         // FF. The error names the field without saying which element was at fault.
         m->IncludeFacts = {"x", "\xED\xA0\x80", "\xFF"};
         return m;
       },
       "trelvik.quendaris.inventory.v1alpha1.GetEntityRequest.include_facts",
       "0A 03 0A 01 61 12 01 78 12 03 ED A0 80 12 01 FF"},
      {"first fact's value before second fact's name",
       [] {
         auto m = std::make_unique<GetEntityReply>();
         // Facts are encoded one after the other, so the value of the first comes before the name
         // of the second, although name has the lower field number.
         m->Facts.push_back(fact("n", "\xFF"));
         m->Facts.push_back(fact("\xFE", ""));
         return m;
       },
       "trelvik.quendaris.inventory.v1alpha1.Fact.value", "12 06 0A 01 6E 12 01 FF 12 03 0A 01 FE"},
  };
  for (const Utf8Case& c : cases) {
    const std::unique_ptr<proto::Message> m = c.make();
    const std::string want = std::string("proto: field \"") + c.field + "\" contains invalid UTF-8";

    // Needed before the direct XXX_Marshal call, which takes nested lengths from the caches this
    // fills.
    m->XXX_Size();
    std::string written;
    EXPECT_EQ(m->XXX_Marshal(written, false).text(), want) << c.name;
    EXPECT_EQ(to_hex(written), c.bytes) << c.name;

    std::string out = "kept";
    EXPECT_EQ(proto::Codec::Marshal(m.get(), out).text(), want) << c.name;
    EXPECT_EQ(out, "kept") << c.name;  // the codec returns no bytes
  }
}

TEST(Encode, AbsentMessageFails) {
  std::string out = "kept";
  // The pointer is typed as a concrete message, so the null has to be recognised after its
  // conversion to the base type as well.
  const GetEntityReply* absent = nullptr;
  EXPECT_EQ(proto::Codec::Marshal(absent, out).text(), "proto: Marshal called with nil");
  EXPECT_EQ(out, "kept");
}

TEST(Encode, DecodedMessagesReencodeToTheirInput) {
  // Inputs in canonical form (shortest varints, known fields first, unknowns last).
  const char* inputs[] = {
      "0A 06 0A 01 61 12 01 62 12 01 78 12 00",
      "0A 09 0A 01 61 12 01 62 28 96 01 12 01 78 0B 08 01 0C",
      "0A 00 12 00 12 00 00 00",
  };
  for (const char* hex : inputs) {
    // Decoding rewrites some forms, such as long keys, so equality holds for canonical input. The
    // third string ends in 00 00, an unknown field number 0 with value 0, which has to survive the
    // round trip too.
    const std::string in = from_hex(hex);
    GetEntityRequest m;
    ASSERT_FALSE(proto::Codec::Unmarshal(as_span(in), &m)) << hex;
    std::string out;
    ASSERT_FALSE(proto::Codec::Marshal(&m, out)) << hex;
    EXPECT_EQ(to_hex(out), to_hex(in));
  }
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
