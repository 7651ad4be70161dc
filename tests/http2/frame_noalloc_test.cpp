// Parsing and writing frames must not touch the heap: the global allocator is replaced here and
// counts while a probe is open, so a stray allocation on the per-frame path shows up as a failure.
#include "lib/http2/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;

void* counted_alloc(size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace h2 {
namespace {

// Counts the allocations made inside its scope.
class AllocationProbe {
 public:
  AllocationProbe() {
    g_allocations = 0;
    g_counting = true;
  }
  ~AllocationProbe() { g_counting = false; }
  size_t count() const { return g_allocations; }
};

struct Input {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::vector<uint8_t> payload;
};

// The probe itself must see an allocation, or the tests below would pass for nothing.
TEST(FrameNoAllocTest, ProbeSeesAllocations) {
  AllocationProbe probe;
  void* p = ::operator new(64);
  ::operator delete(p);
  EXPECT_EQ(probe.count(), 1u);
}

TEST(FrameNoAllocTest, ParsingNeverAllocates) {
  std::vector<uint8_t> settings;
  for (int i = 0; i < 100; ++i) settings.insert(settings.end(), {0, 4, 0, 0, 0xff, 0xff});
  const std::vector<Input> inputs = {
      {0, 0x8, 1, std::vector<uint8_t>(16384, 3)},         // padded DATA
      {1, 0x2c, 1, {1, 0, 0, 0, 3, 7, 0x82, 0x86, 0}},    // padded HEADERS with priority
      {1, 0x4, 1, {}},                                    // stream fault
      {2, 0, 1, {0, 0, 0, 1, 2}},
      {3, 0, 1, {0, 0, 0, 8}},
      {4, 0, 0, settings},
      {4, 0, 0, {0, 4, 0x80, 0, 0, 0}},                   // connection fault
      {5, 0x4, 1, {0, 0, 0, 2, 0x82}},
      {6, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {7, 0, 0, std::vector<uint8_t>(2000, 1)},
      {8, 0, 3, {0, 0, 0, 0}},                            // stream fault
      {9, 0x4, 1, {0x82}},
      {0x42, 0xff, 9, std::vector<uint8_t>(100, 0)},      // unknown type
      {0, 0x8, 1, {}},                                    // end of connection
  };
  size_t parsed = 0;
  AllocationProbe probe;
  for (const Input& in : inputs) {
    const FrameHeader h{static_cast<uint32_t>(in.payload.size()), in.type, in.flags, in.stream};
    if (check_frame_header(h).fault != FrameFault::kNone) continue;
    const ParseResult r = parse_frame(h, in.payload);
    parsed += r.frame.index();
  }
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_GT(parsed, 0u);  // keeps the loop from being optimised away
}

TEST(FrameNoAllocTest, WritersAppendWithinReservedRoom) {
  std::string out;
  out.reserve(1 << 17);
  const std::vector<uint8_t> data(40000, 7);
  const Setting settings[] = {{5, 16384}, {4, 1 << 20}};
  const std::array<uint8_t, 8> ping = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    AllocationProbe probe;
    append_settings(out, settings);
    append_settings_ack(out);
    append_ping(out, true, ping);
    append_rst_stream(out, 1, ErrorCode::kCancel);
    append_goaway(out, 3, ErrorCode::kEnhanceYourCalm, "too_many_pings");
    append_window_update(out, 0, 100000);
    append_data(out, 1, data);
    append_header_block(out, 1, data, true);
    append_frame_header(out, {0, 0, 0, 1});
    EXPECT_EQ(probe.count(), 0u);
  }
  EXPECT_GT(out.size(), 2 * data.size());
}

}  // namespace
}  // namespace h2
