// What a connection may make the server do per byte it sends. The policy alone (credit earned
// per wire byte, spent on decoding and on resets), then the connection with it: an amplifying
// header block and a rapid reset end their connection with GOAWAY ENHANCE_YOUR_CALM, while the
// heavy but ordinary clients (1,000 calls in flight, a 3 KiB header named on every call, every
// call cancelled) are served as ever.
#include "server/transport/work_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/transport/transport.h"
#include "tests/transport/support/transport_harness.h"

namespace {

using namespace std::chrono_literals;
using rpc::TimePoint;
using rpc::WorkBudget;
using srvtest::grpc_request;
using srvtest::TransportHarness;
using Exceeded = rpc::WorkBudget::Exceeded;

// ---------------------------------------------------------------------------------------------
// The policy

TEST(WorkBudget, HeaderWorkIsPaidByWireBytesUpToTheBurst) {
  WorkBudget b{TimePoint{}};
  EXPECT_EQ(b.header_credit(), WorkBudget::kHeaderWorkBurst);
  b.earn(1000);  // saved credit never passes the burst
  EXPECT_EQ(b.header_credit(), WorkBudget::kHeaderWorkBurst);
  EXPECT_TRUE(b.spend_header_work(WorkBudget::kHeaderWorkBurst));
  EXPECT_EQ(b.header_credit(), 0u);
  // From empty, n wire bytes buy exactly n * kHeaderWorkPerWireByte decoded bytes.
  b.earn(10);
  EXPECT_TRUE(b.spend_header_work(10 * WorkBudget::kHeaderWorkPerWireByte - 1));
  EXPECT_TRUE(b.spend_header_work(1));
  EXPECT_EQ(b.exceeded(), Exceeded::kNone);
  EXPECT_FALSE(b.spend_header_work(1));
  EXPECT_EQ(b.exceeded(), Exceeded::kHeaderWork);
}

TEST(WorkBudget, ResetsArePaidByABurstWireBytesAndTime) {
  const TimePoint t0{std::chrono::hours(1)};
  WorkBudget b{t0};
  for (uint64_t i = 0; i < WorkBudget::kResetBurst; ++i) ASSERT_TRUE(b.spend_reset(t0)) << i;
  EXPECT_FALSE(b.spend_reset(t0));
  EXPECT_EQ(b.exceeded(), Exceeded::kResets);

  WorkBudget c{t0};
  for (uint64_t i = 0; i < WorkBudget::kResetBurst; ++i) ASSERT_TRUE(c.spend_reset(t0));
  // Wire bytes: one reset per kWireBytesPerReset.
  c.earn(2 * WorkBudget::kWireBytesPerReset + 1);
  EXPECT_TRUE(c.spend_reset(t0));
  EXPECT_TRUE(c.spend_reset(t0));
  // Time: kResetsPerSecond, in whole resets, the rest carried over (the byte left over counts).
  const auto per_reset = std::chrono::nanoseconds(1000000000 / WorkBudget::kResetsPerSecond);
  EXPECT_FALSE(c.spend_reset(t0 + per_reset - 1ns));
  WorkBudget d{t0};
  for (uint64_t i = 0; i < WorkBudget::kResetBurst; ++i) ASSERT_TRUE(d.spend_reset(t0));
  TimePoint t = t0 + per_reset / 2;
  EXPECT_FALSE(d.spend_reset(t));
  WorkBudget e{t0};
  for (uint64_t i = 0; i < WorkBudget::kResetBurst; ++i) ASSERT_TRUE(e.spend_reset(t0));
  int allowed = 0;
  for (int step = 1; step <= 20; ++step) allowed += e.spend_reset(t0 + step * (per_reset / 2)) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
  // A full second refills the burst, and no more.
  WorkBudget f{t0};
  for (uint64_t i = 0; i < WorkBudget::kResetBurst; ++i) ASSERT_TRUE(f.spend_reset(t0));
  for (uint64_t i = 0; i < WorkBudget::kResetBurst; ++i) ASSERT_TRUE(f.spend_reset(t0 + 10s)) << i;
  EXPECT_FALSE(f.spend_reset(t0 + 10s));
}

// ---------------------------------------------------------------------------------------------
// The connection with it

// A header block that uses no dynamic table: each field a literal without indexing.
std::string stateless_block(const srvtest::Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  }
  return out;
}

std::vector<std::string> goaways(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames)
    if (f.rfind("GOAWAY", 0) == 0) out.push_back(f);
  return out;
}

// One 4000-byte field enters the dynamic table, then each block names it 3900 times, one byte
// each: a few KiB on the wire become 15.6 MB of header list per stream.
TEST(WorkBudgetConnection, AmplifyingHeaderBlocksEndTheConnection) {
  TransportHarness h;
  h.handshake();
  ASSERT_NE(h.open(1), nullptr);  // an ordinary call first
  h.write();
  const std::string request = stateless_block(grpc_request());
  const std::string value(4000, 'b');
  const std::string insert = std::string("\x40\x06x-bomb\x7f", 9) + static_cast<char>(0xa1) + static_cast<char>(0x1e) + value;
  const std::string refs(3900, static_cast<char>(0x80 | 62));
  size_t admitted_before = h.streams.size();
  uint32_t id = 3;
  for (int i = 0; i < 16 && !h.transport.closed(); ++i, id += 2) {
    std::string block = request + (i == 0 ? insert : std::string()) + refs;
    h.client.headers_raw(id, block, 0x4);  // END_HEADERS
    h.send();
  }
  // Nothing more is read, and what was read already is not looked at: this DATA on stream 0
  // would otherwise end the connection at once, without the GOAWAY.
  EXPECT_FALSE(h.transport.wants_input());
  h.feed(std::string(9, '\0'));
  std::vector<std::string> out = srvtest::summaries(h.write());
  EXPECT_THAT(goaways(out), ::testing::ElementsAre("GOAWAY last=1 ENHANCE_YOUR_CALM too_much_header_decoding"));
  EXPECT_TRUE(h.goaway_written());
  EXPECT_EQ(h.streams.size(), admitted_before) << "a stream admitted from an amplifying block";
  EXPECT_EQ(h.transport.work_budget().exceeded(), Exceeded::kHeaderWork);
}

// HEADERS then RST_STREAM, as fast as small frames allow, with no time passing.
TEST(WorkBudgetConnection, RapidResetEndsTheConnection) {
  TransportHarness h;
  h.handshake();
  uint32_t id = 1;
  uint32_t resets = 0;
  std::vector<std::string> seen;
  for (int burst = 0; burst < 40 && seen.empty(); ++burst) {
    for (int i = 0; i < 1000; ++i, id += 2) {
      h.client.headers(id, grpc_request(), true);
      h.client.rst_stream(id);
    }
    h.send();
    seen = goaways(srvtest::summaries(h.write()));
    if (seen.empty()) resets += 1000;
  }
  ASSERT_THAT(seen, ::testing::ElementsAre(::testing::StartsWith("GOAWAY last=")));
  EXPECT_THAT(seen[0], ::testing::EndsWith(" ENHANCE_YOUR_CALM too_many_resets"));
  EXPECT_EQ(h.transport.work_budget().exceeded(), Exceeded::kResets);
  // The burst is honoured before the connection is ended.
  EXPECT_GE(resets, WorkBudget::kResetBurst);
}

struct LegitRow {
  const char* name;
  int rounds;
  int calls_per_round;
  std::string metadata;          // a custom field on every call (indexed by the client)
  bool cancel;                   // the client resets every call once all are in flight
  std::chrono::milliseconds gap;  // time between rounds
};

void PrintTo(const LegitRow& r, std::ostream* os) { *os << r.name; }

class Legit : public ::testing::TestWithParam<LegitRow> {};

// Feeds what the client built, as the socket layer does: again after each write and each yield.
void pump(TransportHarness& h) {
  h.send();
  for (int guard = 0; guard < 10000; ++guard) {
    h.write();
    if (h.held() == 0 || h.transport.closed()) return;
    h.feed_held();
  }
}

// Heavy clients of the ordinary kind never run out: every call is admitted, no GOAWAY.
TEST_P(Legit, ServedWithoutGoaway) {
  const LegitRow& row = GetParam();
  TransportHarness h;
  h.handshake();
  const srvtest::Fields fields = row.metadata.empty() ? grpc_request() : grpc_request(srvtest::kGetEntityPath, {{"x-token", row.metadata}});
  uint32_t id = 1;
  size_t calls = 0;
  for (int round = 0; round < row.rounds; ++round) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < row.calls_per_round; ++i, id += 2) {
      h.client.headers(id, fields);
      h.client.data(id, std::string(5, '\0'), !row.cancel);
      ids.push_back(id);
    }
    pump(h);
    if (row.cancel) {
      for (uint32_t sid : ids) h.client.rst_stream(sid);
      pump(h);
    }
    calls += ids.size();
    h.clock.advance(row.gap);
    for (srvtest::TestStream* s : h.streams) {
      if (!s->call_held) continue;
      EXPECT_FALSE(h.transport.send_status(*s, rpc::Status()));  // nothing for a reset stream
      h.end_call(*s);
    }
    h.write();
  }
  h.write();
  EXPECT_FALSE(h.goaway_written());
  EXPECT_FALSE(h.transport.closed());
  EXPECT_EQ(h.streams.size(), calls);
  EXPECT_EQ(h.transport.work_budget().exceeded(), Exceeded::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Server, Legit,
    ::testing::Values(LegitRow{"ThousandCallsInFlight", 20, 1000, "", false, 0ms},
                      LegitRow{"ThreeKiBTokenOnEveryCall", 10, 1000, std::string(3000, 't'), false, 0ms},
                      LegitRow{"ThousandCallsCancelledAtOnceTenTimesASecond", 10, 1000, "", true, 100ms},
                      LegitRow{"EveryCallCancelledAtFiveThousandASecond", 40, 500, "", true, 100ms}),
    [](const ::testing::TestParamInfo<LegitRow>& info) { return std::string(info.param.name); });

}  // namespace
