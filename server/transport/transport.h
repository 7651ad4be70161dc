#pragma once
// The server side of one HTTP/2 connection, without sockets or clocks of its own: it is fed the
// bytes the client sent and the time, and hands back the bytes to write. The socket layer
// (server/io) drives it; tests drive it directly.
//
// Phases: kPreface (waiting for the 24-byte client preface), kFirstFrame (waiting for the
// client's SETTINGS), kServing, kClosed. Set-up must end within kSetupTimeout of construction.
//
// Its rules live in a file each: set-up and frame dispatch (transport.cpp), header blocks and
// admission (request_intake.cpp), reads, deadlines and the send operations (stream_io.cpp),
// closing (teardown.cpp), and giving memory back while it is short (memory_pressure.cpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/indexed_heap.h"
#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "server/memory/budget.h"
#include "lib/base/clock.h"
#include "server/transport/flow.h"
#include "server/transport/ping_policy.h"
#include "server/wire/diagnostics.h"
#include "server/wire/field_list.h"
#include "server/wire/last_request.h"
#include "server/wire/request_headers.h"
#include "server/wire/status.h"
#include "server/transport/stream.h"
#include "server/transport/stream_factory.h"
#include "server/transport/work_budget.h"
#include "server/transport/writer.h"

namespace rpc {

// What the connection needs from the socket layer: its attention. (Its streams come from a
// StreamFactory.)
class TransportHooks {
 public:
  virtual ~TransportHooks() = default;
  // The writer has something to write.
  virtual void wants_write() = 0;
  // next_deadline() may have changed.
  virtual void deadline_changed() = 0;
  // The connection is closed and its last stream is gone: nothing of it is in use any more.
  virtual void on_last_stream_released() = 0;
  // Set-up failed with this error text ("connection error: desc = ..." or "EOF"/"unexpected EOF").
  virtual void on_setup_failed(const std::string& error) = 0;
};

class Transport final : public WriterHost {
 public:
  static constexpr Duration kSetupTimeout = std::chrono::seconds(120);
  static constexpr uint64_t kMaxActiveStreams = 4294967295u;
  // New streams are refused (RST_STREAM REFUSED_STREAM) while this many replies wait for the
  // client's flow-control window: a client that never reads must not make the server keep an
  // ever-growing pile of finished calls.
  static constexpr size_t kMaxBlockedReplies = 1024;
  // What admitting a stream costs beyond its request header bytes: the call object with its
  // context, the table slot and the writer's bookkeeping.
  static constexpr size_t kStreamRecordCost = 2560;
  // Of its share, the decoded request header bytes that the streams of one connection may hold
  // at once. One header list may reach 16 MiB, and HPACK makes that cheap to send (a 4 KiB
  // table entry named by one byte, thousands of times): beyond this, new streams get
  // RST_STREAM ENHANCE_YOUR_CALM, as beyond the share.
  static constexpr size_t kMaxRequestHeaderBytes = 64u << 20;
  // An open header block is counted once it holds more than this; below it, its fields are
  // paid for with the stream they become.
  static constexpr size_t kOpenBlockFree = 16384;
  // What the connection's HPACK tables may hold (a decoder's and an encoder's 4 KiB of entries,
  // with their bookkeeping): charged with its first request block, for the rest of its life.
  static constexpr size_t kHpackTablesCost = 12288;
  // Connection preface, RFC 7540 §3.5.
  static constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  enum class Phase : uint8_t { kPreface, kFirstFrame, kServing, kClosed };

  // `peer` and `local` are "host:port" texts, for the call context and error texts.
  // The connection's log lines go to `diagnostics`, which outlives it, as `clock` does.
  // Its admitted requests become streams made by `streams`, which outlives it and every stream.
  // What clients make the connection hold is charged to `memory` (its loop's part of the
  // process's budget), which outlives it too.
  Transport(const Clock& clock, Diagnostics& diagnostics, TransportHooks& hooks, StreamFactory& streams,
            std::string peer, std::string local, MemoryShard& memory);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // ---- Input ----
  // Consumes as many complete frames (or the preface) as it may and returns the bytes taken.
  // Stops early while 50 response items wait for the writer, and once closed.
  size_t on_bytes(std::span<const uint8_t> in);
  // The client closed its side; `unconsumed` bytes of a partial preface or frame were left.
  void on_read_eof(size_t unconsumed);
  // Reading failed with this error text.
  void on_read_error(const std::string& text);
  // Whether on_bytes would take another frame now (false while the writer is behind, or closed).
  // Once the work budget has run out, nothing more is read: the connection ends with its GOAWAY.
  bool wants_input() const { return phase_ != Phase::kClosed && writer_.has_room() && !input_cut_off(); }
  // Whether the last on_bytes stopped early to let other connections run (it decoded a lot of
  // header data): call it again soon with the bytes it did not take.
  bool yielded() const { return yielded_; }
  // What one on_bytes call (a turn) may work through before it yields, so that one client cannot
  // hold its loop for long: decoded header bytes (a header block can expand a few KiB on the wire
  // to 16 MiB of fields), frames, and new streams (each starts a call). Each bound is some tens
  // of microseconds of work.
  static constexpr uint32_t kHeaderWorkPerTurn = 256u << 10;
  static constexpr uint16_t kFramesPerTurn = 512;
  static constexpr uint16_t kStreamsPerTurn = 64;

  // ---- Time ----
  // The earliest of the set-up deadline, the keepalive, the calls' deadlines, and the time the
  // connection lets go of its last request (LastRequest: kept between calls, as a busy
  // connection's is, so that a client making one call at a time has each block decoded once).
  std::optional<TimePoint> next_deadline() const;
  // Runs whatever is due at clock.now().
  void on_timer();

  // ---- Output ----
  // Output the socket layer holds because the socket did not take it: charged to the connection
  // like request memory, so that a client that does not read counts for what it leaves unsent.
  void charge_unsent(size_t n) { budget_.force_charge(n); }
  // What the connection holds against the budget (its streams, blocks and unsent output).
  size_t memory_held() const { return budget_.held(); }
  void uncharge_unsent(size_t n) { budget_.release(n); }
  // Appends bytes to write. See Writer::Outcome; kGoaway means: flush, then close.
  Writer::Outcome write(std::string& out);
  bool has_output() const;
  // Writing to the socket failed.
  void on_write_error(const std::string& text);

  // ---- Lifecycle ----
  // Ends the connection at once (no GOAWAY); a second call does nothing. Every call context is
  // cancelled at once, but a connection with many streams lets go of them in slices: close()
  // does one slice, and release_some() the next ones while teardown_pending().
  void close();
  // Ends a connection whose client left its replies unread while memory was over budget.
  void close_unread();
  bool teardown_pending() const { return teardown_pending_; }
  // Releases streams, queued items and the memory they hold while `budget` lasts, taking each
  // one's teardown_cost() from it. Returns true when nothing is left to release.
  bool release_some(size_t& budget);
  // One unit is one stream record or 4 KiB of the buffers it holds; a slice of this many units
  // takes about a millisecond or two.
  static constexpr size_t kTeardownSlice = 4096;
  static size_t teardown_cost(const Stream& s);
  Phase phase() const { return phase_; }
  bool closed() const { return phase_ == Phase::kClosed; }
  // Streams not yet deleted (calls still running hold theirs).
  size_t live_streams() const { return live_streams_; }
  size_t active_streams() const { return streams_.size(); }
  uint32_t highest_stream_id() const { return highest_id_; }
  const std::string& peer() const { return peer_; }

  // ---- Stream operations, for the call layer (loop thread) ----
  // Memory the call is about to allocate for its request (its decoding), counted against the
  // connection's account before it is allocated. False: refused.
  bool charge(Stream& s, size_t n, ChargeKind kind);
  void uncharge(Stream& s, size_t n);
  // A growing read's buffer, filled and charged by the transport as the request's bytes arrive
  // (read(s, dst, n)), is let go of: the charge for its capacity goes with it.
  void uncharge_read_buffer(Stream& s, size_t capacity) { uncharge(s, capacity); }
  // The process budget behind the connection's account (safe from any thread).
  MemoryBudget& memory_budget() const { return budget_.budget(); }

  // Asks for exactly n bytes of request data into dst. Returns the result when it is known at
  // once; otherwise nullopt, and s.on_read_done() follows later.
  std::optional<ReadResult> read(Stream& s, uint8_t* dst, uint32_t n);
  // The same, appending to `dst` as the bytes arrive: the buffer grows with what the client
  // sent, not with what it announced.
  std::optional<ReadResult> read(Stream& s, std::vector<uint8_t>& dst, uint32_t n);
  Error send_headers(Stream& s);
  // `framed` holds the 5-byte prefix and the payload. One message per stream.
  Error send_message(Stream& s, std::string&& framed);
  Error send_status(Stream& s, const Status& status);
  // The same for trailers the call encoded itself (rpc::encode_unindexed_trailers), of
  // `header_list_size`, whose memory it charged to the stream already.
  Error send_encoded_trailers(Stream& s, std::string&& block, uint64_t header_list_size);
  // Trailers of `bytes` the budget could not take: RST_STREAM INTERNAL_ERROR instead, as past
  // the client's header list limit. Returns the error for the call.
  Error refuse_trailers(Stream& s, uint64_t bytes);
  // Request texts (":path" and "grpc-encoding" together) longer than this are long: a status
  // message that quotes them is built off the loop's I/O (as a task the stall monitor can hand
  // off), and their block pays kQuotedTextWork per byte from the work account for it (quoting
  // and percent-encoding write up to ten bytes for each).
  static constexpr size_t kLongRequestText = 16384;
  static constexpr uint64_t kQuotedTextWork = 10;
  void retain(Stream* s) { ++s->refs; }
  void release(Stream* s) override;

  // ---- Memory pressure ----
  // What the loop asks of its connections while memory is short (MemoryBudget::pressure()).
  struct Reclaim {
    // A request waiting for its data that has made no progress for this long gives its memory
    // back: its read ends with ReadResult::kMemoryRefused (MemoryRefusal::kStalled).
    Duration stall;
    // While the budget is over its limit, a connection holding more than this gives back the
    // memory of its requests that progressed least (MemoryRefusal::kOverShare) until it holds no
    // more; SIZE_MAX: nothing of the kind.
    size_t fair_share;
  };
  // Returns the bytes given back. An open header block that made no progress for `stall`, or
  // has been open kOpenBlockDeadline, ends the connection.
  size_t reclaim(const Reclaim& r);
  // What to ask for at each level of pressure: a stall of kStallWhileShort while memory is
  // short; once the budget is over its limit, kStallWhileOver and the fair part.
  static Reclaim reclaim_for(Pressure pressure, size_t fair_share);
  static constexpr Duration kStallWhileShort = std::chrono::seconds(1);
  static constexpr Duration kStallWhileOver = std::chrono::milliseconds(250);
  // How long a header block counted against the budget may stay open while memory is short.
  static constexpr Duration kOpenBlockDeadline = std::chrono::seconds(10);

  // WriterHost.
  void on_output_written() override { ping_policy_.on_output_written(); }
  void on_estimator_ping_written() override { bdp_.on_ping_written(clock_.now()); }
  void on_trailers_written(Stream* s) override;
  uint32_t on_goaway_reached() override;
  Stream* find_stream(uint32_t id) override;

  // For tests.
  const flow::BdpEstimator& estimator() const { return bdp_; }
  uint8_t ping_strikes() const { return ping_policy_.strikes(); }
  uint32_t stream_initial_window() const { return stream_initial_window_; }
  const Writer& writer() const { return writer_; }
  const WorkBudget& work_budget() const { return work_; }
  const ConnectionBudget& budget() const { return budget_; }
  bool holds_request_decoder() const { return last_request_ != nullptr; }
  // Whether texts of a past request are kept for the next one to share.
  bool keeps_last_request() const { return last_request_ != nullptr && last_request_->keeps(); }

 private:
  // ---- Set-up and dispatch (transport.cpp): the preface, the first SETTINGS, then each frame
  // handed to the room of its rule; the connection-level frames; the timer. ----
  size_t take_preface(std::span<const uint8_t> in);
  size_t take_frames(std::span<const uint8_t> in);
  void setup_failed(const std::string& error);
  void handle_first_frame(const h2::FrameHeader& h, std::span<const uint8_t> payload);
  // Parses a frame of the serving phase and hands it to the on_frame of its kind: a kind that
  // has none (and is not one of those ignored by name) does not compile.
  void handle_frame(const h2::FrameHeader& h, std::span<const uint8_t> payload);
  void on_frame(const h2::SettingsFrame& f);
  void on_frame(const h2::PingFrame& f);
  void on_frame(const h2::WindowUpdateFrame& f);
  void on_frame(const h2::RstStreamFrame& f);
  void on_frame(const h2::GoawayFrame& f);
  void connection_fault(const std::string& description);
  void stream_fault(uint32_t stream_id, h2::ErrorCode code, std::string_view cause);
  // The client made the connection cost more than its bytes allow: GOAWAY ENHANCE_YOUR_CALM,
  // and no more of its input is looked at.
  void work_exceeded();
  bool input_cut_off() const { return work_.exceeded() != WorkBudget::Exceeded::kNone; }
  void log_verbose(Severity sev, const std::string& line) const;

  // ---- Request intake (request_intake.cpp): header blocks and their fragments, the open
  // block's charge, the verdict, admission, and what is kept of the last request. ----
  void on_frame(const h2::HeadersFrame& f);
  void on_frame(const h2::ContinuationFrame& f);
  void header_fragment(std::span<const uint8_t> fragment, bool end_headers, bool first);
  void end_header_block();
  void admit(uint32_t id, bool end_stream, RequestRecord&& record);
  // Counts the open header block's memory (decoded fields, the unfinished field); false when
  // that takes the connection past its share or the process past its budget.
  bool charge_open_block();
  void uncharge_open_block();
  // The last live stream is gone: its request is kept for the next call, or let go of.
  void last_call_ended();

  // ---- Stream I/O (stream_io.cpp): request data into waiting reads, call deadlines, the
  // three send operations, and the queue between them and the writer. ----
  void on_frame(const h2::DataFrame& f);
  void deliver(Stream& s, std::span<const uint8_t> data);
  // Appends to a growing read's buffer; false when it could not grow.
  [[gnu::noinline]] bool append_grown(Stream& s, std::span<const uint8_t> data);
  void finish_read(Stream& s, ReadResult r);
  void arm_deadline(Stream& s);
  void disarm_deadline(Stream& s) { deadlines_.remove(s); }
  // Ends the waiting reads of calls whose deadline is `now` or earlier.
  void expire_deadlines(TimePoint now);
  bool check_header_list(Stream& s, uint64_t header_list_size);
  // Charges trailers of `bytes` to the stream; when the budget cannot hold them, resets the
  // stream with INTERNAL_ERROR instead (and logs it), as for the client's header list limit.
  bool charge_trailers(Stream& s, uint64_t bytes);
  static Error trailers_refused(uint64_t bytes);
  void put(QueueItem&& item);
  void put_window_update(uint32_t stream_id, uint32_t increment);
  // RST_STREAM on a stream that is not (or no longer) in the table.
  void put_reset(uint32_t stream_id, h2::ErrorCode code);

  // ---- Teardown (teardown.cpp): how a stream leaves the table, and how the connection ends
  // and lets go of its streams in slices. ----
  // Who ends the connection, for close()'s lines: the reader that met the end of the
  // connection (or a fault of its own) says so itself; the destructor calls no hook.
  enum class Closer : uint8_t { kOther, kReader, kDestructor };
  void close_by(Closer closer);
  // An active stream ends before its trailers: its context is cancelled, a waiting read ends and
  // the writer forgets it. close_stream sends nothing (the client reset it); reset_stream answers
  // with RST_STREAM `code`.
  void close_stream(Stream& s);
  void reset_stream(Stream& s, h2::ErrorCode code);
  void close_stream(Stream& s, QueueItem&& cleanup);
  void erase_stream(uint32_t id);

  // ---- Memory pressure (memory_pressure.cpp): what gives memory back while it is short. ----
  // Ends a waiting read for lack of memory (`why`).
  void refuse_read(Stream& s, MemoryRefusal why);
  // Among the connection's newest kGiveWayCandidates streams, the one reading into a grown
  // buffer that has received least, and less than `than`; null when there is none.
  Stream* least_received(const Stream& than);
  static constexpr size_t kGiveWayCandidates = 64;

  // ---- State, by the same rooms. The connection's small fields sit together, whichever room
  // they serve, so that an idle connection carries no padding. ----
  // Set-up and dispatch.
  const Clock& clock_;
  Diagnostics& diag_;
  TransportHooks& hooks_;
  StreamFactory& factory_;  // makes, starts and deletes the streams
  const std::string peer_;
  const std::string local_;
  TimePoint setup_deadline_;
  std::string initial_output_;  // the server's SETTINGS, written before anything else
  Phase phase_ = Phase::kPreface;
  // The writer runs from the client's first SETTINGS until it writes its closing GOAWAY, writing
  // fails, or the connection closes.
  enum class WriterPhase : uint8_t { kNotStarted, kRunning, kStopped };
  WriterPhase writer_phase_ = WriterPhase::kNotStarted;
  bool teardown_pending_ = false;  // closed, and streams are still let go of (release_some)
  bool yielded_ = false;
  uint32_t header_work_ = 0;        // decoded header bytes in this on_bytes call
  uint16_t frames_this_turn_ = 0;   // ... frames
  uint16_t streams_this_turn_ = 0;  // ... streams admitted
  int debug_level_ = 0;
  WorkBudget work_;
  // Ping strikes and keepalive: the policy decides, the transport sends and logs.
  PingPolicy ping_policy_;
  std::optional<uint32_t> client_max_header_list_;  // from the client's SETTINGS
  // Flow control.
  uint32_t stream_initial_window_ = flow::kInitialWindow;
  flow::ConnectionReceive conn_recv_;
  flow::BdpEstimator bdp_;

  // Request intake.
  // The header block being received: its stream, and whether END_STREAM came with its HEADERS.
  struct OpenBlock {
    TimePoint started;   // when its first fragment came
    TimePoint progress;  // ... and its last one
    size_t charge = 0;   // its part of budget_ (see charge_open_block)
    uint32_t stream_id = 0;
    bool end_stream = false;
  };
  std::optional<OpenBlock> block_;
  bool draining_ = false;  // the writer reached a GOAWAY: new streams are dropped
  uint32_t highest_id_ = 0;
  size_t request_header_bytes_ = 0;  // sum of Stream::header_bytes over live streams
  h2::hpack::Decoder hpack_;
  // The request block decoder and what is kept of the last request. Made at the first HEADERS
  // frame, when the HPACK tables' kHpackTablesCost is charged: a connection that never sends a
  // request holds none of it.
  std::unique_ptr<LastRequest> last_request_;

  // The streams. An entry of the active table: plain bytes, so erasing one moves the rest in one
  // memmove.
  struct StreamEntry {
    uint32_t id;
    Stream* stream;
  };
  // The active stream table, sorted by id: ids only grow, so admission appends.
  std::vector<StreamEntry> streams_;
  size_t live_streams_ = 0;
  CancelGroup cancel_group_;  // every stream's call context: cancelled when the connection closes
  ConnectionBudget budget_;   // what the connection holds: its streams, blocks and unsent output

  // Stream I/O.
  // Call deadlines of the streams that have read: one entry per call, from its first read until
  // it goes (a deadline that finds no read waiting changes nothing).
  base::IndexedHeap<Stream, Stream::DeadlineTraits> deadlines_;
  Writer writer_;

  // Teardown. After close: the streams the table held, released from doomed_next_ on.
  std::vector<StreamEntry> doomed_;
  size_t doomed_next_ = 0;
};

}  // namespace rpc
