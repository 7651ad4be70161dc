#include "server/call/call.h"

#include <chrono>
#include <optional>
#include <vector>

#include "lib/base/sanitizers.h"
#include "lib/proto/message.h"
#include "lib/proto/wire.h"
#include "lib/text/quote.h"
#include "server/memory/payload_pool.h"
#include "server/transport/transport.h"
#include "server/wire/response_headers.h"

namespace rpc {
namespace {

// Memory of freed calls, per thread. Bounded, so a burst of calls does not pin its peak.
// Off under AddressSanitizer, so that it sees every use of a freed call.
constexpr size_t kMaxFreeCalls = base::kAddressSanitizer ? 0 : 1024;

struct FreeCalls {
  std::vector<void*> blocks;
  ~FreeCalls() {
    for (void* p : blocks) ::operator delete(p);
  }
};

FreeCalls& free_calls() {
  thread_local FreeCalls f;
  return f;
}

// How long a large decode waits for the others' decoding charges to come back before it is
// refused for memory.
constexpr std::chrono::seconds kDecodePatience{1};

constexpr const char* kOutOfMemoryMessage = "grpc: server out of memory while handling the call";
// What a call the request budget cannot take now is told, before what it could not do.
constexpr const char* kNoRequestMemory = "grpc: server out of memory for requests: ";

// What decoding a request may allocate, at most, counted before it runs. Strings and unknown
// fields take at most their wire bytes (twice, for a growing buffer); each field at the top
// level may also add one element to a repeated field, whose vector holds at most three slots
// per element while it grows (its old and new storage), a slot at most a std::string. The
// request types repeat only at the top level, so nested fields add no elements.
constexpr size_t kDecodedBytesPerField = 3 * sizeof(std::string);

size_t decoded_size_bound(std::span<const uint8_t> in) {
  size_t fields = 0;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = 0;
    size_t n = proto::wire::decode_varint(in.subspan(pos), key);
    if (n == 0) break;  // malformed: decoding stops here too
    pos += n;
    proto::wire::Skipped v = proto::wire::skip_value(in.subspan(pos), static_cast<uint32_t>(key & 7));
    if (v.status != proto::wire::SkipStatus::kOk) break;
    pos += v.size;
    ++fields;
  }
  return 2 * in.size() + fields * kDecodedBytesPerField;
}

}  // namespace

// The pool keeps what the largest request may take from it (message buffer or decoded string).
static_assert(kMaxReceiveMessageSize + kMaxReceiveMessageSize / 8 <= PayloadPool::kMaxCapacity);

// A stream record, as admission charges it, covers the call and what it allocates for itself.
static_assert(sizeof(UnaryCall) + 256 <= Transport::kStreamRecordCost);

void* UnaryCall::operator new(size_t size) {
  auto& f = free_calls().blocks;
  if (size == sizeof(UnaryCall) && !f.empty()) {
    void* p = f.back();
    f.pop_back();
    return p;
  }
  return ::operator new(size);
}

void UnaryCall::operator delete(void* p, size_t size) {
  auto& f = free_calls().blocks;
  if (size == sizeof(UnaryCall) && f.size() < kMaxFreeCalls) {
    f.push_back(p);
    return;
  }
  ::operator delete(p);
}

void UnaryCall::release_thread_cache() {
  auto& f = free_calls().blocks;
  for (void* p : f) ::operator delete(p);
  std::vector<void*>().swap(f);
}

void UnaryCall::start() {
  transport->retain(this);  // the call's own reference, dropped in end_call()
  try {
    route();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void UnaryCall::route() {
  if (router_.routed_last(method)) {
    service_ = router_.last_service;
    method_desc_ = router_.last_method;
  } else if (method.size() + encoding.size() > Transport::kLongRequestText) {
    route_later();
    return;
  } else {
    Status refusal;
    WriteFailure on_failure;
    if (!find_route(refusal, on_failure, Remember::kYes)) {
      finish(refusal, on_failure);
      return;
    }
  }
  Status refusal;
  if (!encoding_accepted(refusal)) {
    finish(refusal, WriteFailure::kIgnore);
    return;
  }
  read_prefix();
}

bool UnaryCall::encoding_accepted(Status& refusal) const {
  // No decompressor exists: only the identity encoding is accepted.
  if (encoding.empty() || encoding == "identity") return true;
  refusal = Status(Code::Unimplemented, "grpc: Decompressor is not installed for grpc-encoding " + text::quote(encoding));
  return false;
}

bool UnaryCall::find_route(Status& refusal, WriteFailure& on_failure, Remember remember) {
  // Routing: one leading "/" off, then the last "/" splits service from method.
  on_failure = WriteFailure::kLog;
  std::string_view path = method;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    refusal = Status(Code::ResourceExhausted, "malformed method name: " + text::quote(method));
    return false;
  }
  std::string_view service = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  service_ = router_.registry.find(service);
  if (service_ != nullptr) {
    auto it = service_->methods.find(name);
    if (it != service_->methods.end()) method_desc_ = &it->second;
  }
  if (method_desc_ == nullptr) {
    if (service_ != nullptr) {
      refusal = Status(Code::Unimplemented, "unknown method " + std::string(name) + " for service " + std::string(service));
    } else {
      refusal = Status(Code::Unimplemented, "unknown service " + std::string(service));
    }
    return false;
  }
  if (remember == Remember::kNo) return true;
  // A share of the request's text, not a copy: nothing to allocate.
  router_.last_path = method;
  router_.last_service = service_;
  router_.last_method = method_desc_;
  return true;
}

void UnaryCall::route_later() {
  // What the task may hold at once: the status message (up to four bytes for each byte of the
  // texts, quoted) and its trailer block (up to nine, percent-encoded), charged before it runs.
  const size_t texts = method.size() + encoding.size();
  const size_t bound = 10 * texts + 4096;
  if (!transport->charge(*this, bound, ChargeKind::kFinishing)) {
    transport->refuse_trailers(*this, bound);
    end_call();
    return;
  }
  long_route_charge_ = bound;
  phase_ = Phase::kLongRoute;
  runner_.enqueue_heavy_task(this);
}

void UnaryCall::route_long() {
  Status refusal;
  WriteFailure on_failure;
  // Not remembered: the router is the loop's, and a long path is not worth keeping.
  if (find_route(refusal, on_failure, Remember::kNo)) {
    if (encoding_accepted(refusal)) {
      long_route_ = LongRoute::kRouted;  // complete() goes on to read the request
      return;
    }
    on_failure = WriteFailure::kIgnore;
  }
  long_route_ = on_failure == WriteFailure::kLog ? LongRoute::kRefusedLogged : LongRoute::kRefused;
  reply_.clear();
  long_route_list_size_ = encode_unindexed_trailers(refusal, content_subtype, false, reply_);
}

void UnaryCall::complete_long_route() {
  const size_t charged = long_route_charge_;
  long_route_charge_ = 0;
  const LongRoute outcome = long_route_;
  if (outcome == LongRoute::kRouted || outcome == LongRoute::kOutOfMemory) {
    transport->uncharge(*this, charged);
    std::string().swap(reply_);
    if (outcome == LongRoute::kOutOfMemory) {
      out_of_memory();
    } else {
      read_prefix();
    }
    return;
  }
  // The block stays charged with the stream until it is written.
  if (reply_.capacity() < charged) transport->uncharge(*this, charged - reply_.capacity());
  if (Error e = transport->send_encoded_trailers(*this, std::move(reply_), long_route_list_size_);
      e && outcome == LongRoute::kRefusedLogged) {
    router_.diagnostics.severity_line(Severity::kWarning, "server: failed to write the call's status: " + e.text());
  }
  std::string().swap(reply_);
  end_call();
}

void UnaryCall::read_prefix() {
  phase_ = Phase::kPrefix;
  if (auto r = transport->read(*this, prefix_, kMessagePrefixSize)) handle_read_result(*r);
}

void UnaryCall::on_read_done(ReadResult result) {
  try {
    handle_read_result(result);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void UnaryCall::handle_read_result(ReadResult r) {
  switch (r) {
    case ReadResult::kOk:
      if (phase_ == Phase::kPrefix) {
        prefix_done();
      } else if (phase_ == Phase::kPayload) {
        payload_done();
      }
      return;
    case ReadResult::kEndOfStream:
      finish(Status(Code::Internal, "grpc: the request ended before its message"), WriteFailure::kLog);
      return;
    case ReadResult::kUnexpectedEndOfStream:
      finish(Status(Code::Internal, "grpc: the request ended inside its message"), WriteFailure::kLog);
      return;
    case ReadResult::kContextDone:
      finish(ctx->done_status(), WriteFailure::kLog);
      return;
    case ReadResult::kOutOfMemory:
      out_of_memory();
      return;
    case ReadResult::kMemoryRefused:
      finish(Status(Code::ResourceExhausted, std::string(kNoRequestMemory) + refusal_text()), WriteFailure::kLog);
      return;
  }
}

std::string UnaryCall::refusal_text() const {
  switch (refusal) {
    case MemoryRefusal::kNone:
    case MemoryRefusal::kReceive:
      break;
    case MemoryRefusal::kStalled:
      return "the request made no progress while memory was short";
    case MemoryRefusal::kOverShare:
      return "the connection held more than its part of it";
  }
  return "cannot receive a message of " + std::to_string(payload_size_) + " bytes now";
}

void UnaryCall::prefix_done() {
  const uint32_t length = parse_message_prefix(prefix_).length;
  // The limit is checked on the announced length, before any buffer is reserved.
  if (length > kMaxReceiveMessageSize) {
    finish(Status(Code::ResourceExhausted, "grpc: received message larger than max (" + std::to_string(length) + " vs. " +
                                               std::to_string(kMaxReceiveMessageSize) + ")"),
           WriteFailure::kLog);
    return;
  }
  payload_size_ = length;
  phase_ = Phase::kPayload;
  if (length == 0) {
    payload_done();
    return;
  }
  // A small message is read into the call itself (its stream record's charge covers it); a
  // larger one into a buffer that grows, and is charged, with the bytes that arrive: an
  // announced length costs nothing until the client sends it.
  if (length <= kInlinePayload) {
    if (auto r = transport->read(*this, inline_payload_, length)) handle_read_result(*r);
    return;
  }
  if (auto r = transport->read(*this, payload_, length)) handle_read_result(*r);
}

void UnaryCall::payload_done() {
  // The flag is looked at only once the whole message is in.
  const uint8_t flag = parse_message_prefix(prefix_).flag;
  if (flag == 1) {
    finish(Status(Code::Internal, "grpc: compressed flag set with identity or empty encoding"), WriteFailure::kLog);
    return;
  }
  if (flag != 0) {
    finish(Status(Code::Internal, "grpc: received unexpected payload format " + std::to_string(flag)), WriteFailure::kLog);
    return;
  }
  // A large request's decoding may take long: it runs as a heavy task, which its loop hands off
  // when it runs long or would wait, and so does the walk over the message that bounds what
  // decoding allocates (milliseconds for a few MiB of short fields).
  if (payload_size_ >= kHeavyRequest) {
    phase_ = Phase::kHandler;
    runner_.enqueue_heavy_task(this);
    return;
  }
  // What decoding may allocate is charged before it runs: a small bound here, on the
  // connection's loop (the charge goes when the call completes); a large one by the handler's
  // task, just before it decodes, to the process's budget (the charge goes as the handler
  // returns), so that many large requests that finish together do not all hold their decoding's
  // charge while they wait for their turn.
  if (payload_size_ != 0 && !charge_decode()) return;
  phase_ = Phase::kHandler;
  runner_.enqueue_task(this);
}

void UnaryCall::run() {
  try {
    if (phase_ == Phase::kLongRoute) {
      try {
        TaskRunner::HeavyWork heavy(runner_);
        route_long();
      } catch (const std::bad_alloc&) {
        std::string().swap(reply_);
        long_route_ = LongRoute::kOutOfMemory;
      }
      return;
    }
    handle();
  } catch (const std::bad_alloc&) {
    release_large_decode();
    have_reply_ = false;
    std::string().swap(reply_);
    status_ = Status(Code::ResourceExhausted, kOutOfMemoryMessage);
  }
}

void UnaryCall::handle() {
  DecodeFunc decode = [this](proto::Message* m) -> Error {
    std::optional<TaskRunner::HeavyWork> heavy;
    if (payload_size_ >= kHeavyRequest) {
      heavy.emplace(runner_);
      large_decode_ = decoded_size_bound(request_bytes());
    }
    MemoryBudget& budget = transport->memory_budget();
    if (large_decode_ != 0 && !budget.reserve_decode(large_decode_, budget.hard_limit(), kDecodePatience)) {
      large_decode_ = 0;
      return Error::from_status(Code::ResourceExhausted, decode_refused());
    }
    const std::span<const uint8_t> payload = request_bytes();
    if (proto::Error e = proto::Codec::Unmarshal(payload, m)) {
      return Error::from_status(Code::Internal, "grpc: error unmarshalling request: " + e.text());
    }
    return Error();
  };
  HandlerResult result = method_desc_->handler(service_->impl.get(), *ctx, decode, nullptr);
  release_large_decode();
  if (result.error) {
    // A status travels unchanged; any other error becomes UNKNOWN with its text.
    status_ = result.error.has_status() ? result.error.status() : Status(Code::Unknown, result.error.text());
    return;
  }

  reply_.assign(kMessagePrefixSize, '\0');
  if (proto::Error e = proto::Codec::Marshal(result.reply.get(), reply_)) {
    status_ = Status(Code::Internal, "grpc: error while marshaling: " + e.text());
    router_.diagnostics.severity_line(Severity::kError,
                                      "grpc: server failed to encode response:  " + Error::from_status(status_).text());
    return;
  }
  uint64_t length = reply_.size() - kMessagePrefixSize;
  if (length > 4294967295u) {
    status_ = Status(Code::ResourceExhausted, "grpc: message too large (" + std::to_string(length) + " bytes)");
    router_.diagnostics.severity_line(Severity::kError,
                                      "grpc: server failed to encode response:  " + Error::from_status(status_).text());
    return;
  }
  if (length > kMaxSendMessageSize) {
    status_ = Status(Code::ResourceExhausted, "grpc: trying to send message larger than max (" + std::to_string(length) +
                                                  " vs. " + std::to_string(kMaxSendMessageSize) + ")");
    return;
  }
  write_message_prefix({0, static_cast<uint32_t>(length)}, std::span<char, kMessagePrefixSize>(reply_.data(), kMessagePrefixSize));
  have_reply_ = true;
}

std::string UnaryCall::decode_refused() const {
  return std::string(kNoRequestMemory) + "cannot decode a message of " + std::to_string(payload_size_) + " bytes now";
}

bool UnaryCall::charge_decode() {
  // Finishing a request already received is not held to the connection's share and may use the
  // budget's reserve.
  const size_t bound = decoded_size_bound(request_bytes());
  if (bound > MemoryBudget::kLargeCharge) {
    large_decode_ = bound;
    return true;
  }
  if (!transport->charge(*this, bound, ChargeKind::kFinishing)) {
    finish(Status(Code::ResourceExhausted, decode_refused()), WriteFailure::kLog);
    return false;
  }
  decode_charge_ = bound;
  return true;
}

void UnaryCall::release_large_decode() {
  if (large_decode_ == 0) return;
  transport->memory_budget().give_back_decode(large_decode_);
  large_decode_ = 0;
  MemoryBudget::hint_trim();
}

void UnaryCall::release_decode_charge() {
  if (decode_charge_ == 0) return;
  transport->uncharge(*this, decode_charge_);
  decode_charge_ = 0;
}

void UnaryCall::drop_payload() {
  const size_t capacity = payload_.capacity();
  if (capacity == 0) return;  // the transport charges the buffer as it grows: nothing held
  if (capacity >= PayloadPool::kMinCapacity) {
    PayloadPool::process().give(std::move(payload_));  // kept for a later large request, or freed
  } else {
    std::vector<uint8_t>().swap(payload_);
  }
  transport->uncharge_read_buffer(*this, capacity);
}

void UnaryCall::out_of_memory() {
  release_decode_charge();
  drop_payload();
  if (phase_ == Phase::kDone) return;
  try {
    finish(Status(Code::ResourceExhausted, kOutOfMemoryMessage), WriteFailure::kIgnore);
  } catch (const std::bad_alloc&) {
    // Not even the status fits: the stream is reset instead, once the connection can.
    if (phase_ != Phase::kDone) end_call();
  }
}

void UnaryCall::complete() {
  release_decode_charge();
  drop_payload();
  try {
    if (phase_ == Phase::kLongRoute) {
      complete_long_route();
      return;
    }
    send_reply();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void UnaryCall::send_reply() {
  if (!have_reply_) {
    finish(status_, WriteFailure::kLog);
    return;
  }
  if (Error e = transport->send_message(*this, std::move(reply_))) {
    // The stream or the connection is gone; a status error is still worth trying to deliver.
    if (e.has_status()) {
      if (Error se = transport->send_status(*this, e.status())) {
        router_.diagnostics.severity_line(Severity::kWarning, "server: failed to write the call's status: " + se.text());
      }
    }
    end_call();
    return;
  }
  // A failure here is not logged: the connection is already gone.
  transport->send_status(*this, Status());
  end_call();
}

void UnaryCall::finish(const Status& status, WriteFailure on_failure) {
  if (Error e = transport->send_status(*this, status); e && on_failure == WriteFailure::kLog) {
    router_.diagnostics.severity_line(Severity::kWarning, "server: failed to write the call's status: " + e.text());
  }
  end_call();
}

void UnaryCall::end_call() {
  release_decode_charge();
  drop_payload();
  phase_ = Phase::kDone;
  transport->release(this);  // may delete this
}

}  // namespace rpc
