// Long decoded strings take warm storage from the process's source and hand it back when their
// message goes; short ones never ask; what is decoded is the same either way.
#include "lib/proto/long_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

// A source that lends strings it made itself and remembers what came back.
struct TestSource {
  std::vector<std::string> warm;          // handed out newest first
  std::vector<const char*> lent;          // the storage of each string handed out
  std::vector<const char*> given;         // the storage of each string handed back
  size_t takes = 0;
  std::vector<size_t> asked;              // the size of each take
};
TestSource* g_src = nullptr;

std::string take(size_t n) {
  ++g_src->takes;
  g_src->asked.push_back(n);
  if (g_src->warm.empty() || g_src->warm.back().capacity() < n) return {};
  std::string s = std::move(g_src->warm.back());
  g_src->warm.pop_back();
  g_src->lent.push_back(s.data());
  return s;
}
void give(std::string&& s) {
  g_src->given.push_back(s.data());
  std::string gone = std::move(s);
}

class LongStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    g_src = &src_;
    proto::set_string_source({&take, &give});
  }
  void TearDown() override {
    proto::set_string_source({nullptr, nullptr});
    g_src = nullptr;
  }
  void add_warm(size_t capacity, int count = 1) {
    for (int i = 0; i < count; ++i) {
      std::string s;
      s.reserve(capacity);
      src_.warm.push_back(std::move(s));
    }
  }
  TestSource src_;
};

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
std::string field(uint32_t number, const std::string& value) {
  std::string out;
  put_varint(out, uint64_t{number} << 3 | 2);
  put_varint(out, value.size());
  return out + value;
}
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);  // valid UTF-8
  return s;
}
proto::Error decode(const std::string& bytes, proto::Message& m) {
  return proto::Codec::Unmarshal({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &m);
}

constexpr size_t kLong = proto::kLongString;

TEST_F(LongStrings, ALongUnknownFieldLandsInLentStorageAfterWhatCameBefore) {
  add_warm(kLong * 2);
  const std::string short_unknown = field(9, "tiny");
  const std::string long_unknown = field(10, pattern(kLong + 100, 3));
  const std::string bytes = short_unknown + field(2, "f") + long_unknown;
  auto m = std::make_unique<inv::GetEntityRequest>();
  ASSERT_FALSE(decode(bytes, *m));
  EXPECT_EQ(m->XXX_unrecognized, short_unknown + long_unknown) << "the unknown bytes in the order received";
  ASSERT_EQ(src_.lent.size(), 1u);
  EXPECT_EQ(m->XXX_unrecognized.data(), src_.lent[0]);
  EXPECT_EQ(src_.asked, std::vector<size_t>{short_unknown.size() + long_unknown.size()})
      << "asked once, for room for everything held so far";
  ASSERT_EQ(m->IncludeFacts, std::vector<std::string>{"f"});

  // Re-encoding gives the same bytes as a message decoded with no source.
  std::string with_source;
  ASSERT_FALSE(proto::Codec::Marshal(m.get(), with_source));
  proto::set_string_source({nullptr, nullptr});
  inv::GetEntityRequest plain;
  ASSERT_FALSE(decode(bytes, plain));
  std::string without;
  ASSERT_FALSE(proto::Codec::Marshal(&plain, without));
  EXPECT_EQ(with_source, without);
  proto::set_string_source({&take, &give});

  m.reset();
  EXPECT_EQ(src_.given, std::vector<const char*>{src_.lent[0]}) << "the storage goes back with the message";
}

TEST_F(LongStrings, LongKnownStringsNestedOrRepeatedTakeAndGiveBackToo) {
  add_warm(kLong * 2, 3);
  const std::string kind = pattern(kLong, 1);
  const std::string fact = pattern(kLong + 1, 2);
  const std::string bytes = field(1, field(1, kind) + field(2, "id")) + field(2, fact) + field(2, "short");
  {
    inv::GetEntityRequest m;
    ASSERT_FALSE(decode(bytes, m));
    ASSERT_NE(m.Entity, nullptr);
    EXPECT_EQ(m.Entity->Kind, kind);
    EXPECT_EQ(m.Entity->Id, "id");
    EXPECT_EQ(m.IncludeFacts, (std::vector<std::string>{fact, "short"}));
    EXPECT_EQ(src_.takes, 2u) << "one take per long string";
    ASSERT_EQ(src_.lent.size(), 2u);
    EXPECT_EQ(m.Entity->Kind.data(), src_.lent[0]);
    EXPECT_EQ(m.IncludeFacts[0].data(), src_.lent[1]);
  }
  EXPECT_EQ(src_.given.size(), 2u);
  for (const char* p : src_.lent) EXPECT_NE(std::find(src_.given.begin(), src_.given.end(), p), src_.given.end());
}

TEST_F(LongStrings, ShortStringsNeverAskAndNothingLentStillDecodes) {
  add_warm(kLong * 2);
  {
    inv::GetEntityRequest m;
    const std::string almost = pattern(kLong - 8, 4);  // with its key and length still short
    ASSERT_FALSE(decode(field(1, field(1, almost)) + field(7, almost), m));
    EXPECT_EQ(m.Entity->Kind, almost);
  }
  EXPECT_EQ(src_.takes, 0u);
  EXPECT_TRUE(src_.given.empty());

  // A source with nothing that fits: the string grows by itself, and still goes back.
  src_.warm.clear();
  const std::string value = pattern(3 * kLong, 5);
  {
    inv::GetEntityReply r;
    ASSERT_FALSE(decode(field(9, value), r));
    EXPECT_EQ(r.XXX_unrecognized, field(9, value));
    EXPECT_EQ(src_.takes, 1u);
    EXPECT_TRUE(src_.lent.empty());
  }
  EXPECT_EQ(src_.given.size(), 1u);
}

TEST_F(LongStrings, AMessageEmptiedByResetKeepsItsStorageAndMovedFromOnesGiveNothing) {
  add_warm(kLong * 2);
  inv::Entity e;
  ASSERT_FALSE(decode(field(5, pattern(kLong, 6)), e));
  const char* storage = e.XXX_unrecognized.data();
  e.Reset();
  EXPECT_TRUE(src_.given.empty()) << "Reset keeps the capacity for the next decode into the same message";
  ASSERT_FALSE(decode(field(5, pattern(kLong, 7)), e));
  EXPECT_EQ(e.XXX_unrecognized.data(), storage) << "decoded in place, without asking again";
  EXPECT_EQ(src_.takes, 1u);

  inv::Entity moved = std::move(e);
  e = inv::Entity();
  EXPECT_TRUE(src_.given.empty());
}

}  // namespace
