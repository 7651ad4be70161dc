#pragma once
// Unary call handling: routes a new stream to its method, receives the one request message,
// runs the method handler as a loop task, and ends the call with one status.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/call/registry.h"
#include "server/call/task.h"
#include "server/transport/stream.h"
#include "server/transport/stream_factory.h"
#include "server/wire/diagnostics.h"
#include "server/wire/shared_text.h"
#include "server/wire/message_prefix.h"
#include "server/wire/status.h"

namespace rpc {

// Fixed settings of the call layer.
inline constexpr uint32_t kMaxReceiveMessageSize = 4194304;
inline constexpr uint64_t kMaxSendMessageSize = 2147483647;
// Requests from this size on are handled as heavy tasks (TaskRunner::enqueue_heavy_task): their
// decoding takes a quarter of a millisecond or more.
inline constexpr uint32_t kHeavyRequest = 256u << 10;

// The registry as one factory's calls see it, with the method it last routed to: consecutive
// calls usually name the same one. Their ":path" is then mostly the very text the last call
// had (a connection shares an equal path with the request before: LastRequest), known at one
// comparison of addresses; an equal path of another connection costs one comparison of bytes.
// Used by the factory's thread only, which is the thread of the connections whose texts it
// shares.
struct Router {
  Router(const ServiceRegistry& r, Diagnostics& d) : registry(r), diagnostics(d) {}
  // Whether `path` is the one last routed.
  bool routed_last(const SharedText& path) const {
    return !last_path.empty() && (path.view().data() == last_path.view().data() || path == last_path);
  }
  const ServiceRegistry& registry;
  Diagnostics& diagnostics;  // the calls' log lines
  SharedText last_path;      // shared with the request that named it; empty: nothing routed yet
  const ServiceEntry* last_service = nullptr;
  const MethodDesc* last_method = nullptr;
};

class UnaryCall final : public Stream, public Task {
 public:
  UnaryCall(Router& router, TaskRunner& runner) : router_(router), runner_(runner) {}

  // Calls come and go at the request rate and are too large for the allocator's fast path:
  // each thread keeps the memory of the calls it freed for the next ones.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  // Gives back the calling thread's freed calls (a thread that parks would pin them in its
  // allocator arena).
  static void release_thread_cache();

  // The stream was admitted: route it and start receiving (loop thread).
  void start();

  // Stream.
  void on_read_done(ReadResult result) override;
  // Task: the handler and the reply's encoding (any thread), then the sends (loop thread).
  void run() override;
  void complete() override;

 private:
  // kLongRoute: the request's texts are long, so routing (and the status that refuses it)
  // runs as a task, off the connection's I/O.
  enum class Phase : uint8_t { kRouting, kLongRoute, kPrefix, kPayload, kHandler, kDone };
  // The bodies of start(), run() and complete(), which catch what they throw; kept inline, so
  // the catching costs the call nothing.
  [[gnu::always_inline]] inline void route();
  enum class Remember : uint8_t { kYes, kNo };
  // Finds the method in the registry, or the status that refuses the call (and whether a failure
  // to write it is worth a line); remembers the route when asked to (loop thread only).
  enum class WriteFailure : uint8_t;
  bool find_route(Status& refusal, WriteFailure& on_failure, Remember remember);
  // Whether the request's encoding is one the server reads; else the status that refuses it.
  bool encoding_accepted(Status& refusal) const;
  // Routing of a call with long texts: charged and queued as a task (route_later), run there
  // (route_long: the refusal's trailers are encoded in the task), then completed on the loop.
  void route_later();
  void route_long();
  void complete_long_route();
  [[gnu::always_inline]] inline void handle();
  [[gnu::always_inline]] inline void send_reply();
  void read_prefix();
  void prefix_done();
  void payload_done();
  void handle_read_result(ReadResult r);
  // Whether a status that cannot be written is worth a log line.
  enum class WriteFailure : uint8_t { kLog, kIgnore };
  // How the long routing in the task ended.
  enum class LongRoute : uint8_t { kRouted, kRefused, kRefusedLogged, kOutOfMemory };
  // Ends the call with `status` (no reply).
  void finish(const Status& status, WriteFailure on_failure);
  void end_call();

  Router& router_;
  TaskRunner& runner_;
  Phase phase_ = Phase::kRouting;
  const ServiceEntry* service_ = nullptr;
  const MethodDesc* method_desc_ = nullptr;

  // Ends the call with RESOURCE_EXHAUSTED after an allocation failed on its behalf.
  void out_of_memory();
  // Gives back the payload's memory and its budget charges.
  void drop_payload();
  // Charges what decoding may allocate; false (the call finished) when refused.
  [[gnu::noinline]] bool charge_decode();
  void release_decode_charge();
  // Why the budget refused the request's bytes, for its status message.
  std::string refusal_text() const;
  std::string decode_refused() const;
  // Gives back what the handler's task charged for a large decoding (any thread).
  void release_large_decode();

  uint8_t prefix_[kMessagePrefixSize] = {};
  // The request message's bytes: in the call for a small one, else in a buffer that grows as
  // they arrive (charged by the transport at its capacity).
  static constexpr uint32_t kInlinePayload = 256;
  std::span<const uint8_t> request_bytes() const {
    return {payload_size_ <= kInlinePayload ? inline_payload_ : payload_.data(), payload_size_};
  }
  uint8_t inline_payload_[kInlinePayload];
  std::vector<uint8_t> payload_;
  uint32_t payload_size_ = 0;
  size_t decode_charge_ = 0;  // what its decoding may take, charged until the call completes
  size_t large_decode_ = 0;   // ... when that is large: charged by the task to the process budget
  size_t long_route_charge_ = 0;      // what long routing may hold, charged until it completes
  uint64_t long_route_list_size_ = 0;  // its refusal's trailers, encoded in reply_
  LongRoute long_route_ = LongRoute::kRouted;

  // Outcome of run(), handed to complete().
  bool have_reply_ = false;
  std::string reply_;  // prefix + encoded reply
  Status status_;
};

// The streams of the server's connections: unary calls, served from `registry` with their
// handlers queued on `runner`. One per runner; it must outlive every connection that uses it.
class UnaryCallFactory final : public StreamFactory {
 public:
  // The calls' lines (a reply that cannot be encoded, a status that cannot be written) go to
  // `diagnostics`, which outlives the factory.
  UnaryCallFactory(const ServiceRegistry& registry, TaskRunner& runner, Diagnostics& diagnostics)
      : router_(registry, diagnostics), runner_(runner) {}
  UnaryCallFactory(const UnaryCallFactory&) = delete;  // its calls keep a reference to router_
  UnaryCallFactory& operator=(const UnaryCallFactory&) = delete;

  Stream* create() override { return new UnaryCall(router_, runner_); }
  void start(Stream* s) override { static_cast<UnaryCall*>(s)->start(); }
  void destroy(Stream* s) override { delete static_cast<UnaryCall*>(s); }

 private:
  Router router_;
  TaskRunner& runner_;
};

}  // namespace rpc
