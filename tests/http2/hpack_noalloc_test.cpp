// Heap use of the HPACK codec: none per block in steady state for the server's blocks, and no
// allocation driven by what a hostile peer announces rather than sends.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"

namespace {
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_allocated_bytes{0};
}  // namespace

namespace {
void* counted_alloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every allocation of the test binary passes through here.
void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace h2::hpack {
namespace {

struct Usage {
  size_t allocations;
  size_t bytes;
};

template <typename F>
Usage measure(F&& f) {
  const size_t a = g_allocations.load();
  const size_t b = g_allocated_bytes.load();
  f();
  return {g_allocations.load() - a, g_allocated_bytes.load() - b};
}

// Counts fields without keeping them, as the connection's request-block collector would.
class CountingSink : public FieldSink {
 public:
  void on_field(std::string_view name, std::string_view value) override {
    ++fields;
    bytes += name.size() + value.size();
  }
  size_t fields = 0;
  size_t bytes = 0;
};

const std::vector<HeaderField> kRequest = {
    {":method", "POST"},
    {":scheme", "http"},
    {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
    {":authority", "localhost:50051"},
    {"content-type", "application/grpc"},
    {"te", "trailers"},
    {"user-agent", "inventory-client/1.0"},
};

// The request as a typical client sends it: nghttp2 as the client's encoder. The first block
// adds the fields to the table; later ones are indexes plus Huffman-coded literals that go
// through the scratch buffer: :path (nghttp2 never indexes it) and a per-call grpc-timeout.
std::vector<std::string> client_blocks(int count) {
  nghttp2_hd_deflater* deflater = nullptr;
  EXPECT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  std::vector<std::string> blocks;
  for (int i = 0; i < count; ++i) {
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view n, std::string_view v, uint8_t flags) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), flags});
    };
    for (const HeaderField& f : kRequest) add(f.name, f.value, NGHTTP2_NV_FLAG_NONE);
    const std::string timeout = std::to_string(99000 + i) + "u";
    add("grpc-timeout", timeout, NGHTTP2_NV_FLAG_NO_INDEX);
    std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                            nva.data(), nva.size());
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    blocks.push_back(std::move(out));
  }
  nghttp2_hd_deflate_del(deflater);
  return blocks;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HpackAllocation, SteadyStateRequestDecodingAllocatesNothing) {
  const std::vector<std::string> blocks = client_blocks(50);
  Decoder decoder;
  CountingSink sink;
  ASSERT_EQ(decoder.decode_block(bytes(blocks[0]), sink), DecodeError::kNone);
  ASSERT_EQ(decoder.decode_block(bytes(blocks[1]), sink), DecodeError::kNone);
  const Usage steady = measure([&] {
    for (size_t i = 2; i < blocks.size(); ++i) {
      ASSERT_EQ(decoder.decode_block(bytes(blocks[i]), sink), DecodeError::kNone);
    }
  });
  EXPECT_EQ(sink.fields, 8u * blocks.size());
  EXPECT_EQ(steady.allocations, 0u);
}

TEST(HpackAllocation, SteadyStateResponseEncodingAllocatesNothing) {
  const std::vector<HeaderField> headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  const std::vector<HeaderField> trailers = {{"grpc-status", "0"}, {"grpc-message", ""}};
  Encoder encoder;
  std::string out;
  out.reserve(256);  // the writer reuses its frame buffer the same way
  // The first blocks add their fields to the table; the second ones, all indexes, are
  // remembered once (the connection's one allocation for it); from then on nothing allocates.
  for (int i = 0; i < 2; ++i) {
    encoder.encode_block(headers, out);
    encoder.encode_block(trailers, out);
  }
  const Usage steady = measure([&] {
    for (int i = 0; i < 100; ++i) {
      out.clear();
      encoder.encode_block(headers, out);
      encoder.encode_block(trailers, out);
      ASSERT_EQ(out.size(), 4u);  // one byte per field
    }
  });
  EXPECT_EQ(steady.allocations, 0u);
}

TEST(HpackAllocation, AnnouncedLengthsAllocateNothing) {
  std::string header = std::string(1, '\0');
  encode_string("k", HuffmanPolicy::kNever, header);
  uint8_t len[kMaxIntegerLength];
  const std::string over = header + std::string(reinterpret_cast<char*>(len), encode_integer(16777217, 7, 0, len));
  const std::string at_limit = header + std::string(reinterpret_cast<char*>(len), encode_integer(16777216, 7, 0x80, len)) + "abc";

  Decoder decoder;
  CountingSink sink;
  decoder.begin_block();
  const Usage refused = measure([&] { EXPECT_EQ(decoder.feed(bytes(over), sink), DecodeError::kStringTooLong); });
  EXPECT_EQ(refused.allocations, 0u);

  // A legal length whose octets have not come: only what arrived is kept.
  Decoder waiting;
  waiting.begin_block();
  const Usage kept = measure([&] { EXPECT_EQ(waiting.feed(bytes(at_limit), sink), DecodeError::kNone); });
  EXPECT_LT(kept.bytes, 1024u);
  const std::string more(1000, 'x');
  const Usage grown = measure([&] {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(waiting.feed(bytes(more), sink), DecodeError::kNone);
  });
  // Amortised growth: within a small factor of the 100000 bytes received.
  EXPECT_LT(grown.bytes, 4u * 100000u);
  EXPECT_EQ(waiting.end_block(), DecodeError::kIncompleteBlock);
}

}  // namespace
}  // namespace h2::hpack
