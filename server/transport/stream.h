#pragma once
// One HTTP/2 stream as the connection, the writer and the call see it. A connection's streams,
// like the connection itself, are touched only by the thread that runs the connection's loop;
// the one exception is the call context, which a handler may read from another thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/transport/clock.h"
#include "server/transport/context.h"
#include "server/transport/flow.h"
#include "server/wire/headers.h"
#include "server/wire/status.h"

namespace rpc {

class Transport;

enum class StreamState : uint8_t {
  kOpen,
  kHalfClosedRemote,  // the client sent END_STREAM
  kClosed,
};

// How a read of n request bytes ended.
enum class ReadResult : uint8_t {
  kOk,
  kEndOfStream,            // the request ended before the first byte
  kUnexpectedEndOfStream,  // the request ended after some but not all of the bytes
  kContextDone,            // the call context ended: see Stream::ctx->done_status()
  kOutOfMemory,            // the bytes could not be stored
};

// Where a stream stands in the writer's DATA schedule.
enum class SendState : uint8_t { kIdle, kReady, kWaitingForWindow };

// One queued reply message: the 5-byte prefix and the payload, in one buffer. The writer sends it
// as two parts: the prefix with the start of the payload (at most one frame's worth), then the rest.
struct MessageData {
  std::string bytes;
  size_t sent = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // The call layer learns here how a read it asked for ended (never from inside Transport::read).
  virtual void on_read_done(ReadResult result) = 0;

  uint32_t id = 0;
  Transport* transport = nullptr;
  uint32_t refs = 0;  // the active table, the writer, the call and queued items each hold one
  StreamState state = StreamState::kOpen;
  bool in_table = false;

  // From the request header block.
  SharedText method;  // ":path"
  std::string content_subtype;
  std::string encoding;
  std::optional<CallContext> ctx;
  size_t charged = 0;        // the stream's request memory counted against the connection's budget
  size_t header_bytes = 0;   // how much of it its request header block left

  // Receive side.
  flow::StreamReceive recv{flow::kInitialWindow};
  uint8_t* read_dst = nullptr;
  std::vector<uint8_t>* read_grow = nullptr;  // instead of read_dst: append to this buffer
  uint32_t read_want = 0;
  uint32_t read_got = 0;
  bool read_waiting = false;
  bool end_received = false;  // END_STREAM seen: no more request bytes
  std::optional<ReadResult> read_error;  // once a read failed, every later read fails the same way
  std::multimap<TimePoint, Stream*>::iterator deadline_it;
  bool deadline_armed = false;

  // Send side.
  bool headers_sent = false;
  flow::WriteQuota quota{flow::kInitialWriteQuota};
  FieldList header_fields;   // the response header block waiting in the queue
  FieldList trailer_fields;  // the trailer block waiting in the queue

  // The writer's view.
  bool writer_known = false;
  SendState send_state = SendState::kIdle;
  int64_t outstanding = 0;  // DATA bytes sent beyond what the client's WINDOW_UPDATEs returned
  MessageData msg;           // the one reply message a unary call sends
  bool msg_queued = false;     // the call handed its reply to the transport
  bool msg_scheduled = false;  // the writer has taken it and schedules its DATA
  bool trailers_queued = false;  // trailers wait behind the message
  bool trailers_rst = false;     // RST_STREAM NO_ERROR follows the trailers
  Stream* ready_prev = nullptr;  // the ready or waiting list
  Stream* ready_next = nullptr;
  Stream* known_prev = nullptr;  // every stream the writer knows, so closing can let go of them
  Stream* known_next = nullptr;
};

}  // namespace rpc
