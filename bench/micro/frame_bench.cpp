// Per-frame cost of the codec on the paths every call takes: parsing a request HEADERS frame and a
// DATA frame, appending a DATA frame header, and appending a small response header block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "lib/http2/frame.h"

namespace {

// Lays out one whole frame as it would arrive on the wire. The length field comes from the
// payload's own size, so header and bytes agree: a 120-byte payload gives kFrameHeaderSize + 120
// bytes.
std::vector<uint8_t> make_frame(uint8_t type, uint8_t flag_bits, uint32_t stream,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(h2::kFrameHeaderSize + payload.size());
  h2::encode_frame_header(out.data(),
                          {static_cast<uint32_t>(payload.size()), type, flag_bits, stream});
  std::copy(payload.begin(), payload.end(), out.begin() + h2::kFrameHeaderSize);
  return out;
}

// Times header decoding, the header check and payload parsing together. The wire must hold exactly
// one frame, because everything after the header is passed on as its payload.
void parse_loop(benchmark::State& state, const std::vector<uint8_t>& wire) {
  for (auto _ : state) {
    // Makes the buffer visible to the optimiser as used, so that decoding the same constant bytes
    // is not moved out of the loop.
    benchmark::DoNotOptimize(wire.data());
    const h2::FrameHeader h = h2::decode_frame_header(wire.data());
    if (h2::check_frame_header(h).fault != h2::FrameFault::kNone) state.SkipWithError("header");
    h2::ParseResult r = h2::parse_frame(h, std::span(wire).subspan(h2::kFrameHeaderSize));
    benchmark::DoNotOptimize(r);
  }
}

// A typical request header block of a unary call (about 120 bytes of HPACK).
void BM_ParseHeaders(benchmark::State& state) {
  const std::vector<uint8_t> block(120, 0x82);
  parse_loop(state, make_frame(1, h2::flags::kEndHeaders, 1, block));
}
BENCHMARK(BM_ParseHeaders);

void BM_ParseHeadersPaddedPriority(benchmark::State& state) {
  // With both flags set, the payload opens with the pad length (4), then four bytes of stream
  // dependency (3) and one of weight (15). The block follows, then the 4 padding bytes promised by
  // the first byte: 6 + 120 + 4 = 130 in all. Change the pad length and the trailing insert
  // together.
  std::vector<uint8_t> payload = {4, 0, 0, 0, 3, 15};
  payload.insert(payload.end(), 120, 0x82);
  payload.insert(payload.end(), 4, 0);
  parse_loop(state, make_frame(1, h2::flags::kEndHeaders | h2::flags::kPadded | h2::flags::kPriority,
                               1, payload));
}
BENCHMARK(BM_ParseHeadersPaddedPriority);

void BM_ParseData(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  parse_loop(state, make_frame(0, h2::flags::kEndStream, 1, data));
}
BENCHMARK(BM_ParseData)->Arg(5)->Arg(16384);

void BM_AppendDataFrameHeader(benchmark::State& state) {
  std::string out;
  out.reserve(1 << 16);
  for (auto _ : state) {
    // Clearing keeps the reserved capacity, so the loop measures the append and not the allocator.
    out.clear();
    // Only the header is written; the 16384 is a declared length with no payload behind it.
    h2::append_frame_header(out, {16384, 0, 0, 1});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendDataFrameHeader);

void BM_AppendData(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  std::string out;
  out.reserve(1 << 17);
  for (auto _ : state) {
    out.clear();
    h2::append_data(out, 1, data);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts payload bytes only, leaving out the frame header: 1000 iterations at 5 bytes report
  // 5000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AppendData)->Arg(5)->Arg(16384);

// A small header block such as a trailer block ("grpc-status" and "grpc-message"), ~20 bytes.
void BM_AppendSmallHeaderBlock(benchmark::State& state) {
  const std::vector<uint8_t> block(20, 0x88);
  std::string out;
  out.reserve(1 << 12);
  for (auto _ : state) {
    out.clear();
    h2::append_header_block(out, 1, block, true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendSmallHeaderBlock);

// One iteration appends four frames, so the reported time is for the batch. By the HTTP/2 frame
// sizes that is 13 + 17 + 13 + 9 = 52 bytes, far below the reserved 4096.
void BM_AppendControlFrames(benchmark::State& state) {
  const std::array<uint8_t, 8> ping = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string out;
  out.reserve(1 << 12);
  for (auto _ : state) {
    out.clear();
    h2::append_window_update(out, 0, 16383);
    h2::append_ping(out, true, ping);
    h2::append_rst_stream(out, 1, h2::ErrorCode::kNoError);
    h2::append_settings_ack(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendControlFrames);

}  // namespace
