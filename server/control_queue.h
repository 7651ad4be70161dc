#pragma once
// What the reader, the keepalive timer and the calls hand to the writer, in order.
#include <array>
#include <cstdint>
#include <vector>

#include "lib/http2/frame.h"

namespace rpc {

class Stream;

struct QueueItem {
  enum class Kind : uint8_t {
    kRegister,              // a newly admitted stream becomes known to the writer
    kHeaders,               // the stream's response header block
    kData,                  // the stream's reply message
    kTrailers,              // the stream's trailer block, with its clean-up
    kCleanup,               // forget the stream, optionally with RST_STREAM `value`
    kWindowUpdate,          // WINDOW_UPDATE to send on `stream_id` with increment `value`
    kSettings,              // SETTINGS to send
    kSettingsReceived,      // the client's SETTINGS (minus MAX_HEADER_LIST_SIZE): apply, then ACK
    kWindowUpdateReceived,  // the client's WINDOW_UPDATE on `stream_id`, increment `value`
    kPing,                  // PING to send; `flag` = ACK; `estimator` marks the estimator's ping
    kGoaway,                // GOAWAY with code `value` and the debug text; `flag` = closes the connection
  };

  explicit QueueItem(Kind k) : kind(k) {}

  Kind kind;
  // Counts toward the reader's throttle (RST_STREAM clean-ups, trailers followed by RST_STREAM,
  // SETTINGS received, PINGs): the items a client can cause faster than they are written.
  bool response = false;
  bool flag = false;
  bool estimator = false;
  Stream* stream = nullptr;  // holds a reference while queued
  uint32_t stream_id = 0;
  uint32_t value = 0;
  std::array<uint8_t, 8> ping{};
  const char* debug = "";
  std::vector<h2::Setting> settings;
};

}  // namespace rpc
