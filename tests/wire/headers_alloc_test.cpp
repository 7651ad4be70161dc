// Heap use on the per-call paths: the OK trailer block and the plain response header block
// must not allocate; decoding a typical request block may take only a handful of allocations.
#include <gtest/gtest.h>

#include "lib/base/sanitizers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "server/wire/field_list.h"
#include "server/wire/last_request.h"
#include "server/wire/request_headers.h"
#include "server/wire/response_headers.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace rpc {
namespace {

template <typename F>
long allocations_in(F&& f) {
  long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

TEST(HeaderAllocations, CommonOutgoingBlocksStayOffTheHeap) {
  srvtest::RecordingDiagnostics diag;
  FieldList out;
  Status ok;
  Status failed(Code::Unimplemented, "unknown method GetEntity for service x.Inventory");
  EXPECT_EQ(allocations_in([&] { build_trailers(out, ok, "", true, nullptr, diag); }), 0);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(allocations_in([&] { build_trailers(out, ok, "", false, nullptr, diag); }), 0);
  EXPECT_EQ(allocations_in([&] { build_trailers(out, failed, "proto", false, nullptr, diag); }), 0);
  EXPECT_EQ(allocations_in([&] { build_response_headers(out, "", "", nullptr); }), 0);
  EXPECT_EQ(allocations_in([&] { build_response_headers(out, "proto", "gzip", nullptr); }), 0);
  EXPECT_EQ(allocations_in([&] {
              FieldList local;
              build_trailers(local, ok, "", true, nullptr, diag);
              FieldList moved(std::move(local));
            }),
            0);
  // The check itself can see allocations: a spilled block does allocate.
  EXPECT_GT(allocations_in([&] { build_trailers(out, Status(Code::Internal, std::string(400, 'x')), "", true, nullptr, diag); }), 0);
}

TEST(HeaderAllocations, TypicalRequestBlockTakesAHandful) {
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  const std::pair<const char*, const char*> block[] = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
      {":authority", "localhost:50051"},
      {"content-type", "application/grpc"},
      {"user-agent", "grpc-python/1.51.1 grpc-c/29.0.0 (linux; chttp2)"},
      {"te", "trailers"},
  };
  RequestRecord record;
  Rejection rej;
  auto run = [&] {
    d.reset();
    for (auto [n, v] : block) d.on_field(n, v);
    ASSERT_TRUE(d.verdict(record, rej));
  };
  run();  // warm up
  long n = allocations_in(run);
  // The method, the metadata vector as it grows to three entries, and the long values.
  EXPECT_LE(n, 7) << n;
  EXPECT_EQ(record.metadata.size(), 3u);
  RecordProperty("allocations", std::to_string(n));
  std::printf("typical request block: %ld allocations\n", n);
}

// A connection's calls usually repeat their path and metadata: while the records made before are
// held (by live calls), a repeated block costs no allocation; one whose path changes, one.
TEST(HeaderAllocations, RepeatedRequestBlockSharesWithLiveCalls) {
  if (base::kAddressSanitizer) GTEST_SKIP() << "the thread's spare blocks are off under AddressSanitizer, which must see each block's own allocation";
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  std::vector<std::pair<const char*, const char*>> block = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
      {":authority", "localhost:50051"},
      {"content-type", "application/grpc"},
      {"user-agent", "grpc-python/1.51.1 grpc-c/29.0.0 (linux; chttp2)"},
      {"te", "trailers"},
  };
  Rejection rej;
  std::vector<RequestRecord> live(4);
  auto run = [&](RequestRecord& record) {
    d.reset();
    for (auto [n, v] : block) d.on_field(n, v);
    ASSERT_TRUE(d.verdict(record, rej));
  };
  run(live[0]);
  EXPECT_EQ(allocations_in([&] { run(live[1]); }), 0);
  EXPECT_EQ(allocations_in([&] { run(live[2]); }), 0);
  EXPECT_EQ(live[2].method, block[2].second);
  EXPECT_EQ(live[2].metadata.size(), 3u);
  block[2].second = "/trelvik.quendaris.inventory.v1alpha1.Inventory/ListEntities";
  EXPECT_EQ(allocations_in([&] { run(live[3]); }), 1);
  EXPECT_EQ(live[3].method, block[2].second);
  EXPECT_EQ(live[1].method, "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity");
}

// Real clients' calls differ in their metadata (a request id, a trace context): each call's
// metadata is written once, in a block the thread keeps for reuse once the call is gone, so that
// calls that come and go cost no allocation for it.
TEST(HeaderAllocations, MetadataThatDiffersPerCallIsWrittenOnceIntoReusedBlocks) {
  if (base::kAddressSanitizer) GTEST_SKIP() << "the thread's spare blocks are off under AddressSanitizer, which must see each block's own allocation";
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  Rejection rej;
  std::vector<RequestRecord> live(8);
  unsigned seq = 0;
  auto run = [&](RequestRecord& record) {
    char id[40];
    std::snprintf(id, sizeof id, "4bf92f35-77b3-4da6-a3ce-%012u", ++seq);
    const std::pair<std::string_view, std::string_view> block[] = {
        {":method", "POST"},
        {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
        {":authority", "localhost:50051"},
        {"content-type", "application/grpc+proto"},
        {"x-request-id", id},
        {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
    };
    d.reset();
    for (auto [n, v] : block) d.on_field(n, v);
    ASSERT_TRUE(d.verdict(record, rej));
  };
  // Calls that overlap: each record is let go of (its call ends) some calls after it was made.
  for (int i = 0; i < 64; ++i) run(live[i % live.size()]);
  long n = 0;
  for (int i = 0; i < 64; ++i) n += allocations_in([&] { run(live[i % live.size()]); });
  EXPECT_EQ(n, 0) << "allocations in 64 calls";
  EXPECT_EQ(live[0].metadata.get("x-request-id").size(), 1u);
  EXPECT_NE(live[0].metadata.get("x-request-id")[0], live[1].metadata.get("x-request-id")[0]);
}

}  // namespace
}  // namespace rpc
