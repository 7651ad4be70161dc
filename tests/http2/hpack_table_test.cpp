// The dynamic table: sizes and eviction per RFC 7541 §4, the ring store checked against a plain
// model over long random runs, and lookups.
#include "lib/http2/hpack_table.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <utility>

namespace h2::hpack {
namespace {

using Entry = std::pair<std::string, std::string>;

// The obvious implementation: a deque of owned strings, newest first.
class ModelTable {
 public:
  explicit ModelTable(uint32_t max_size) : max_size_(max_size) {}
  void set_max_size(uint32_t v) {
    max_size_ = v;
    evict();
  }
  bool insert(std::string name, std::string value) {
    const size_t s = name.size() + value.size() + 32;
    if (s > max_size_) {
      entries_.clear();
      size_ = 0;
      return false;
    }
    entries_.emplace_front(std::move(name), std::move(value));
    size_ += s;
    evict();
    return true;
  }
  const std::deque<Entry>& entries() const { return entries_; }
  size_t size() const { return size_; }

 private:
  void evict() {
    while (size_ > max_size_) {
      size_ -= entries_.back().first.size() + entries_.back().second.size() + 32;
      entries_.pop_back();
    }
  }
  uint32_t max_size_;
  size_t size_ = 0;
  std::deque<Entry> entries_;
};

void expect_same(const DynamicTable& table, const ModelTable& model) {
  ASSERT_EQ(table.size(), model.size());
  ASSERT_EQ(table.count(), model.entries().size());
  for (uint32_t i = 0; i < table.count(); ++i) {
    const HeaderField f = table.at(i);
    ASSERT_EQ(f.name, model.entries()[i].first) << i;
    ASSERT_EQ(f.value, model.entries()[i].second) << i;
  }
}

TEST(HpackDynamicTable, SizesAndEvictionFollowRfc) {
  DynamicTable t(100);
  EXPECT_EQ(t.max_size(), 100u);
  EXPECT_TRUE(t.insert("a", "12345"));  // 38
  EXPECT_TRUE(t.insert("b", "123"));    // 36, total 74
  EXPECT_EQ(t.size(), 74u);
  EXPECT_TRUE(t.insert("c", ""));  // 33: 107 > 100, so "a" goes
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.at(0).name, "c");
  EXPECT_EQ(t.at(1).name, "b");
  EXPECT_EQ(t.size(), 69u);
  // An entry of exactly the maximum size fits, after evicting everything else.
  EXPECT_TRUE(t.insert(std::string(30, 'n'), std::string(38, 'v')));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.size(), 100u);
  // One byte more empties the table and is not added (RFC 7541 §4.4).
  EXPECT_FALSE(t.insert(std::string(30, 'n'), std::string(39, 'v')));
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(HpackDynamicTable, LoweringTheMaximumEvictsOldestFirst) {
  DynamicTable t;
  EXPECT_EQ(t.max_size(), DynamicTable::kCapacity);
  t.insert("one", "1");
  t.insert("two", "2");
  t.insert("three", "3");
  t.set_max_size(80);  // 37 + 38 of the two newest fit
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.at(1).name, "two");
  t.set_max_size(0);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_FALSE(t.insert("", ""));  // 32 bytes never fit a zero table
  t.set_max_size(1u << 20);
  EXPECT_EQ(t.max_size(), DynamicTable::kCapacity);  // clamped
}

TEST(HpackDynamicTable, NameMayReferToTheEntryItEvicts) {
  DynamicTable t(80);
  t.insert("z", "");        // 33, bytes at offset 0
  t.insert("name-x", "v");  // 39, bytes at offset 1
  const std::string_view old_name = t.at(0).name;  // points into the table
  // 54 bytes: both entries go, and the new one is written from offset 0, over its own name.
  EXPECT_TRUE(t.insert(old_name, "value-longer-one"));
  ASSERT_EQ(t.count(), 1u);
  EXPECT_EQ(t.at(0).name, "name-x");
  EXPECT_EQ(t.at(0).value, "value-longer-one");
  EXPECT_EQ(t.size(), 54u);
}

TEST(HpackDynamicTable, RingStoreMatchesModelOverRandomRuns) {
  std::mt19937 rng(4);
  for (uint32_t max : {0u, 33u, 64u, 256u, 1000u, 4096u}) {
    DynamicTable table(max);
    ModelTable model(max);
    uint32_t current = max;
    for (int op = 0; op < 20000; ++op) {
      const uint32_t pick = rng() % 100;
      if (pick < 2) {
        current = rng() % (max + 1);
        table.set_max_size(current);
        model.set_max_size(current);
      } else if (pick < 4) {
        current = max;
        table.set_max_size(current);
        model.set_max_size(current);
      } else {
        // Lengths skewed small, with some near and past the table size.
        const size_t limit = pick < 10 ? current + 8 : 48;
        std::string name(rng() % (limit + 1) / 2, '\0');
        std::string value(rng() % (limit + 1), '\0');
        for (char& c : name) c = static_cast<char>('a' + rng() % 26);
        for (char& c : value) c = static_cast<char>(rng());
        if (pick < 20 && table.count() > 0) name = std::string(table.at(rng() % table.count()).name);
        if (pick >= 20 && pick < 25 && table.count() > 0) {
          // Pass the view itself, possibly of an entry that this insertion evicts.
          const std::string_view alias = table.at(rng() % table.count()).name;
          std::string copy(alias);
          ASSERT_EQ(table.insert(alias, value), model.insert(copy, value));
        } else {
          ASSERT_EQ(table.insert(name, value), model.insert(name, value));
        }
      }
      expect_same(table, model);
      if (HasFatalFailure()) return;
    }
  }
}

// A table holding a few short fields (what clients usually index) keeps a small store; one that
// fills up grows to what a full 4096-byte table needs, and its entries survive every growth.
TEST(HpackDynamicTable, StoreGrowsWithWhatTheTableHolds) {
  DynamicTable t;
  EXPECT_EQ(t.storage_bytes(), 0u);
  t.insert("user-agent", "grpc-client/1.0");
  t.insert("content-type", "application/grpc");
  const size_t small = t.storage_bytes();
  EXPECT_GT(small, 0u);
  EXPECT_LE(small, 1024u);
  ModelTable model(DynamicTable::kCapacity);
  model.insert("user-agent", "grpc-client/1.0");
  model.insert("content-type", "application/grpc");
  size_t last = small;
  int growths = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "x-" + std::to_string(i);
    const std::string value(i % 61, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(t.insert(name, value));
    model.insert(name, value);
    expect_same(t, model);
    if (HasFatalFailure()) return;
    if (t.storage_bytes() != last) ++growths;
    EXPECT_GE(t.storage_bytes(), last);  // never shrinks while in use
    last = t.storage_bytes();
  }
  EXPECT_GE(growths, 2);
  // The largest store: 128 entry slots and twice the capacity in bytes.
  EXPECT_LE(last, 128 * 12 + 2 * DynamicTable::kCapacity);
  // Many 32-byte entries need all 128 slots.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(t.insert("", ""));
  EXPECT_EQ(t.count(), 128u);
}

TEST(HpackDynamicTable, FindReportsNewestMatches) {
  DynamicTable t;
  t.insert("grpc-status", "0");
  t.insert("content-type", "application/grpc");
  t.insert("grpc-status", "14");
  t.insert("", "");
  struct Case {
    std::string_view name, value;
    uint32_t exact, by_name;
  };
  const Case cases[] = {
      {"grpc-status", "0", 4, 2},
      {"grpc-status", "14", 2, 2},
      {"grpc-status", "1", 0, 2},
      {"content-type", "application/grpc", 3, 3},
      {"content-type", "application/grpc+proto", 0, 3},
      {"", "", 1, 1},
      {"grpc-message", "", 0, 0},
      {"grpc-statu", "0", 0, 0},
  };
  for (const Case& c : cases) {
    const DynamicTable::Match m = t.find(c.name, c.value);
    EXPECT_EQ(m.exact, c.exact) << c.name << ": " << c.value;
    EXPECT_EQ(m.name, c.by_name) << c.name << ": " << c.value;
  }
}

}  // namespace
}  // namespace h2::hpack
