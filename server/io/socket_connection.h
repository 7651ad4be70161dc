#pragma once
// The thin shell around one connection: moves bytes between a non-blocking socket and the
// Transport, arms the loop timer for the transport's next deadline, and creates the calls.
#include <memory>
#include <string>

#include "server/call.h"
#include "server/connection.h"
#include "server/io/loop.h"
#include "server/registry.h"

namespace rpc::io {

class SocketConnection final : public Pollable, public TransportHooks {
 public:
  // Takes ownership of `fd` (connected, non-blocking). Lives on `loop` until the connection has
  // ended and its last call has finished; then it deletes itself.
  static void start(Loop& loop, const ServiceRegistry& registry, int fd, std::string peer, std::string local);

  // Pollable.
  void on_events(uint32_t events) override;
  void on_timer() override;
  void on_deferred() override;

  // TransportHooks.
  Stream* new_stream() override;
  void on_stream(Stream* s) override;
  void delete_stream(Stream* s) override;
  void wants_write() override;
  void deadline_changed() override;
  void on_setup_failed(const std::string& error) override;

 private:
  SocketConnection(Loop& loop, const ServiceRegistry& registry, int fd, std::string peer, std::string local);
  ~SocketConnection() override;

  void deferred_io();
  // Ends the connection after an allocation on its behalf failed.
  void out_of_memory();
  void read_input();
  bool feed(std::span<const uint8_t> data);  // returns false when the transport stopped taking
  void write_output();
  bool flush_pending();
  void after_activity();
  void close_socket();
  void maybe_destroy();

  Loop& loop_;
  const ServiceRegistry& registry_;
  int fd_;
  Transport transport_;
  std::string in_;       // bytes read but not yet taken by the transport
  std::string pending_;  // bytes the socket did not take yet
  bool want_out_ = false;  // waiting for EPOLLOUT
  bool input_stalled_ = false;  // stopped reading while the writer catches up
  bool eof_ = false;
  bool closing_ = false;  // close the socket once the pending bytes are out (after GOAWAY)
  bool socket_closed_ = false;
  bool destroyed_ = false;
};

}  // namespace rpc::io
