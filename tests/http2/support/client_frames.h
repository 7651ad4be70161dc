#pragma once
// The client's side of a test conversation: builds the bytes an HTTP/2 client sends. Header
// blocks are compressed with libnghttp2's deflater, so that a fault in our HPACK cannot hide a
// fault in the code under test. The deflater keeps its dynamic table across blocks, like a real
// client's: every block built here must reach the server, in order.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http2/frame.h"

struct nghttp2_hd_deflater;

namespace srvtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kGetEntityPath = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity";

// The fields of an ordinary gRPC request on `path`, followed by `extra`.
Fields grpc_request(std::string_view path = kGetEntityPath, const Fields& extra = {});

// Appends client frames to a byte string. Every method returns *this, so a conversation reads
// as one chain: ClientFrames().preface().settings().headers(1, grpc_request()).take().
class ClientFrames {
 public:
  ClientFrames();
  ~ClientFrames();
  ClientFrames(const ClientFrames&) = delete;
  ClientFrames& operator=(const ClientFrames&) = delete;

  // The 24-byte connection preface (RFC 7540 §3.5).
  ClientFrames& preface();
  ClientFrames& settings(std::initializer_list<h2::Setting> entries = {});
  ClientFrames& settings_ack();
  ClientFrames& ping(const std::array<uint8_t, 8>& data = {}, bool ack = false);
  // One HEADERS frame holding the whole compressed block, END_HEADERS set.
  ClientFrames& headers(uint32_t stream, const Fields& fields, bool end_stream = false);
  // A HEADERS frame with a raw payload and flags exactly as given (padding, priority, no
  // END_HEADERS, empty blocks: whatever a test needs).
  ClientFrames& headers_raw(uint32_t stream, std::string_view payload, uint8_t flags);
  ClientFrames& continuation(uint32_t stream, std::string_view fragment, bool end_headers);
  ClientFrames& data(uint32_t stream, std::string_view bytes, bool end_stream = false);
  // `n` bytes of filler data, in frames of at most 16384 bytes (END_STREAM on the last).
  ClientFrames& data_of(uint32_t stream, size_t n, bool end_stream = false);
  // PADDED DATA: the pad length byte, `bytes`, then `pad` zero bytes.
  ClientFrames& padded_data(uint32_t stream, std::string_view bytes, uint8_t pad, bool end_stream = false);
  ClientFrames& window_update(uint32_t stream, uint32_t increment);
  ClientFrames& rst_stream(uint32_t stream, h2::ErrorCode code = h2::ErrorCode::kCancel);
  ClientFrames& goaway(uint32_t last_stream, h2::ErrorCode code = h2::ErrorCode::kNoError, std::string_view debug = "");
  ClientFrames& priority(uint32_t stream, uint32_t depends_on = 0);
  // Any frame: header fields as given, then the payload (length taken from it).
  ClientFrames& frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  // Raw bytes.
  ClientFrames& raw(std::string_view bytes);

  // Compresses `fields` with the client's deflater (for tests that split or corrupt blocks).
  std::string encode_block(const Fields& fields);

  const std::string& bytes() const { return bytes_; }
  // Returns the bytes built so far and starts afresh (the deflater's table stays).
  std::string take();

 private:
  std::string bytes_;
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// Big-endian helpers for building payloads by hand.
std::string be32(uint32_t v);
std::string be16(uint16_t v);

}  // namespace srvtest
