#include "server/io/setup_registry.h"

#include "server/io/loop.h"
#include "server/io/socket_connection.h"

namespace rpc::io {

SetupRegistry& SetupRegistry::instance() {
  static SetupRegistry* r = new SetupRegistry();  // loops may use it during static destruction
  return *r;
}

SetupRegistry::Ticket SetupRegistry::add(Loop& loop, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  Ticket t = next_++;
  entries_.emplace_hint(entries_.end(), t, Entry{&loop, nullptr, now, false});
  return t;
}

void SetupRegistry::attach(Ticket t, SocketConnection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(t);
  if (it != entries_.end()) it->second.conn = c;
}

void SetupRegistry::remove(Ticket t) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(t);
}

size_t SetupRegistry::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool SetupRegistry::close_oldest(TimePoint now) {
  Loop* loop = nullptr;
  Ticket t = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [ticket, e] : entries_) {
      if (e.accepted > now - kMinAge) return false;  // this one and every later one are too young
      if (e.asked) continue;
      e.asked = true;
      ++asked_;
      loop = e.loop;
      t = ticket;
      break;
    }
  }
  if (loop == nullptr) return false;
  // Posted after the connection's start (the same inbox, in order), so it finds the connection.
  loop->post([this, t] { close_on_loop(t); });
  return true;
}

void SetupRegistry::close_on_loop(Ticket t) {
  SocketConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(t);
    // Connections are removed on this thread before they are deleted: if it is here, it lives.
    if (it != entries_.end()) c = it->second.conn;
  }
  if (c != nullptr) c->abandon_setup();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
  }
  closed_cv_.notify_all();
}

void SetupRegistry::wait_for_closes(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t want = asked_;
  closed_cv_.wait_for(lock, d, [&] { return done_ >= want; });
}

}  // namespace rpc::io
