#include "server/io/socket_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/log/log.h"
#include "server/io/errno_text.h"
#include "server/io/log_diagnostics.h"
#include "server/io/write_stats.h"

namespace rpc::io {
namespace {

// Socket reads go through this buffer, shared by every connection of the thread: an idle
// connection holds no read buffer of its own, only the bytes of a frame that is not complete.
constexpr size_t kReadBufferSize = 32768;
// Reads one connection may make in a row before the others get their turn.
constexpr int kReadsPerTurn = 4;
// What one connection may send in a turn before the others get theirs: a client that reads as
// fast as the loop writes would otherwise have a 64 MiB reply written in one go, tens of
// milliseconds in which no other connection of the loop is served.
constexpr size_t kWriteBytesPerTurn = size_t{256} << 10;

thread_local std::unique_ptr<uint8_t[]> tl_read_buffer;
thread_local std::string tl_write_buffer;

uint8_t* read_buffer() {
  if (!tl_read_buffer) tl_read_buffer.reset(new uint8_t[kReadBufferSize]);
  return tl_read_buffer.get();
}

std::string& write_buffer() {
  if (tl_write_buffer.capacity() < Writer::kWriteBufferSize) tl_write_buffer.reserve(Writer::kWriteBufferSize);
  return tl_write_buffer;
}


int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void count_frames(const std::string& out, WriteStats& stats) {
  uint64_t frames = 0;
  for (size_t p = 0; p + h2::kFrameHeaderSize <= out.size(); ++frames)
    p += h2::kFrameHeaderSize + h2::decode_frame_header(reinterpret_cast<const uint8_t*>(out.data()) + p).length;
  stats.frames.fetch_add(frames, std::memory_order_relaxed);
}

}  // namespace

void SocketConnection::release_thread_buffers() {
  tl_read_buffer.reset();
  std::string().swap(tl_write_buffer);
}

WriteStats& write_stats() {
  static WriteStats stats;
  return stats;
}

void SocketConnection::start(Loop& loop, StreamFactory& streams, int fd, std::string peer, std::string local,
                             SetupRegistry::Ticket setup) {
  auto* c = new SocketConnection(loop, streams, fd, std::move(peer), std::move(local), setup);  // on failure: the caller closes fd
  loop.add_fd(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c);
  try {
    loop.watch_memory(c);
    c->deadline_changed();
    // The server's SETTINGS go out at once, before anything is read.
    c->write_output();
  } catch (const std::bad_alloc&) {
    c->out_of_memory();
  }
  c->after_activity();
}

SocketConnection::SocketConnection(Loop& loop, StreamFactory& streams, int fd, std::string peer,
                                   std::string local, SetupRegistry::Ticket setup)
    : loop_(loop),
      fd_(fd),
      transport_(loop.clock(), LogDiagnostics::instance(), *this, streams, std::move(peer), std::move(local),
                 loop.memory()),
      setup_ticket_(setup) {
  if (setup_ticket_ != 0) SetupRegistry::instance().attach(setup_ticket_, this);
}

SocketConnection::~SocketConnection() {
  leave_setup();
  close_socket();
}

void SocketConnection::leave_setup() {
  if (setup_ticket_ == 0) return;
  SetupRegistry::instance().remove(setup_ticket_);
  setup_ticket_ = 0;
}

void SocketConnection::abandon_setup() {
  if (socket_closed() || transport_.phase() == Transport::Phase::kServing) return;
  transport_.on_read_error("read tcp " + transport_.peer() + ": closed to free a descriptor for a new connection");
  after_activity();
}

void SocketConnection::on_events(uint32_t events) {
  if (socket_closed()) return;
  try {
    if (events & EPOLLOUT) {
      if (want_out_) {
        want_out_ = false;
        if (flush_pending()) write_output();
      }
    }
    // A connection in the busy lane reads at its next turn there, not ahead of the others.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !loop_.is_busy(this))
      read_input((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? ReadUntil::kEagain : ReadUntil::kShortRead,
                 kReadsPerTurn);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  after_activity();
}

void SocketConnection::on_timer() {
  if (socket_closed()) return;
  try {
    transport_.on_timer();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  after_activity();
}

void SocketConnection::out_of_memory() {
  // An allocation for this connection failed: the connection ends, its loop's others go on.
  std::string().swap(in_);
  drop_pending();
  try {
    transport_.close();
  } catch (const std::bad_alloc&) {
  }
  close_socket();
}

void SocketConnection::on_deferred() {
  if (socket_closed()) return;
  try {
    deferred_io();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  after_activity();
}

void SocketConnection::deferred_io() { write_output(); }

void SocketConnection::on_busy() {
  if (socket_closed()) return;
  try {
    if (input_stalled_ && transport_.wants_input()) {
      input_stalled_ = false;
      if (!in_.empty()) {
        std::string held;
        held.swap(in_);
        feed({reinterpret_cast<const uint8_t*>(held.data()), held.size()});
      }
      if (!input_stalled_) read_input(ReadUntil::kEagain, 1);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  after_activity();
}

void SocketConnection::read_input(ReadUntil until, int reads) {
  // After the peer's FIN the transport is closed, which ends the loop below at once.
  uint8_t* buf = read_buffer();
  for (int round = 0; !input_stalled_ && !transport_.closed(); ++round) {
    if (round == reads) {
      // More may be waiting: the rest in the busy lane, taking turns with the loop's others.
      input_stalled_ = true;
      loop_.make_busy(this);
      return;
    }
    ssize_t n = ::read(fd_, buf, kReadBufferSize);
    if (n > 0) {
      // Edge-triggered: keep reading until the socket is drained. A read that did not fill the
      // buffer drained it, and any byte that comes later raises a new edge; one more read would
      // only hear EAGAIN (a third of the syscalls of a one-call-per-turn connection).
      feed({buf, static_cast<size_t>(n)});
      if (until == ReadUntil::kShortRead && static_cast<size_t>(n) < kReadBufferSize) return;
      continue;
    }
    if (n == 0) {
      transport_.on_read_eof(in_.size());
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    transport_.on_read_error("read tcp " + transport_.peer() + ": " + errno_text(errno));
    return;
  }
}

bool SocketConnection::feed(std::span<const uint8_t> data) {
  if (in_.empty()) {
    size_t taken = transport_.on_bytes(data);
    if (taken < data.size() && !transport_.closed()) in_.assign(reinterpret_cast<const char*>(data.data()) + taken, data.size() - taken);
  } else {
    in_.append(reinterpret_cast<const char*>(data.data()), data.size());
    size_t taken = transport_.on_bytes({reinterpret_cast<const uint8_t*>(in_.data()), in_.size()});
    in_.erase(0, taken);
    if (transport_.closed()) in_.clear();
  }
  if (in_.empty() && in_.capacity() > 0) std::string().swap(in_);
  if (!transport_.closed() && (!transport_.wants_input() || transport_.yielded())) {
    input_stalled_ = true;
    if (transport_.yielded()) loop_.make_busy(this);  // the rest of what was read, in the busy lane
  }
  return !input_stalled_;
}

bool SocketConnection::flush_pending() {
  while (!pending_.empty()) {
    ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      if (n > 0) sent_since_look_ = true;
      pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want_out_ = true;
      return false;
    }
    transport_.on_write_error("write tcp " + transport_.peer() + ": " + errno_text(errno));
    drop_pending();
    return false;
  }
  drop_pending();
  if (life_ == Life::kClosing) {
    transport_.close();
    return false;
  }
  return true;
}

void SocketConnection::keep_unsent(const std::string& out, size_t off) {
  pending_.assign(out, off, std::string::npos);
  // A backlog of a batch or so is the common case of a slow reader and costs no charge; a
  // larger one (a large header block, written whole) is charged until it is sent.
  if (pending_.size() > Writer::kWriteBufferSize) {
    pending_charge_ = pending_.size();
    transport_.charge_unsent(pending_charge_);
  }
}

void SocketConnection::drop_pending() {
  std::string().swap(pending_);
  if (pending_charge_ != 0) {
    transport_.uncharge_unsent(pending_charge_);
    pending_charge_ = 0;
  }
}

void SocketConnection::write_output() {
  if (socket_closed() || want_out_) return;
  if (!pending_.empty() && !flush_pending()) return;
  std::string& out = write_buffer();
  // The shared buffer holds a batch: a frame or so past kFlushThreshold. Should it have grown
  // past that (an allocation failing half way, say), the growth is not kept for the next one.
  struct Shrink {
    std::string& out;
    ~Shrink() {
      if (out.capacity() > Writer::kWriteBufferSize) std::string().swap(out);
    }
  } shrink{out};
  write_batches(out);
}

void SocketConnection::write_batches(std::string& out) {
  // Past the turn's bytes, what is left is written in a later round (after_activity defers it).
  for (size_t sent = 0; sent < kWriteBytesPerTurn; sent += out.size()) {
    if (!transport_.has_output()) return;
    out.clear();
    WriteStats& stats = write_stats();
    bool counting = stats.enabled.load(std::memory_order_relaxed);
    int64_t started = counting ? thread_cpu_ns() : 0;
    Writer::Outcome o = transport_.write(out);
    if (counting) {
      stats.writer_ns.fetch_add(static_cast<uint64_t>(thread_cpu_ns() - started), std::memory_order_relaxed);
      count_frames(out, stats);
    }
    if (o == Writer::Outcome::kGoaway) life_ = Life::kClosing;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        if (n > 0) sent_since_look_ = true;
        if (counting && n > 0) {
          stats.socket_writes.fetch_add(1, std::memory_order_relaxed);
          stats.bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        keep_unsent(out, off);
        want_out_ = true;
        return;
      }
      transport_.on_write_error("write tcp " + transport_.peer() + ": " + errno_text(errno));
      return;
    }
    if (life_ == Life::kClosing) {
      transport_.close();
      return;
    }
    if (o != Writer::Outcome::kBatchFull) return;
  }
}

void SocketConnection::after_activity() {
  if (setup_ticket_ != 0 && transport_.phase() != Transport::Phase::kPreface &&
      transport_.phase() != Transport::Phase::kFirstFrame) {
    leave_setup();
  }
  if (transport_.closed()) {
    // A client cut off for the work it caused (amplifying blocks, rapid reset) tends to come
    // back by the thousand: what its connections churned through goes back to the system.
    if (!socket_closed() && transport_.work_budget().exceeded() != WorkBudget::Exceeded::kNone) Loop::request_heap_trim();
    close_socket();
    if (transport_.teardown_pending() && life_ == Life::kSocketClosed) {
      life_ = Life::kInGraveyard;
      loop_.graveyard().add(this);
    }
    maybe_destroy();
    return;
  }
  if (transport_.has_output() && !want_out_) loop_.defer(this);
  if (input_stalled_ && transport_.wants_input()) loop_.make_busy(this);
}

void SocketConnection::close_socket() {
  if (socket_closed()) return;
  life_ = Life::kSocketClosed;
  loop_.remove_fd(fd_);
  ::close(fd_);
  loop_.cancel_timer(this);
  std::string().swap(in_);
  drop_pending();
}

void SocketConnection::reaped() {
  life_ = Life::kSocketClosed;
  maybe_destroy();
}

void SocketConnection::maybe_destroy() {
  if (life_ != Life::kSocketClosed || transport_.live_streams() != 0) return;
  life_ = Life::kRetired;
  loop_.retire(this);
}

void SocketConnection::on_last_stream_released() {
  if (socket_closed()) maybe_destroy();
}

void SocketConnection::wants_write() {
  if (!socket_closed() && !want_out_) loop_.defer(this);
}

void SocketConnection::deadline_changed() {
  if (socket_closed()) return;
  if (auto next = transport_.next_deadline()) {
    loop_.set_timer(this, *next);
  } else {
    loop_.cancel_timer(this);
  }
}

void SocketConnection::on_memory_pressure(Pressure pressure, size_t fair_share) {
  if (socket_closed()) return;
  try {
    const Transport::Reclaim r = Transport::reclaim_for(pressure, fair_share);
    transport_.reclaim(r);
    // A client that leaves its replies unread while the budget is over its limit, and holds
    // more than its part of it, gives it back with its connection.
    const TimePoint now = loop_.clock().now();
    const bool waiting = want_out_ && !sent_since_look_;
    sent_since_look_ = false;
    if (!waiting) {
      output_stalled_since_.reset();
    } else if (!output_stalled_since_) {
      output_stalled_since_ = now;
    } else if (now - *output_stalled_since_ >= r.stall && transport_.memory_held() > fair_share) {
      transport_.close_unread();
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  after_activity();
}

void SocketConnection::on_setup_failed(const std::string& error) {
  logging::runtime_line(logging::Severity::kWarning, "server: failed to create the connection transport: " + error);
}

}  // namespace rpc::io
