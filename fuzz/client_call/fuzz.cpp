// Fuzzes inventory-call's call state machine with what a server could send. The input is the
// server's byte stream, fed in pieces whose sizes come from the input's first bytes, then the
// connection ends. Whatever arrives, the call ends exactly once, with an outcome and, for a
// failure, a line; what it writes back is whole frames; feeding the same bytes whole gives the
// same outcome and line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/call/call.h"
#include "lib/http2/frame.h"

namespace {

using namespace inventory_call;

void require(bool ok) {
  if (!ok) std::abort();
}

CallRequest request() {
  return CallRequest{"127.0.0.1:50051", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity", "\x0a\x03\x0a\x01k",
                     std::chrono::milliseconds(5000)};
}

// Whole frames only: each 9-byte header followed by its payload.
void require_whole_frames(const std::string& out) {
  size_t at = 0;
  while (at < out.size()) {
    require(out.size() - at >= h2::kFrameHeaderSize);
    const h2::FrameHeader h = h2::decode_frame_header(reinterpret_cast<const uint8_t*>(out.data()) + at);
    at += h2::kFrameHeaderSize + h.length;
  }
  require(at == out.size());
}

CallResult run(const uint8_t* data, size_t size, size_t piece_seed) {
  ClientCall call(request());
  require_whole_frames(call.start().substr(24));
  size_t at = 0;
  size_t seed = piece_seed;
  while (at < size) {
    const size_t piece = piece_seed == 0 ? size - at : std::min<size_t>(size - at, 1 + (seed % 97));
    seed = seed * 1103515245 + 12345;
    const std::string out = call.on_bytes({data + at, piece});
    require_whole_frames(out);
    at += piece;
  }
  call.on_closed(false);
  require(call.done());
  return call.result();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t seed = size > 0 ? data[0] + 1 : 1;
  const CallResult pieces = run(data, size, seed);
  const CallResult whole = run(data, size, 0);
  require(pieces.outcome == whole.outcome && pieces.what == whole.what);
  require(pieces.ok() == pieces.what.empty());
  if (pieces.ok()) require(pieces.has_status && pieces.grpc_status == 0);
  return 0;
}
