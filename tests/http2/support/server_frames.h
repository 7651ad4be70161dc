#pragma once
// The client's view of what the server wrote: splits the byte stream into frames, checks the
// framing rules a client relies on (whole frames, CONTINUATION right behind its HEADERS), and
// decodes header blocks with libnghttp2's inflater, which keeps its dynamic table across blocks
// as a real client's does. Nothing here uses our own frame codec or HPACK.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/http2/support/client_frames.h"

struct nghttp2_hd_inflater;

namespace srvtest {

// Frame type codes and flags as RFC 7540 §6 numbers them, spelled out here so the reader does
// not lean on the code under test.
enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum : uint8_t { kFlagEndStream = 0x1, kFlagAck = 0x1, kFlagEndHeaders = 0x4, kFlagPadded = 0x8, kFlagPriority = 0x20 };

// "NO_ERROR", "PROTOCOL_ERROR", ... for RFC 7540 §7 codes, "0x<hex>" for others.
std::string error_code_name(uint32_t code);

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // Big-endian 32-bit value at `offset` of the payload, reserved bit kept (0 when out of range).
  uint32_t u32(size_t offset) const;
  // A one-line form for assertions, e.g. "WINDOW_UPDATE s=0 +25", "RST_STREAM s=1 PROTOCOL_ERROR",
  // "PING ACK 0102030405060708", "SETTINGS INITIAL_WINDOW_SIZE=131070", "DATA s=1 len=5",
  // "HEADERS s=1 END_STREAM END_HEADERS", "GOAWAY last=3 ENHANCE_YOUR_CALM too_many_pings".
  std::string summary() const;
};

std::vector<std::string> summaries(const std::vector<Frame>& frames);

// One complete header block as the client decoded it.
struct HeaderBlock {
  uint32_t stream = 0;
  bool end_stream = false;
  size_t frames = 0;  // the HEADERS frame and its CONTINUATIONs
  std::string raw;    // the compressed block, fragments joined
  Fields fields;
  bool decoded = false;  // false: the inflater refused the block (see ServerFrames::errors)
};

class ServerFrames {
 public:
  ServerFrames();
  ~ServerFrames();
  ServerFrames(const ServerFrames&) = delete;
  ServerFrames& operator=(const ServerFrames&) = delete;

  // Takes server bytes; returns the frames completed by them.
  std::vector<Frame> feed(std::string_view bytes);

  const std::vector<Frame>& frames() const { return frames_; }
  const std::vector<HeaderBlock>& blocks() const { return blocks_; }
  // Rule breaks seen so far: a frame between HEADERS and its CONTINUATION, a CONTINUATION with
  // no open block, a block the inflater refused, a frame over 16384 bytes, DATA with padding or
  // END_STREAM. Empty when the server behaved.
  const std::vector<std::string>& errors() const { return errors_; }
  // Bytes of an incomplete frame held back (the server writes whole frames: 0 after each batch).
  size_t pending() const { return buf_.size(); }
  // Whether a header block is open (HEADERS seen, END_HEADERS not yet).
  bool block_open() const { return open_; }

  // The client's HPACK table as nghttp2 keeps it.
  size_t dynamic_table_entries() const;
  size_t dynamic_table_size() const;
  size_t dynamic_table_max_size() const;

 private:
  void on_frame(const Frame& f);
  void finish_block();

  std::string buf_;
  std::vector<Frame> frames_;
  std::vector<HeaderBlock> blocks_;
  std::vector<std::string> errors_;
  bool open_ = false;
  HeaderBlock current_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace srvtest
