#pragma once
// One unary call over a new HTTP/2 connection, as a state machine fed the server's bytes: it
// says what to write and, once the call has ended, how. Sans-IO: no socket, no clock; the shell
// tells it when the connection ends and when the deadline passes.
//
// The client side of the connection it keeps is the least a unary call needs: its own SETTINGS
// (no push, a stream window that holds the largest reply at once, so it never sends a
// WINDOW_UPDATE after the first), an acknowledgement of the server's SETTINGS and PINGs, and
// stream 1 for the call. Everything the server sends is checked against RFC 7540's frame rules
// and gRPC's response rules; the first thing wrong ends the call with its outcome.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/call/outcome.h"
#include "lib/http2/hpack.h"

namespace inventory_call {

// The largest reply message taken, as the server's own receive limit: 4 MiB.
inline constexpr uint32_t kMaxReplyMessage = 4 * 1024 * 1024;
// A response or trailer block longer than this is refused rather than buffered: the server's
// blocks are a few dozen bytes, and a status message quoting a long path a few KiB.
inline constexpr size_t kMaxHeaderBlock = 256 * 1024;
// The stream window advertised in SETTINGS, and the connection window after the first
// WINDOW_UPDATE: room for the largest reply with its prefix and any padding.
inline constexpr uint32_t kReceiveWindow = kMaxReplyMessage + 64 * 1024;

struct CallRequest {
  std::string authority;  // :authority, host:port
  std::string path;       // :path
  std::string message;    // the encoded request message, without its prefix
  std::chrono::milliseconds deadline{0};  // sent as grpc-timeout; 0 sends none
};

class ClientCall {
 public:
  explicit ClientCall(const CallRequest& request);

  // The bytes that open the connection and carry the whole request: the preface, SETTINGS,
  // WINDOW_UPDATE, HEADERS and DATA with END_STREAM. Call once, first.
  std::string start();

  // Takes bytes read from the connection, in any split. Returns what to write back (SETTINGS
  // and PING acknowledgements), possibly nothing. Once done(), further bytes are ignored.
  std::string on_bytes(std::span<const uint8_t> bytes);

  // What to send once the call is done, before closing: GOAWAY NO_ERROR, so that the server
  // sees a client that left, not a connection that broke.
  std::string closing_bytes() const;

  // The connection ended: by the peer's FIN (reset = false) or a reset or read error.
  void on_closed(bool reset, std::string_view detail = {});
  // The deadline passed. `connecting`: the connection was not yet made.
  void on_deadline(bool connecting = false);

  bool done() const { return done_; }
  // Valid once done().
  const CallResult& result() const { return result_; }

 private:
  enum class Phase : uint8_t {
    kAwaitingSettings,  // nothing from the server yet
    kAwaitingHeaders,   // the response header block is due
    kReadingReply,      // headers in: DATA or trailers are due
    kEnded,             // the stream ended, or the call failed
  };

  void handle_frame(const uint8_t* header, std::span<const uint8_t> payload, std::string& out);
  void handle_header_block();
  void handle_response_headers(bool end_stream);
  void handle_trailers();
  void finish_reply();
  void fail(Outcome outcome, std::string what);
  std::string waiting_for() const;
  const std::string* field(std::string_view name) const;
  // True when the block carried a grpc-status, which then ended the call (reported by fail or
  // finish_reply).
  bool read_status(std::string_view where);

  CallRequest request_;
  Phase phase_ = Phase::kAwaitingSettings;
  bool done_ = false;
  CallResult result_;

  std::string input_;  // bytes read and not yet made into frames
  size_t input_used_ = 0;

  h2::hpack::Decoder decoder_;
  bool in_block_ = false;  // a header block waits for CONTINUATION
  bool block_ends_stream_ = false;
  std::string block_;  // the open header block's fragments
  std::vector<std::pair<std::string, std::string>> fields_;  // the last decoded block

  std::string body_;  // the DATA received on the call's stream
  bool goaway_seen_ = false;
  std::string goaway_text_;
};

}  // namespace inventory_call
