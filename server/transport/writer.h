#pragma once
// The writer: the only code that produces bytes for a connection's socket once it is set up.
// It takes items from the control queue in order, encodes header blocks, schedules DATA frames
// round-robin across streams within the client's windows, and appends frames to a batch that the
// socket layer writes out whenever kFlushThreshold bytes have collected or the writer runs out of work.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/http2/hpack.h"
#include "server/transport/control_queue.h"
#include "server/transport/stream.h"
#include "server/wire/diagnostics.h"

namespace rpc {

// What the writer needs from the connection that owns it.
class WriterHost {
 public:
  virtual ~WriterHost() = default;
  // A header block or a DATA frame was written: the next client PING cannot strike.
  virtual void on_output_written() = 0;
  // The estimator's PING was written (its round trip starts now).
  virtual void on_estimator_ping_written() = 0;
  // The stream's trailers were written: it leaves the active table and its context is cancelled.
  virtual void on_trailers_written(Stream* s) = 0;
  // The writer reached a GOAWAY: the connection drains. Returns the highest stream id.
  virtual uint32_t on_goaway_reached() = 0;
  // Drops one reference to the stream.
  virtual void release(Stream* s) = 0;
  // The active stream with this id, or null.
  virtual Stream* find_stream(uint32_t id) = 0;
};

class Writer {
 public:
  // Frames collect in a batch that is written out once it holds this many bytes; a frame is at
  // most 16393 bytes, so a batch never grows past the 65536-byte write buffer.
  static constexpr size_t kFlushThreshold = 32768;
  static constexpr size_t kWriteBufferSize = 65536;
  // A header block whose fields come to more than this (RFC 7540 §6.5.2 counts) is encoded into
  // its stream's own buffer and written from there, a batch at a time, with no other frame
  // between its frames (RFC 7540 §6.10): the write buffer never holds more than a batch, and the
  // block is copied once. Up to it, a block fits one HEADERS frame.
  static constexpr size_t kLongBlock = 16384;
  // The reader stops reading while this many response items wait.
  static constexpr size_t kMaxResponseItems = 50;
  // ... and while this many items of any kind wait: a client that sends WINDOW_UPDATEs or DATA
  // (each may queue an item) faster than it reads would otherwise grow the queue without bound.
  static constexpr size_t kMaxQueuedItems = 4096;

  // The writer's verbose lines go to `diagnostics`.
  Writer(WriterHost& host, Diagnostics& diagnostics);
  ~Writer();

  // Adds an item at the tail. The caller checks closed() first.
  void put(QueueItem&& item);
  // Drops every queued item and forgets every stream; later puts are refused by the caller.
  void close();
  // The same in steps: begin_close() stops the writer at once, and each release_some() lets go
  // of queued items and known streams while `budget` lasts, taking `cost(stream)` from it for
  // each stream and 1 for each item without one. Returns true once everything is let go.
  void begin_close();
  template <class Cost>
  bool release_some(size_t& budget, Cost cost);
  bool closed() const { return closed_; }
  // Whether the reader may read another frame.
  bool has_room() const { return response_items_ < kMaxResponseItems && queue_.size() < kMaxQueuedItems; }
  size_t queued() const { return queue_.size(); }
  // Whether the queue's ring has outgrown its inline slots (an idle connection's has not).
  bool queue_on_heap() const { return queue_.on_heap(); }
  // Reply messages queued on their streams and not yet fully written.
  size_t pending_messages() const { return pending_messages_; }
  // Whether write() would produce anything.
  bool has_work() const;

  enum class Outcome : uint8_t {
    kIdle,       // ran out of work: flush what was written
    kBatchFull,  // kFlushThreshold reached: flush, then call again
    kGoaway,     // wrote the closing GOAWAY: flush and close the connection
  };
  // Appends frames to `out` until it holds kFlushThreshold bytes or no work is left.
  Outcome write(std::string& out);

  uint32_t connection_send_window() const { return conn_send_window_.size(); }
  uint32_t client_initial_window() const { return client_initial_window_; }

 private:
  // Carries out the item, then drops the reference to the stream it names.
  void act(QueueItem& item, std::string& out);
  // One per kind of item.
  void act(const queue::Register& r, std::string& out);
  void act(const queue::Headers& h, std::string& out);
  void act(const queue::Message& m, std::string& out);
  void act(const queue::Trailers& t, std::string& out);
  void act(const queue::Forget& f, std::string& out);
  void act(const queue::Reset& r, std::string& out);
  void act(const queue::WindowUpdate& w, std::string& out);
  void act(const queue::Settings&, const SettingList& entries, std::string& out);
  void act(const queue::SettingsReceived&, const SettingList& entries, std::string& out);
  void act(const queue::WindowUpdateReceived& w, std::string& out);
  void act(const queue::Ping& p, std::string& out);
  void act(const queue::Goaway& g, std::string& out);
  bool write_data_turn(std::string& out);
  enum class BlockEnd : uint8_t { kMore, kEndStream };
  // `fixed`: `fields` is a constant list (see encode_fixed_block). False when the block is long:
  // it has been encoded into the stream's block_out and is being written (long_).
  bool write_header_block(Stream* s, std::span<const h2::HeaderField> fields, bool fixed, BlockEnd end,
                          std::string& out);
  // Writes the trailers and forgets the stream (which may drop its last reference), now or, for
  // long trailers, once their last frame is written.
  void write_trailers(const queue::Trailers& t, std::string& out);
  void finish_trailers(Stream* s, bool reset_after, std::string& out);
  // The long block being written: its stream, how much of it (the size update first, then the
  // stream's block_out) has gone out, and what follows it.
  struct LongBlock {
    Stream* stream = nullptr;
    size_t sent = 0;
    bool end_stream = false;
    bool trailers = false;     // trailers: their clean-up follows
    bool reset_after = false;  // ... and then RST_STREAM NO_ERROR, unless the client ended its side
    std::string prefix;        // a dynamic table size update owed at the block's start
  };
  void begin_long_block(Stream* s, bool end_stream);
  // Writes frames of the long block until the batch is full; true once all of it is written and
  // what follows it done.
  bool continue_long_block(std::string& out);
  void forget(Stream* s);
  // Whether the writer has taken the stream's Register item and not yet let go of it.
  static bool known(const Stream* s) {
    return s->send_state() != SendState::kNew && s->send_state() != SendState::kDone;
  }
  int64_t stream_window(const Stream* s) const { return int64_t{client_initial_window_} - s->outstanding; }

  // Intrusive lists through Stream::ready_prev/next: ready streams (SendState::kReady) in
  // round-robin order, and streams waiting for the client's window (kWaiting).
  struct List {
    Stream* head = nullptr;
    Stream* tail = nullptr;
  };
  static void push_back(List& l, Stream* s);
  static void unlink(List& l, Stream* s);
  void make_ready(Stream* s);
  void make_waiting(Stream* s);
  void make_idle(Stream* s);

  WriterHost& host_;
  Diagnostics& diag_;
  RingQueue<QueueItem> queue_;
  // Both stay far below 2^32: the reader stops at kMaxQueuedItems items, and each message is a stream's.
  uint32_t response_items_ = 0;
  uint32_t pending_messages_ = 0;
  bool closed_ = false;
  bool stopped_ = false;  // after a closing GOAWAY

  flow::SendWindow conn_send_window_;
  uint32_t client_initial_window_ = flow::kInitialWindow;  // the client's SETTINGS_INITIAL_WINDOW_SIZE
  h2::hpack::Encoder encoder_;
  List ready_;
  List waiting_;
  std::unique_ptr<LongBlock> long_;  // made for each long block: they are rare
  Stream* known_ = nullptr;  // head of the list through Stream::known_prev/next
};

template <class Cost>
bool Writer::release_some(size_t& budget, Cost cost) {
  auto take = [&budget](size_t n) { budget -= n < budget ? n : budget; };
  while (!queue_.empty() && budget > 0) {
    QueueItem item = queue_.pop_front();
    if (Stream* s = item.stream()) {
      take(cost(*s));
      host_.release(s);
    } else {
      take(1);
    }
  }
  // Every stream the writer knows is forgotten with the connection.
  while (known_ != nullptr && budget > 0) {
    take(cost(*known_));
    forget(known_);
  }
  return queue_.empty() && known_ == nullptr;
}

}  // namespace rpc
