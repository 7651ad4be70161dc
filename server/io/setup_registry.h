#pragma once
// The connections of the process that have not finished their HTTP/2 set-up, oldest first.
//
// A client that connects and says nothing holds a descriptor until its 120 s set-up deadline.
// When accept fails for lack of descriptors, the accept thread asks the loop that owns the oldest
// such connection to close it, so that a client that completes its set-up is served while the
// silent ones wait. A connection that finished its set-up is never in here, so it is never the one
// closed. The accept thread never touches a connection: it posts the request to its loop, and the
// loop looks the connection up again (it may have finished set-up, or gone, in the meantime).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "lib/base/clock.h"

namespace rpc::io {

class Loop;
class SocketConnection;

class SetupRegistry {
 public:
  // 0 means "not registered".
  using Ticket = uint64_t;

  // A connection accepted less than this long ago is not closed: its client is most likely still
  // within its first round trip, about to finish set-up.
  static constexpr Duration kMinAge = std::chrono::milliseconds(100);

  // The one registry of the process (descriptors are a process-wide resource). Never destroyed.
  static SetupRegistry& instance();

  // Accept thread: a connection was accepted at `now` and will start on `loop`.
  Ticket add(Loop& loop, TimePoint now);
  // Loop thread, when the connection object exists (before anything else is posted for it).
  void attach(Ticket t, SocketConnection* c);
  // Loop thread: the connection finished set-up, failed it, or is going away.
  void remove(Ticket t);

  // Accept thread: asks the loop of the oldest connection accepted at or before now - kMinAge,
  // that is still in set-up and not already asked, to close it. Returns false when there is none.
  bool close_oldest(TimePoint now);
  // Accept thread: waits at most `d`, less once every close asked for so far has been carried out
  // (and the descriptors it freed may be taken).
  void wait_for_closes(Duration d);

  size_t size();

 private:
  struct Entry {
    Loop* loop;
    SocketConnection* conn = nullptr;
    TimePoint accepted;
    bool asked = false;
  };
  void close_on_loop(Ticket t);

  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::map<Ticket, Entry> entries_;  // tickets grow with accept time
  Ticket next_ = 1;
  uint64_t asked_ = 0;  // close requests posted
  uint64_t done_ = 0;   // close requests carried out (or found moot)
};

}  // namespace rpc::io
