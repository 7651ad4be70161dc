// The request memory budget's accounting: shards and their blocks, connection shares, the reserve
// and the fair part, with small budgets built for the test.
#include "server/memory/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace {

using rpc::ChargeKind;
using rpc::ConnectionBudget;
using rpc::MemoryBudget;
using rpc::MemoryShard;
using Verdict = rpc::ConnectionBudget::Verdict;

constexpr size_t kMiB = size_t{1} << 20;

// Requests fill the budget up to its limit, seven eighths of it; what finishes a call may go into
// the last eighth, the reserve; nothing goes past the whole budget.
TEST(MemoryBudget, RequestsStopAtTheLimitAndFinishingWorkMayUseTheReserve) {
  MemoryBudget b(8 * kMiB, 8 * kMiB);
  EXPECT_EQ(b.limit(), 7 * kMiB);
  EXPECT_EQ(b.hard_limit(), 8 * kMiB);
  MemoryShard shard(b, 0);
  {
    ConnectionBudget a(shard), c(shard);
    EXPECT_EQ(a.charge(5 * kMiB, ChargeKind::kRequest), Verdict::kOk);
    EXPECT_EQ(c.charge(2 * kMiB, ChargeKind::kRequest), Verdict::kOk);
    EXPECT_EQ(b.used(), b.limit());
    EXPECT_EQ(b.fair_share(), b.limit() / 2) << "two connections hold much";
    EXPECT_EQ(a.charge(1, ChargeKind::kRequest), Verdict::kOverBudget) << "it holds more than its fair part";
    EXPECT_EQ(c.charge(1, ChargeKind::kRequest), Verdict::kOk) << "it holds less: from the reserve";
    EXPECT_EQ(a.charge(1 * kMiB - 1, ChargeKind::kFinishing), Verdict::kOk) << "finishing may use the reserve";
    EXPECT_EQ(b.used(), b.hard_limit());
    EXPECT_EQ(c.charge(1, ChargeKind::kFinishing), Verdict::kOverBudget) << "nothing past the whole budget";
    EXPECT_EQ(b.used(), b.hard_limit()) << "a refused charge leaves nothing behind";
    a.release(6 * kMiB - 1);
    EXPECT_EQ(c.charge(4 * kMiB, ChargeKind::kRequest), Verdict::kOk) << "memory given back is there for others";
  }
  EXPECT_EQ(b.used(), 0u) << "a connection's account is given back when it goes";
}

// Large decodes take turns for the memory they need: one that does not fit while another decode
// holds its charge waits for it, rather than being refused for memory about to come back; with no
// decode to wait for (the memory is held by requests), or past its patience, it is refused.
TEST(MemoryBudget, ALargeDecodeWaitsForTheOthersButNotForRequests) {
  using namespace std::chrono_literals;
  MemoryBudget b(8 * kMiB, 8 * kMiB);
  ASSERT_TRUE(b.reserve_decode(5 * kMiB, b.hard_limit(), 0s));
  std::atomic<bool> given_back{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(50ms);
    given_back = true;
    b.give_back_decode(5 * kMiB);
  });
  EXPECT_TRUE(b.reserve_decode(4 * kMiB, b.hard_limit(), 10s)) << "it waits for the other decode";
  EXPECT_TRUE(given_back.load()) << "it got the memory only once the other gave it back";
  holder.join();
  EXPECT_EQ(b.used(), 4 * kMiB);

  // Held by a decode that does not end: refused after its patience.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.reserve_decode(5 * kMiB, b.hard_limit(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  b.give_back_decode(4 * kMiB);
  EXPECT_EQ(b.used(), 0u);

  // Held by requests, which a decode cannot wait for: refused at once, whatever its patience.
  ASSERT_TRUE(b.reserve(6 * kMiB, b.hard_limit()));
  EXPECT_FALSE(b.reserve_decode(4 * kMiB, b.hard_limit(), 10s));
  EXPECT_EQ(b.used(), 6 * kMiB) << "a refused decode leaves nothing behind";
  b.give_back(6 * kMiB);
}

// Once the requests' part of the budget is full, a connection that holds no more than its fair
// part (the limit over the connections holding much) still gets memory from the reserve; the
// ones holding more do not, however many there are.
TEST(MemoryBudget, AFullBudgetStillServesConnectionsHoldingLittle) {
  MemoryBudget b(16 * kMiB, 16 * kMiB);
  const size_t limit = b.limit();  // 14 MiB
  MemoryShard first(b, 0), second(b, 0);
  ConnectionBudget big(first), bigger(second), small(second);
  ASSERT_EQ(big.charge(5 * kMiB, ChargeKind::kRequest), Verdict::kOk);
  ASSERT_EQ(bigger.charge(limit - 5 * kMiB, ChargeKind::kRequest), Verdict::kOk);
  EXPECT_EQ(b.used(), limit);
  EXPECT_EQ(b.fair_share(), limit / 2) << "two connections hold much, over two loops";
  EXPECT_EQ(bigger.charge(64 * 1024, ChargeKind::kRequest), Verdict::kOverBudget);
  EXPECT_EQ(big.charge(64 * 1024, ChargeKind::kRequest), Verdict::kOk) << "below its fair part: from the reserve";
  EXPECT_EQ(small.charge(256 * 1024, ChargeKind::kRequest), Verdict::kOk);
  EXPECT_EQ(b.pressure(), rpc::Pressure::kOver);
  EXPECT_EQ(b.fair_share(), limit / 3) << "a third connection holds more than kLargeHolder";
  small.release(256 * 1024);
  EXPECT_EQ(b.fair_share(), limit / 2);
  big.release(5 * kMiB + 64 * 1024);
  bigger.release(limit - 5 * kMiB);
  EXPECT_EQ(b.pressure(), rpc::Pressure::kNone);
  EXPECT_EQ(b.used(), 0u);
}

TEST(MemoryBudget, ConnectionsHoldAtMostTheirShare) {
  MemoryBudget b(16 * kMiB, 6 * kMiB);
  MemoryShard shard(b, 0);
  ConnectionBudget a(shard), c(shard), d(shard);
  EXPECT_EQ(a.charge(6 * kMiB, ChargeKind::kRequest), Verdict::kOk);
  EXPECT_EQ(a.charge(1, ChargeKind::kRequest), Verdict::kOverShare);
  EXPECT_EQ(a.charge(1 * kMiB, ChargeKind::kFinishing), Verdict::kOk) << "finishing is not held to the share";
  // Memory already held is counted whatever the limits, and reported.
  EXPECT_EQ(c.force_charge(8 * kMiB), Verdict::kOverShare);
  c.release(8 * kMiB);
  EXPECT_EQ(c.force_charge(5 * kMiB), Verdict::kOk);
  EXPECT_EQ(b.used(), 12 * kMiB);
  EXPECT_EQ(d.force_charge(3 * kMiB), Verdict::kOk);
  EXPECT_EQ(d.force_charge(4 * kMiB), Verdict::kOverShare);
  EXPECT_EQ(c.force_charge(1 * kMiB), Verdict::kOverBudget) << "within its share, past the whole budget";
  EXPECT_GT(b.used(), b.hard_limit());
}

// A loop's shard reserves whole blocks and keeps up to two spare: its connections' charges
// mostly touch no shared memory, and what the budget counts stays within two blocks of what
// they hold.
TEST(MemoryBudget, AShardReservesInBlocksAndKeepsAtMostTwoSpare) {
  MemoryBudget b(1024 * kMiB);
  const size_t block = b.block_size();
  ASSERT_EQ(block, MemoryBudget::kMaxBlock);
  MemoryShard shard(b);
  ConnectionBudget c(shard);
  EXPECT_EQ(c.charge(100, ChargeKind::kRequest), Verdict::kOk);
  EXPECT_EQ(b.used(), block) << "one block reserved for the first charge";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(c.charge(2304, ChargeKind::kRequest), Verdict::kOk);
    c.release(2304);
  }
  EXPECT_EQ(b.used(), block) << "charges within the block reserve nothing more";
  EXPECT_EQ(c.charge(3 * block, ChargeKind::kRequest), Verdict::kOk);
  EXPECT_EQ(b.used(), 4 * block);
  c.release(3 * block);
  EXPECT_EQ(b.used(), c.held() + block) << "past two spare blocks the rest goes back, one is kept";
  c.release(100);
  EXPECT_EQ(c.held(), 0u);
  EXPECT_LE(b.used(), 2 * block) << "up to two spare blocks stay with the shard";
  // Near the limit a block's rounding does not refuse what fits.
  MemoryBudget tight(1024 * kMiB);
  MemoryShard t1(tight), t2(tight);
  ConnectionBudget x(t1), y(t2);
  EXPECT_EQ(x.charge(tight.limit() - 4096 - block / 2, ChargeKind::kFinishing), Verdict::kOk);
  EXPECT_EQ(y.charge(block / 2, ChargeKind::kFinishing), Verdict::kOk);
}

TEST(MemoryBudget, SharesAndBlocksFromTheLimit) {
  // Shares: the floor, a thirty-second of a large budget, never more than the budget.
  EXPECT_EQ(MemoryBudget(256 * kMiB).connection_share(), MemoryBudget::kShareFloor);
  EXPECT_EQ(MemoryBudget(8192 * kMiB).connection_share(), 256 * kMiB);
  EXPECT_EQ(MemoryBudget(1024 * kMiB).connection_share(), MemoryBudget::kShareFloor);
  EXPECT_EQ(MemoryBudget(10 * kMiB).connection_share(), 10 * kMiB);
  // Blocks: exact for small budgets, at most kMaxBlock.
  EXPECT_EQ(MemoryBudget(4 * kMiB).block_size(), 0u);
  EXPECT_EQ(MemoryBudget(256 * kMiB).block_size(), 128u * 1024);
}

}  // namespace
