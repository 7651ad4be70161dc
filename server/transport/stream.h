#pragma once
// One HTTP/2 stream as the connection, the writer and the call see it. A connection's streams,
// like the connection itself, are touched only by the thread that runs the connection's loop;
// the one exception is the call context, which a handler may read from another thread.
#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/transport/clock.h"
#include "server/transport/context.h"
#include "server/transport/flow.h"
#include "server/wire/field_list.h"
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
  kOutOfMemory,            // the bytes could not be stored (an allocation failed)
  kMemoryRefused,          // the memory budget refused the bytes: see Stream::refusal
};

// Why the memory budget ended a read (ReadResult::kMemoryRefused).
enum class MemoryRefusal : uint8_t {
  kNone,
  kReceive,    // the request's bytes arrived and did not fit the connection's share or the budget
  kStalled,    // memory was short and the request made no progress
  kOverShare,  // memory ran out and the connection held more than its fair part
};

// A stream's send side is two machines, one per owner, with the control queue between them: the
// call hands its reply to the transport part by part (ReplyPart, at once), and the writer carries
// the parts out later, in queue order (SendState). One enum for both would be their product, since
// the writer may be any number of items behind.
//
// How much of its reply the call has handed over. Only ever moves forward:
//   kNothing  -> kHeaders   send_headers (or send_message, which sends the headers first)
//   kHeaders  -> kMessage   send_message: one message per stream, ever
//   any other -> kTrailers  send_status: the trailers (the whole reply when it is the first part)
enum class ReplyPart : uint8_t { kNothing, kHeaders, kMessage, kTrailers };

// Where the stream stands with the writer.
//   kNew     the writer has not taken the stream's Register item yet
//   kIdle    known to the writer, no message scheduled: before the message, or after it was written
//   kReady   its message is scheduled and may be sent: in the writer's ready list
//   kWaiting its message is scheduled and the stream's window is used up: in the waiting list
//   kDone    trailers written or the stream forgotten: later items for it are dropped
//
//   from      to        on
//   kNew      kIdle     the Register item
//   kIdle     kReady    the Message item
//   kIdle     kDone     the Trailers item (written at once), Forget, Reset, the connection's close
//   kReady    kWaiting  its turn finds the stream's window used up (or uses it up)
//   kReady    kIdle     the last byte of its message was sent (then trailers waiting behind it go)
//   kReady    kDone     Forget, Reset, the connection's close
//   kWaiting  kReady    the client's WINDOW_UPDATE for it, or a larger SETTINGS_INITIAL_WINDOW_SIZE
//   kWaiting  kDone     Forget, Reset, the connection's close
// A Trailers item that finds the message still scheduled (kReady, kWaiting) changes no state: it
// sets Stream::after_message, and the trailers go when the message is done.
enum class SendState : uint8_t { kNew, kIdle, kReady, kWaiting, kDone };

// What follows a scheduled message once its last byte is sent.
enum class AfterMessage : uint8_t { kNothing, kTrailers, kTrailersThenReset };

constexpr bool send_transition_allowed(SendState from, SendState to) {
  switch (from) {
    case SendState::kNew:
      return to == SendState::kIdle;
    case SendState::kIdle:
      return to == SendState::kReady || to == SendState::kDone;
    case SendState::kReady:
      return to == SendState::kWaiting || to == SendState::kIdle || to == SendState::kDone;
    case SendState::kWaiting:
      return to == SendState::kReady || to == SendState::kDone;
    case SendState::kDone:
      return false;
  }
  return false;
}

constexpr bool reply_transition_allowed(ReplyPart from, ReplyPart to) {
  return to > from && (to != ReplyPart::kMessage || from == ReplyPart::kHeaders);
}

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

  // ---- The stream in the connection (the transport's) ----
  uint32_t id = 0;
  Transport* transport = nullptr;
  uint32_t refs = 0;  // the active table, the writer, the call and queued items each hold one
  StreamState state = StreamState::kOpen;
  bool in_table = false;

  // ---- The request, from its header block (set at admission, read by the call) ----
  SharedText method;  // ":path"
  std::string content_subtype;
  std::string encoding;
  std::optional<CallContext> ctx;
  size_t charged = 0;        // the stream's request memory counted against the connection's budget
  size_t header_bytes = 0;   // how much of it its request header block left

  // ---- Receive side (the transport's reader and the call's reads) ----
  flow::StreamReceive recv{flow::kInitialWindow};
  uint8_t* read_dst = nullptr;
  std::vector<uint8_t>* read_grow = nullptr;  // instead of read_dst: append to this buffer
  uint32_t read_want = 0;
  uint32_t read_got = 0;
  bool read_waiting = false;
  bool end_received = false;  // END_STREAM seen: no more request bytes
  std::optional<ReadResult> read_error;  // once a read failed, every later read fails the same way
  MemoryRefusal refusal = MemoryRefusal::kNone;
  // When request data last arrived (or the stream was admitted): reclaiming memory takes first
  // from the requests that progressed least.
  TimePoint progress_at{};
  // In the connection's heap of call deadlines from the first read until the stream goes.
  struct DeadlineTraits {
    static TimePoint& key(Stream& s) { return s.deadline_at; }
    static uint32_t& index(Stream& s) { return s.deadline_slot; }
  };
  TimePoint deadline_at{};
  uint32_t deadline_slot = UINT32_MAX;

  // ---- Send side ----
  // The two states (see ReplyPart and SendState) change only through these, which stop a debug
  // build at a transition their tables do not have.
  ReplyPart reply() const { return reply_; }
  void advance_reply(ReplyPart to) {
    assert(reply_transition_allowed(reply_, to));
    reply_ = to;
  }
  SendState send_state() const { return send_; }
  void move_send(SendState to) {
    assert(send_transition_allowed(send_, to));
    send_ = to;
  }

 private:
  ReplyPart reply_ = ReplyPart::kNothing;  // the call's part, moved by the transport's stream operations
  SendState send_ = SendState::kNew;       // the writer's part

 public:
  AfterMessage after_message = AfterMessage::kNothing;  // the writer's, while the message is scheduled
  // Set by the transport as it queues each block: the block is a constant (fixed_response_headers,
  // kOkTrailers) rather than header_fields or trailer_fields.
  std::span<const h2::HeaderField> fixed_headers;  // empty: the block is header_fields
  bool fixed_trailers = false;
  flow::WriteQuota quota{flow::kInitialWriteQuota};  // taken by the call, given back by the writer
  FieldList header_fields;   // the response header block waiting in the queue
  FieldList trailer_fields;  // the trailer block waiting in the queue
  // A header block longer than Writer::kLongBlock, encoded, while the writer sends it frame by
  // frame; or trailers the call encoded itself (trailers_encoded), waiting for their turn.
  std::string block_out;
  bool trailers_encoded = false;
  MessageData msg;           // the one reply message: filled by the call, emptied by the writer
  int64_t outstanding = 0;   // DATA bytes sent beyond what the client's WINDOW_UPDATEs returned

  // ---- Writer links ----
  Stream* ready_prev = nullptr;  // the ready or the waiting list, as send_state() says
  Stream* ready_next = nullptr;
  Stream* known_prev = nullptr;  // every stream the writer knows, so closing can let go of them
  Stream* known_next = nullptr;
};

}  // namespace rpc
