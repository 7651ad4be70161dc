#include "server/call/call.h"

#include <vector>

#include "lib/base/sanitizers.h"
#include "lib/log/log.h"
#include "lib/proto/message.h"
#include "lib/proto/wire.h"
#include "lib/text/quote.h"
#include "server/transport/payload_pool.h"
#include "server/transport/transport.h"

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

// Charges a message of `length` bytes before it is read; a large one gets a warm buffer from the
// pool when one fits, charged at its whole capacity. Returns the charge, 0 when it cannot be had.
size_t charge_payload(Transport& t, Stream& s, std::vector<uint8_t>& payload, uint32_t length) {
  if (length >= PayloadPool::kMinCapacity) {
    PayloadPool& pool = PayloadPool::process();
    if (std::vector<uint8_t> warm = pool.take(length); warm.capacity() != 0) {
      if (t.charge(s, warm.capacity())) {
        payload = std::move(warm);
        return payload.capacity();
      }
      pool.give(std::move(warm));  // its spare bytes do not fit now: a buffer that grows may
    }
  }
  return t.charge(s, length) ? length : 0;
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
  if (!router_.last_path.empty() && method.view() == router_.last_path) {
    service_ = router_.last_service;
    method_desc_ = router_.last_method;
  } else {
    route_by_registry();
    if (method_desc_ == nullptr) return;  // finished
  }

  // No decompressor exists: only the identity encoding is accepted.
  if (!encoding.empty() && encoding != "identity") {
    finish(Status(Code::Unimplemented, "grpc: Decompressor is not installed for grpc-encoding " + text::quote(encoding)), WriteFailure::kIgnore);
    return;
  }
  read_prefix();
}

void UnaryCall::route_by_registry() {
  // Routing: one leading "/" off, then the last "/" splits service from method.
  std::string_view path = method;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    finish(Status(Code::ResourceExhausted, "malformed method name: " + text::quote(method)), WriteFailure::kLog);
    return;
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
      finish(Status(Code::Unimplemented, "unknown method " + std::string(name) + " for service " + std::string(service)), WriteFailure::kLog);
    } else {
      finish(Status(Code::Unimplemented, "unknown service " + std::string(service)), WriteFailure::kLog);
    }
    return;
  }
  try {
    router_.last_path.assign(method.view());
    router_.last_service = service_;
    router_.last_method = method_desc_;
  } catch (const std::bad_alloc&) {
    router_.last_path.clear();  // not remembered; the call goes on
  }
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
  }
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
  // The whole message is charged now, since the read credits the client's window for all of
  // it; a buffer not taken from the pool grows only with the bytes that arrive.
  charged_ = charge_payload(*transport, *this, payload_, length);
  if (charged_ == 0) {
    finish(Status(Code::ResourceExhausted, std::string(kNoRequestMemory) + "cannot receive a message of " +
                                               std::to_string(length) + " bytes now"),
           WriteFailure::kLog);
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
  phase_ = Phase::kHandler;
  runner_.enqueue_task(this);
}

void UnaryCall::run() {
  try {
    handle();
  } catch (const std::bad_alloc&) {
    release_decode_charge();
    have_reply_ = false;
    std::string().swap(reply_);
    status_ = Status(Code::ResourceExhausted, kOutOfMemoryMessage);
  }
}

void UnaryCall::handle() {
  DecodeFunc decode = [this](proto::Message* m) -> Error {
    if (payload_size_ != 0) {
      if (Error e = charge_decode()) return e;
    }
    std::span<const uint8_t> payload(payload_.data(), payload_size_);
    if (proto::Error e = proto::Codec::Unmarshal(payload, m)) {
      return Error::from_status(Code::Internal, "grpc: error unmarshalling request: " + e.text());
    }
    return Error();
  };
  HandlerResult result = method_desc_->handler(service_->impl.get(), *ctx, decode, nullptr);
  release_decode_charge();
  if (result.error) {
    // A status travels unchanged; any other error becomes UNKNOWN with its text.
    status_ = result.error.has_status() ? result.error.status() : Status(Code::Unknown, result.error.text());
    return;
  }

  reply_.assign(kMessagePrefixSize, '\0');
  if (proto::Error e = proto::Codec::Marshal(result.reply.get(), reply_)) {
    status_ = Status(Code::Internal, "grpc: error while marshaling: " + e.text());
    logging::runtime_line(logging::Severity::kError,
                          "grpc: server failed to encode response:  " + Error::from_status(status_).text());
    return;
  }
  uint64_t length = reply_.size() - kMessagePrefixSize;
  if (length > 4294967295u) {
    status_ = Status(Code::ResourceExhausted, "grpc: message too large (" + std::to_string(length) + " bytes)");
    logging::runtime_line(logging::Severity::kError,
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

Error UnaryCall::charge_decode() {
  // What decoding may allocate is charged first, to the process budget: a loop decodes one
  // request at a time, and the charge goes as soon as the handler returns. Finishing a request
  // already received may use the budget's last eighth.
  const size_t bound = decoded_size_bound({payload_.data(), payload_size_});
  if (!transport->memory_budget().try_charge(bound, true)) {
    return Error::from_status(Code::ResourceExhausted, std::string(kNoRequestMemory) + "cannot decode a message of " +
                                                           std::to_string(payload_size_) + " bytes now");
  }
  decode_charge_ = bound;
  return Error();
}

void UnaryCall::release_decode_charge() {
  if (decode_charge_ == 0) return;
  transport->memory_budget().release(decode_charge_);
  decode_charge_ = 0;
}

void UnaryCall::drop_payload() {
  if (charged_ == 0) return;  // nothing was charged, so nothing was allocated
  if (payload_.capacity() >= PayloadPool::kMinCapacity) {
    PayloadPool::process().give(std::move(payload_));  // kept for a later large request, or freed
  } else {
    std::vector<uint8_t>().swap(payload_);
  }
  transport->uncharge(*this, charged_);
  charged_ = 0;
}

void UnaryCall::out_of_memory() {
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
  drop_payload();
  try {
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
        logging::runtime_line(logging::Severity::kWarning, "server: failed to write the call's status: " + se.text());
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
    logging::runtime_line(logging::Severity::kWarning, "server: failed to write the call's status: " + e.text());
  }
  end_call();
}

void UnaryCall::end_call() {
  drop_payload();
  phase_ = Phase::kDone;
  transport->release(this);  // may delete this
}

}  // namespace rpc
