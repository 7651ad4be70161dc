// HPACK costs on the server's hot paths: decoding a gRPC request block (first on a connection
// and steady state), encoding the response header block and the OK trailer block, and raw
// Huffman throughput.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/http2/hpack.h"
#include "lib/http2/hpack_huffman.h"
#include "tests/support/bytes.h"

namespace {

using h2::HeaderField;
using h2::hpack::Decoder;
using h2::hpack::Encoder;

using testsupport::bytes_from_hex;

// A request as nghttp2 encodes it for a client (:method POST, :scheme http, :path of GetEntity,
// :authority, content-type, te, user-agent): the first block on a connection, then the steady
// state, where everything is indexed except :path, which nghttp2 sends Huffman-coded unindexed.
const std::vector<uint8_t> kFirstRequest = bytes_from_hex(
    "838604aa6136168ee6eabf6b4b5483b0c85cd5772d493d9e97ee11d15ce30af92aee5a927b3d3188a9c1524c9f5f418ba0e41d13"
    "9d09b8d800d87f5f8b1d75d0620d263d4c4d656440027465864d833505b11f7a8e355dcb524f67a589418b52580ae0");
// Decodes properly only on a decoder that has already taken kFirstRequest, whose fields fill the
// dynamic table that these indexes point into.
const std::vector<uint8_t> kSteadyRequest = bytes_from_hex(
    "838604aa6136168ee6eabf6b4b5483b0c85cd5772d493d9e97ee11d15ce30af92aee5a927b3d3188a9c1524c9f5fc1c0bfbe");

// The pseudo-header fields stay ahead of the others, as HTTP/2 requires.
const std::vector<HeaderField> kRequest = {
    {":method", "POST"},
    {":scheme", "http"},
    {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
    {":authority", "localhost:50051"},
    {"content-type", "application/grpc"},
    {"te", "trailers"},
    {"user-agent", "inventory-client/1.0"},
};
const std::vector<HeaderField> kResponseHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
const std::vector<HeaderField> kOkTrailers = {{"grpc-status", "0"}, {"grpc-message", ""}};

// Stands in for the receiver of decoded fields at next to no cost. Marking both pointers as used
// keeps the compiler from dropping the work that produced them.
class TouchingSink : public h2::FieldSink {
 public:
  void on_field(std::string_view name, std::string_view value) override {
    benchmark::DoNotOptimize(name.data());
    benchmark::DoNotOptimize(value.data());
    bytes += name.size() + value.size();
  }
  size_t bytes = 0;
};

// The decoder is built inside the loop, so every iteration starts with an empty dynamic table and
// the time includes setting it up and filling it.
void BM_DecodeRequestFirst(benchmark::State& state) {
  TouchingSink sink;
  for (auto _ : state) {
    Decoder decoder;
    if (decoder.decode_block(kFirstRequest, sink) != h2::hpack::DecodeError::kNone) state.SkipWithError("decode");
  }
}
BENCHMARK(BM_DecodeRequestFirst);

void BM_DecodeRequestSteady(benchmark::State& state) {
  Decoder decoder;
  TouchingSink sink;
  // Primes the dynamic table once, outside the timed loop; without it the steady block's indexes
  // would have nothing to refer to.
  decoder.decode_block(kFirstRequest, sink);
  for (auto _ : state) {
    if (decoder.decode_block(kSteadyRequest, sink) != h2::hpack::DecodeError::kNone) state.SkipWithError("decode");
  }
}
BENCHMARK(BM_DecodeRequestSteady);

// The steady state with :path alternating between two methods, so that the decoder's memory of
// the last value never matches and every :path is Huffman-decoded.
void BM_DecodeRequestSteadyAlternating(benchmark::State& state) {
  constexpr size_t kPathAt = 3;  // after :method, :scheme and the :path name index
  // The low seven bits of the string's first byte are its coded length, the top bit being the
  // Huffman flag. Here 0xaa gives 42. This reading holds only while the length fits in that one
  // byte, that is below 127.
  const size_t coded = kSteadyRequest[kPathAt] & 0x7f;
  std::vector<uint8_t> other(kSteadyRequest.begin(), kSteadyRequest.begin() + kPathAt);
  std::string path;
  // The result must carry its own length prefix, since the splice leaves out the old prefix along
  // with the old string.
  h2::hpack::encode_string("/trelvik.quendaris.inventory.v1alpha1.Inventory/PutEntity",
                           h2::hpack::HuffmanPolicy::kAlways, path);
  other.insert(other.end(), path.begin(), path.end());
  // Resumes just past the old path, at 3 + 1 + 42 = byte 46, so the indexed fields after it are
  // kept unchanged.
  other.insert(other.end(), kSteadyRequest.begin() + kPathAt + 1 + coded, kSteadyRequest.end());
  Decoder decoder;
  TouchingSink sink;
  decoder.decode_block(kFirstRequest, sink);
  bool flip = false;
  for (auto _ : state) {
    // Either block can follow the other: :path is sent unindexed, so neither changes the table
    // that both rely on.
    const std::vector<uint8_t>& block = flip ? other : kSteadyRequest;
    flip = !flip;
    if (decoder.decode_block(block, sink) != h2::hpack::DecodeError::kNone) state.SkipWithError("decode");
  }
}
BENCHMARK(BM_DecodeRequestSteadyAlternating);

// A client that indexes every field: the steady-state request is seven one-byte indexes.
void BM_DecodeRequestAllIndexed(benchmark::State& state) {
  Encoder client;
  std::string first, steady;
  client.encode_block(kRequest, first);
  // The same encoder takes the same fields again, so this block can refer to the entries added by
  // the first. A second Encoder would just repeat the first block.
  client.encode_block(kRequest, steady);
  // A view into the string's storage, so steady must stay unmodified until the loop has finished.
  const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(steady.data()), steady.size());
  Decoder decoder;
  TouchingSink sink;
  // The decoder has to see the blocks in the order they were encoded, or its table would not match
  // the encoder's.
  decoder.decode_block({reinterpret_cast<const uint8_t*>(first.data()), first.size()}, sink);
  for (auto _ : state) {
    if (decoder.decode_block(block, sink) != h2::hpack::DecodeError::kNone) state.SkipWithError("decode");
  }
  // Shows in the results whether the block really shrank to one byte per field, which for these
  // seven fields is 7.
  state.counters["block_bytes"] = static_cast<double>(steady.size());
}
BENCHMARK(BM_DecodeRequestAllIndexed);

// A new encoder each time means that no field can be found in the dynamic table, as on the first
// response of a connection.
void BM_EncodeResponseHeadersFirst(benchmark::State& state) {
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    Encoder encoder;
    out.clear();
    encoder.encode_block(kResponseHeaders, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeResponseHeadersFirst);

void BM_EncodeResponseHeadersSteady(benchmark::State& state) {
  Encoder encoder;
  std::string out;
  out.reserve(256);
  encoder.encode_block(kResponseHeaders, out);
  // The trailers are encoded too, so that the table holds what it would after one full response,
  // not the response headers alone.
  encoder.encode_block(kOkTrailers, out);
  for (auto _ : state) {
    out.clear();
    encoder.encode_block(kResponseHeaders, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeResponseHeadersSteady);

void BM_EncodeOkTrailersSteady(benchmark::State& state) {
  Encoder encoder;
  std::string out;
  out.reserve(256);
  // Same priming order as a real response, headers before trailers; only the trailer block is
  // timed.
  encoder.encode_block(kResponseHeaders, out);
  encoder.encode_block(kOkTrailers, out);
  for (auto _ : state) {
    out.clear();
    encoder.encode_block(kOkTrailers, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeOkTrailersSteady);

std::string sample_text(size_t n) {
  const std::string_view words = "trelvik.quendaris.inventory.v1alpha1 GetEntity application/grpc 0123456789 ";
  std::string s;
  while (s.size() < n) s += words;
  // The loop stops at or past n, and this cuts the text to exactly n. The phrase is 75 characters,
  // so 64 takes one copy and 4096 takes 55 copies (4125) before the cut.
  s.resize(n);
  return s;
}

void BM_HuffmanDecode(benchmark::State& state) {
  const std::string text = sample_text(static_cast<size_t>(state.range(0)));
  // The encoder gets a bare pointer with no size, so the buffer must be sized from encoded_length
  // first.
  std::vector<uint8_t> coded(h2::hpack::huffman::encoded_length(text));
  h2::hpack::huffman::encode(text, coded.data());
  // Sized for the longest text that this many coded bytes could yield; the actual length comes
  // back through n.
  std::string out(h2::hpack::huffman::max_decoded_length(coded.size()), '\0');
  for (auto _ : state) {
    size_t n = 0;
    h2::hpack::huffman::decode(coded, out.data(), out.size(), n);
    benchmark::DoNotOptimize(n);
  }
  // Counts coded input bytes, whereas BM_HuffmanEncode counts plain text bytes, so the two rates
  // are not directly comparable. The benchmark's argument is the text length in both.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.size()));
}
BENCHMARK(BM_HuffmanDecode)->Arg(64)->Arg(4096);

void BM_HuffmanEncode(benchmark::State& state) {
  const std::string text = sample_text(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> coded(h2::hpack::huffman::encoded_length(text));
  for (auto _ : state) {
    h2::hpack::huffman::encode(text, coded.data());
    benchmark::DoNotOptimize(coded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HuffmanEncode)->Arg(64)->Arg(4096);

}  // namespace
