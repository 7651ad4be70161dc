#pragma once
// The thin shell around one connection: moves bytes between a non-blocking socket and the
// Transport, and arms the loop timer for the transport's next deadline. The transport takes its
// streams from the stream factory the connection was given.
#include <memory>
#include <optional>
#include <string>

#include "server/io/graveyard.h"
#include "server/io/loop.h"
#include "server/io/setup_registry.h"
#include "server/transport/stream_factory.h"
#include "server/transport/transport.h"

namespace rpc::io {

class SocketConnection final : public Pollable, public TransportHooks, public Reapable {
 public:
  // Takes ownership of `fd` (connected, non-blocking). Lives on `loop` until the connection has
  // ended and its last call has finished; then it deletes itself. Its streams come from
  // `streams`, which must outlive it. `setup` is its entry in the registry of connections in
  // set-up (0: none), left when set-up ends either way.
  static void start(Loop& loop, StreamFactory& streams, int fd, std::string peer, std::string local,
                    SetupRegistry::Ticket setup = 0);

  // Ends a connection still in set-up, to free its descriptor (loop thread).
  void abandon_setup();

  // Gives back the read and write buffers the calling thread's connections share (a thread that
  // parks; the next thread on the loop makes its own).
  static void release_thread_buffers();

  // Pollable.
  void on_events(uint32_t events) override;
  void on_timer() override;
  void on_deferred() override;
  void on_busy() override;

  void on_memory_pressure(Pressure pressure, size_t fair_share) override;

  // TransportHooks.
  void wants_write() override;
  void deadline_changed() override;
  void on_last_stream_released() override;
  void on_setup_failed(const std::string& error) override;

  // Reapable: an ended connection lets go of its streams in the loop's graveyard.
  bool reap(size_t& budget) override { return transport_.release_some(budget); }
  void reaped() override;

 private:
  SocketConnection(Loop& loop, StreamFactory& streams, int fd, std::string peer, std::string local,
                   SetupRegistry::Ticket setup);
  ~SocketConnection() override;

  void deferred_io();
  // Ends the connection after an allocation on its behalf failed.
  void out_of_memory();
  // How far a turn reads: until a read returns less than the buffer (the socket was drained and
  // its next byte raises a new edge), or until EAGAIN or EOF. The peer's FIN or an error comes
  // with the same edge as the last bytes, so it is read to the end then.
  enum class ReadUntil : uint8_t { kShortRead, kEagain };
  // At most `reads` reads; more wait for a turn in the busy lane.
  void read_input(ReadUntil until, int reads);
  bool feed(std::span<const uint8_t> data);  // returns false when the transport stopped taking
  void write_output();
  bool flush_pending();
  void keep_unsent(const std::string& out, size_t off);  // the rest of `out` from `off` goes to pending_
  void drop_pending();
  void write_batches(std::string& out);  // the writer's batches, sent until one is not full
  void after_activity();
  void close_socket();
  void maybe_destroy();
  void leave_setup();
  bool socket_closed() const { return life_ >= Life::kSocketClosed; }

  Loop& loop_;
  int fd_;
  Transport transport_;
  std::string in_;       // bytes read but not yet taken by the transport
  std::string pending_;  // bytes the socket did not take yet
  size_t pending_charge_ = 0;  // what of them is charged to the connection (a large backlog only)
  // Output progress as memory pressure sees it: since when output has waited for the socket
  // with nothing taken (once a look found it so).
  std::optional<TimePoint> output_stalled_since_;
  SetupRegistry::Ticket setup_ticket_;
  // Where the connection is in its life: serving; closing once its pending bytes are out (after
  // its closing GOAWAY); its socket closed; in the loop's graveyard while its transport lets go of
  // its streams; handed to the loop to be deleted. Only ever moves forward, but for the graveyard,
  // which returns it to kSocketClosed.
  enum class Life : uint8_t { kOpen, kClosing, kSocketClosed, kInGraveyard, kRetired };
  Life life_ = Life::kOpen;
  bool want_out_ = false;  // waiting for EPOLLOUT
  bool input_stalled_ = false;  // stopped reading while the writer catches up
  bool sent_since_look_ = false;  // the socket took bytes since memory pressure last looked
};

}  // namespace rpc::io
