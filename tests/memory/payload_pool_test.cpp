// The pool of large request buffers: what it keeps, what it hands out, its bounds, and how it
// gives everything back once idle.
#include "server/memory/payload_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "server/memory/budget.h"

namespace {

using rpc::Duration;
using rpc::PayloadPool;
using rpc::TimePoint;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
const TimePoint kStart{std::chrono::hours(1000)};
const Duration kIdle = std::chrono::seconds(1);
// The time of buffers given without one; no test here moves it unless it says so.
rpc::ManualClock pool_clock(kStart);

PayloadPool::Limits limits(size_t max_bytes = 8 * kMiB, size_t max_count = 4) {
  return {128 * kKiB, max_bytes, max_count, kIdle};
}

std::vector<uint8_t> buffer(size_t capacity, size_t filled = 0) {
  std::vector<uint8_t> b;
  b.reserve(capacity);
  b.assign(filled, 0xab);
  return b;
}

TEST(PayloadPool, KeepsLargeBuffersAndHandsOutOnlyOnesThatFitClosely) {
  PayloadPool pool(limits(), pool_clock);
  EXPECT_EQ(pool.take(kMiB).capacity(), 0u) << "nothing kept yet";

  std::vector<uint8_t> b = buffer(kMiB, kMiB);
  const uint8_t* storage = b.data();
  pool.give(std::move(b), kStart);
  EXPECT_EQ(b.capacity(), 0u) << "the giver is left with nothing";
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.bytes(), kMiB);

  // Too large a buffer for the request (more than an eighth to spare), or too small: none.
  EXPECT_EQ(pool.take(kMiB - kMiB / 8 - 1024).capacity(), 0u);
  EXPECT_EQ(pool.take(kMiB + 1).capacity(), 0u);
  EXPECT_EQ(pool.count(), 1u);

  // Within an eighth: the same storage, emptied.
  std::vector<uint8_t> got = pool.take(kMiB - kMiB / 16);
  EXPECT_EQ(got.data(), storage);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(got.capacity(), kMiB);
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(PayloadPool, WhatNoRequestCouldUseIsFreed) {
  PayloadPool::Limits l = limits(64 * kMiB, 8);
  l.max_capacity = 2 * kMiB;
  PayloadPool pool(l, pool_clock);
  pool.give(buffer(2 * kMiB + 1), kStart);
  std::string s;
  s.reserve(8 * kMiB);  // a large reply's string, say
  pool.give(std::move(s), kStart);
  EXPECT_EQ(pool.count(), 0u) << "both freed";
  EXPECT_LT(s.capacity(), 128 * kKiB);
  pool.give(buffer(2 * kMiB), kStart);
  EXPECT_EQ(pool.count(), 1u) << "the largest a request may take is kept";
}

TEST(PayloadPool, SmallBuffersAndSmallRequestsPassBy) {
  PayloadPool pool(limits(), pool_clock);
  std::vector<uint8_t> small = buffer(128 * kKiB - 1, 100);
  pool.give(std::move(small), kStart);
  EXPECT_EQ(small.capacity(), 0u) << "freed, not kept";
  EXPECT_EQ(pool.count(), 0u);

  pool.give(buffer(128 * kKiB), kStart);
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.take(120 * kKiB).capacity(), 0u) << "a request below the pool's size grows its own";
  EXPECT_EQ(pool.take(128 * kKiB).capacity(), 128 * kKiB);
}

TEST(PayloadPool, TakesTheSmallestThatFitsAndTheNewestAmongEquals) {
  PayloadPool pool(limits(), pool_clock);
  std::vector<uint8_t> larger = buffer(kMiB + 64 * kKiB);
  std::vector<uint8_t> older = buffer(kMiB);
  std::vector<uint8_t> newer = buffer(kMiB);
  const uint8_t* newer_storage = newer.data();
  const uint8_t* older_storage = older.data();
  pool.give(std::move(larger), kStart);
  pool.give(std::move(older), kStart);
  pool.give(std::move(newer), kStart + std::chrono::milliseconds(1));
  EXPECT_EQ(pool.take(kMiB).data(), newer_storage);
  EXPECT_EQ(pool.take(kMiB).data(), older_storage);
  EXPECT_EQ(pool.take(kMiB).capacity(), kMiB + 64 * kKiB);
  EXPECT_EQ(pool.count(), 0u);
}

TEST(PayloadPool, StaysWithinItsBoundsInBytesAndInCount) {
  struct Case {
    const char* what;
    size_t max_bytes, max_count, each;
    size_t kept;
  } cases[] = {
      {"the count binds", 64 * kMiB, 3, kMiB, 3},
      {"the bytes bind", 5 * kMiB + kMiB / 2, 64, kMiB, 5},
      {"a buffer larger than all the bytes", 2 * kMiB, 64, 4 * kMiB, 0},
  };
  for (const Case& c : cases) {
    PayloadPool pool(limits(c.max_bytes, c.max_count), pool_clock);
    for (int i = 0; i < 8; ++i) {
      std::vector<uint8_t> b = buffer(c.each, c.each);
      pool.give(std::move(b), kStart);
      EXPECT_EQ(b.capacity(), 0u) << c.what;
      EXPECT_LE(pool.bytes(), c.max_bytes) << c.what;
      EXPECT_LE(pool.count(), c.max_count) << c.what;
    }
    EXPECT_EQ(pool.count(), c.kept) << c.what;
    EXPECT_EQ(pool.bytes(), c.kept * c.each) << c.what;
    // Taking one makes room for one more.
    if (c.kept > 0) {
      std::vector<uint8_t> t = pool.take(c.each);
      EXPECT_EQ(t.capacity(), c.each) << c.what;
      pool.give(std::move(t), kStart);
      EXPECT_EQ(pool.count(), c.kept) << c.what;
    }
  }
}

TEST(PayloadPool, GivesBackWhatHasBeenIdleForASecond) {
  PayloadPool pool(limits(), pool_clock);
  pool.give(buffer(kMiB), kStart);
  pool.give(buffer(2 * kMiB), kStart + std::chrono::milliseconds(500));
  EXPECT_TRUE(pool.release_idle(kStart + kIdle - std::chrono::nanoseconds(1)));
  EXPECT_EQ(pool.count(), 2u) << "nothing idle long enough yet";
  EXPECT_TRUE(pool.release_idle(kStart + kIdle));
  EXPECT_EQ(pool.count(), 1u) << "the older one goes first";
  EXPECT_EQ(pool.bytes(), 2 * kMiB);
  EXPECT_FALSE(pool.release_idle(kStart + kIdle + std::chrono::milliseconds(500)));
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_FALSE(pool.release_idle(kStart + 10 * kIdle)) << "an empty pool holds nothing";

  // A buffer in use is not idle: given back later, it counts from then.
  pool.give(buffer(kMiB), kStart);
  std::vector<uint8_t> b = pool.take(kMiB);
  pool.give(std::move(b), kStart + 5 * kIdle);
  EXPECT_TRUE(pool.release_idle(kStart + 5 * kIdle + kIdle / 2));
  EXPECT_EQ(pool.count(), 1u);

  pool.release_all();
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
  pool.give(buffer(kMiB), kStart);
  EXPECT_EQ(pool.count(), 1u) << "still usable after releasing everything";
}

std::string text(size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s.assign(100, 'x');
  return s;
}

TEST(PayloadPool, KeepsStringsApartFromBuffersWithinTheSameBounds) {
  PayloadPool pool(limits(3 * kMiB, 4), pool_clock);
  std::string s = text(kMiB);
  const char* storage = s.data();
  pool.give(std::move(s), kStart);
  EXPECT_LT(s.capacity(), 128 * kKiB) << "the giver is left with nothing long";
  pool.give(buffer(kMiB), kStart + std::chrono::milliseconds(1));
  EXPECT_EQ(pool.count(), 2u);
  EXPECT_EQ(pool.bytes(), 2 * kMiB);

  // The bytes bound counts both kinds: a third megabyte of either fits, a fourth does not.
  pool.give(text(kMiB), kStart + std::chrono::milliseconds(2));
  pool.give(buffer(kMiB), kStart + std::chrono::milliseconds(3));
  EXPECT_EQ(pool.count(), 3u);
  EXPECT_EQ(pool.bytes(), 3 * kMiB);

  // Each kind is handed out only as itself, the newest first.
  std::string got = pool.take_string(kMiB);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_GE(got.capacity(), kMiB);
  EXPECT_NE(got.data(), storage);
  EXPECT_EQ(pool.take_string(kMiB).data(), storage);
  EXPECT_EQ(pool.take_string(kMiB).capacity(), std::string().capacity()) << "only a buffer is left";
  EXPECT_EQ(pool.take_string(64 * kKiB).capacity(), std::string().capacity()) << "too short to ask";
  EXPECT_EQ(pool.take(kMiB).capacity(), kMiB);
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);

  // Idle strings are freed as idle buffers are.
  pool.give(text(kMiB), kStart);
  pool.give(buffer(kMiB), kStart + kIdle);
  EXPECT_TRUE(pool.release_idle(kStart + kIdle));
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(pool.take_string(kMiB).capacity(), std::string().capacity()) << "the idle string went first";
  EXPECT_FALSE(pool.release_idle(kStart + 2 * kIdle));
  EXPECT_EQ(pool.bytes(), 0u);
}

int wakes = 0;
void count_wake() { ++wakes; }

TEST(PayloadPool, WakesItsSweeperWhenItStartsToHoldMemory) {
  PayloadPool pool(limits(), pool_clock);
  wakes = 0;
  PayloadPool::set_wake(&count_wake);
  pool.give(buffer(kMiB), kStart);
  EXPECT_EQ(wakes, 1);
  pool.give(buffer(kMiB), kStart);
  EXPECT_EQ(wakes, 1) << "already holding";
  pool.give(buffer(64 * kKiB), kStart);
  EXPECT_EQ(wakes, 1) << "not kept";
  EXPECT_FALSE(pool.release_idle(kStart + kIdle));
  pool.give(buffer(kMiB), kStart + 2 * kIdle);
  EXPECT_EQ(wakes, 2) << "held again after it was emptied";
  PayloadPool::set_wake(nullptr);
}

TEST(PayloadPool, TheProcessPoolIsASmallPartOfTheRequestBudget) {
  const PayloadPool::Limits& l = PayloadPool::process().limits();
  EXPECT_LE(l.max_bytes, PayloadPool::kMaxBytes);
  EXPECT_LE(l.max_bytes, rpc::MemoryBudget::process().limit() / 16);
  EXPECT_LE(l.max_count, PayloadPool::kMaxCount);  // none under AddressSanitizer
  EXPECT_EQ(l.idle, PayloadPool::kIdle);
  EXPECT_EQ(l.max_capacity, PayloadPool::kMaxCapacity);
}

}  // namespace

TEST(PayloadPool, ABufferGivenWithoutATimeIsKeptAtItsClocksTime) {
  rpc::ManualClock clock(kStart);
  PayloadPool pool(limits(), clock);
  clock.advance(kIdle / 2);
  pool.give(buffer(kMiB));
  EXPECT_TRUE(pool.release_idle(kStart + kIdle)) << "given half an idle period ago by its clock";
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_FALSE(pool.release_idle(kStart + kIdle / 2 + kIdle));
  EXPECT_EQ(pool.count(), 0u);
}
