#include "client/call/call.h"

#include <charconv>
#include <variant>

#include "client/call/options.h"
#include "lib/http2/frame.h"
#include "lib/text/quote.h"
#include "protos/inventory.pb.h"
#include "server/wire/grpc_fields.h"
#include "server/wire/message_prefix.h"
#include "server/wire/percent.h"
#include "server/wire/status.h"

namespace inventory_call {
namespace {

namespace pb = trelvik::quendaris::inventory::v1alpha1;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint32_t kStreamId = 1;
// The connection window every peer starts with (RFC 7540 §6.9.2); the first WINDOW_UPDATE
// brings it to kReceiveWindow.
constexpr uint32_t kInitialWindow = 65535;
// Input kept between feeds is moved down once this much of it has been used.
constexpr size_t kCompactAfter = 64 * 1024;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class FieldList final : public h2::FieldSink {
 public:
  explicit FieldList(std::vector<std::pair<std::string, std::string>>& fields) : fields_(fields) {}
  void on_field(std::string_view name, std::string_view value) override { fields_.emplace_back(name, value); }

 private:
  std::vector<std::pair<std::string, std::string>>& fields_;
};

// application/grpc, alone or with a "+subtype" or ";parameters".
bool is_grpc_content_type(std::string_view v) {
  if (!v.starts_with(rpc::kGrpcContentType)) return false;
  const std::string_view rest = v.substr(rpc::kGrpcContentType.size());
  return rest.empty() || rest.front() == '+' || rest.front() == ';';
}

std::string goaway_text(const h2::GoawayFrame& g) {
  std::string s = "GOAWAY " + std::string(h2::error_code_name(g.error_code));
  if (h2::error_code_name(g.error_code) == "UNKNOWN_ERROR_CODE") s += " " + std::to_string(g.error_code);
  s += " (last stream " + std::to_string(g.last_stream_id) + ")";
  if (!g.debug_data.empty()) {
    s += ": ";
    text::append_quoted(s, std::string_view(reinterpret_cast<const char*>(g.debug_data.data()), g.debug_data.size()));
  }
  return s;
}

}  // namespace

ClientCall::ClientCall(const CallRequest& request) : request_(request) {}

std::string ClientCall::start() {
  std::string out(kPreface);
  const h2::Setting settings[] = {
      {static_cast<uint16_t>(h2::SettingId::kEnablePush), 0},
      {static_cast<uint16_t>(h2::SettingId::kInitialWindowSize), kReceiveWindow},
  };
  h2::append_settings(out, settings);
  h2::append_window_update(out, 0, kReceiveWindow - kInitialWindow);

  const std::string timeout = request_.deadline.count() > 0 ? grpc_timeout_value(request_.deadline) : "";
  std::vector<h2::HeaderField> fields = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", request_.path},
      {":authority", request_.authority},
      {"content-type", rpc::kGrpcContentType},
      {"te", "trailers"},
      {"user-agent", "inventory-call"},
  };
  if (!timeout.empty()) fields.push_back({"grpc-timeout", timeout});
  h2::hpack::Encoder encoder;
  std::string block;
  encoder.encode_block(fields, block);
  h2::append_header_block(out, kStreamId, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, false);

  // One DATA frame with END_STREAM: the options keep the message within one frame.
  std::string message(rpc::kMessagePrefixSize, '\0');
  rpc::write_message_prefix({0, static_cast<uint32_t>(request_.message.size())},
                            std::span<char, rpc::kMessagePrefixSize>(message.data(), rpc::kMessagePrefixSize));
  message += request_.message;
  h2::append_frame_header(out, {static_cast<uint32_t>(message.size()), static_cast<uint8_t>(h2::FrameType::kData),
                                h2::flags::kEndStream, kStreamId});
  out += message;
  return out;
}

std::string ClientCall::on_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  if (done_) return out;
  input_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!done_ && input_.size() - input_used_ >= h2::kFrameHeaderSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(input_.data()) + input_used_;
    const h2::FrameHeader h = h2::decode_frame_header(p);
    if (const h2::FrameError e = h2::check_frame_header(h); e.fault != h2::FrameFault::kNone) {
      fail(Outcome::kProtocolError, "bad " + std::string(h2::frame_type_name(h.type)) + " frame: " + e.description);
      break;
    }
    if (input_.size() - input_used_ < h2::kFrameHeaderSize + h.length) break;
    handle_frame(p, {p + h2::kFrameHeaderSize, h.length}, out);
    input_used_ += h2::kFrameHeaderSize + h.length;
  }
  if (input_used_ >= kCompactAfter || input_used_ == input_.size()) {
    input_.erase(0, input_used_);
    input_used_ = 0;
  }
  return out;
}

std::string ClientCall::closing_bytes() const {
  std::string out;
  h2::append_goaway(out, 0, h2::ErrorCode::kNoError, "");
  return out;
}

void ClientCall::handle_frame(const uint8_t* header, std::span<const uint8_t> payload, std::string& out) {
  const h2::FrameHeader h = h2::decode_frame_header(header);
  const h2::ParseResult parsed = h2::parse_frame(h, payload);
  const std::string type(h2::frame_type_name(h.type));
  if (parsed.error.fault != h2::FrameFault::kNone) {
    fail(Outcome::kProtocolError, "bad " + type + " frame: " + parsed.error.description);
    return;
  }
  // RFC 7540 §3.5: the server's connection preface is a SETTINGS frame.
  if (phase_ == Phase::kAwaitingSettings &&
      (!std::holds_alternative<h2::SettingsFrame>(parsed.frame) || std::get<h2::SettingsFrame>(parsed.frame).ack)) {
    fail(Outcome::kProtocolError, "the server's first frame was " + type + ", not SETTINGS");
    return;
  }
  // RFC 7540 §6.10: nothing may come between a header block's frames.
  if (in_block_ && !std::holds_alternative<h2::ContinuationFrame>(parsed.frame)) {
    fail(Outcome::kProtocolError, type + " frame inside a header block, where CONTINUATION was due");
    return;
  }
  const bool ours = h.stream_id == kStreamId;
  auto not_ours = [&] {
    fail(Outcome::kProtocolError, type + " frame on stream " + std::to_string(h.stream_id) + ", which the client never opened");
  };
  auto add_fragment = [&](std::span<const uint8_t> fragment, bool end_headers) {
    if (block_.size() + fragment.size() > kMaxHeaderBlock) {
      fail(Outcome::kBadReply, "a header block of more than " + std::to_string(kMaxHeaderBlock) + " bytes");
      return;
    }
    block_.append(reinterpret_cast<const char*>(fragment.data()), fragment.size());
    in_block_ = !end_headers;
    if (end_headers) handle_header_block();
  };
  std::visit(Overloaded{
                 [&](const h2::SettingsFrame& f) {
                   if (f.ack) return;
                   h2::append_settings_ack(out);
                   if (phase_ == Phase::kAwaitingSettings) phase_ = Phase::kAwaitingHeaders;
                 },
                 [&](const h2::PingFrame& f) {
                   if (!f.ack) h2::append_ping(out, true, f.data);
                 },
                 [&](const h2::GoawayFrame& f) {
                   goaway_seen_ = true;
                   goaway_text_ = goaway_text(f);
                   // A GOAWAY without an error that covers the call lets it finish.
                   if (f.error_code != static_cast<uint32_t>(h2::ErrorCode::kNoError) || f.last_stream_id < kStreamId) {
                     fail(Outcome::kGoaway, goaway_text_ + ", " + waiting_for());
                   }
                 },
                 [&](const h2::RstStreamFrame& f) {
                   if (!ours) return not_ours();
                   std::string code(h2::error_code_name(f.error_code));
                   if (code == "UNKNOWN_ERROR_CODE") code += " " + std::to_string(f.error_code);
                   fail(Outcome::kRstStream, "stream reset by the server: RST_STREAM " + code + ", " + waiting_for());
                 },
                 [&](const h2::HeadersFrame& f) {
                   if (!ours) return not_ours();
                   block_.clear();
                   block_ends_stream_ = f.end_stream;
                   add_fragment(f.fragment, f.end_headers);
                 },
                 [&](const h2::ContinuationFrame& f) {
                   if (!in_block_) {
                     fail(Outcome::kProtocolError, "CONTINUATION frame with no header block open");
                     return;
                   }
                   if (!ours) return not_ours();
                   add_fragment(f.fragment, f.end_headers);
                 },
                 [&](const h2::DataFrame& f) {
                   if (!ours) return not_ours();
                   if (phase_ != Phase::kReadingReply) {
                     fail(Outcome::kProtocolError, "DATA frame before the response headers");
                     return;
                   }
                   body_.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
                   if (body_.size() >= rpc::kMessagePrefixSize) {
                     const rpc::MessagePrefix prefix = rpc::parse_message_prefix(
                         std::span<const uint8_t, rpc::kMessagePrefixSize>(reinterpret_cast<const uint8_t*>(body_.data()),
                                                                           rpc::kMessagePrefixSize));
                     if (prefix.flag == 1) {
                       return fail(Outcome::kBadReply, "bad body: a compressed reply (flag 1), which the client did not ask for");
                     }
                     if (prefix.flag > 1) {
                       return fail(Outcome::kBadReply, "bad body: message prefix with flag byte " + std::to_string(prefix.flag) +
                                                           " (0 or 1 expected)");
                     }
                     if (prefix.length > kMaxReplyMessage) {
                       return fail(Outcome::kBadReply, "bad body: the prefix announces " + std::to_string(prefix.length) +
                                                           " bytes, over the " + std::to_string(kMaxReplyMessage) + "-byte limit");
                     }
                     if (body_.size() > rpc::kMessagePrefixSize + prefix.length) {
                       return fail(Outcome::kBadReply, "bad body: " +
                                                           std::to_string(body_.size() - rpc::kMessagePrefixSize - prefix.length) +
                                                           " bytes after the " + std::to_string(prefix.length) +
                                                           "-byte reply message (a unary call has one)");
                     }
                   }
                   if (f.end_stream) fail(Outcome::kBadReply, "the stream ended without trailers (no grpc-status)");
                 },
                 [&](const h2::PushPromiseFrame&) {
                   fail(Outcome::kProtocolError, "PUSH_PROMISE frame, though the client disabled push");
                 },
                 [](const h2::WindowUpdateFrame&) {},  // the call's few bytes fit any window
                 [](const h2::PriorityFrame&) {},
                 [](const h2::UnknownFrame&) {},  // RFC 7540 §4.1: unknown types are ignored
             },
             parsed.frame);
}

void ClientCall::handle_header_block() {
  fields_.clear();
  FieldList sink(fields_);
  const auto error = decoder_.decode_block({reinterpret_cast<const uint8_t*>(block_.data()), block_.size()}, sink);
  block_.clear();
  if (error != h2::hpack::DecodeError::kNone) {
    fail(Outcome::kProtocolError, std::string("a header block that does not decode: ") + h2::hpack::describe(error));
    return;
  }
  if (phase_ == Phase::kAwaitingHeaders) {
    handle_response_headers(block_ends_stream_);
  } else if (!block_ends_stream_) {
    fail(Outcome::kBadReply, "a second header block without END_STREAM (trailers end the stream)");
  } else {
    handle_trailers();
  }
}

const std::string* ClientCall::field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool ClientCall::read_status(std::string_view where) {
  const std::string* status = field("grpc-status");
  if (status == nullptr) return false;
  uint32_t code = 0;
  const auto [end, ec] = std::from_chars(status->data(), status->data() + status->size(), code);
  if (status->empty() || ec != std::errc() || end != status->data() + status->size()) {
    fail(Outcome::kBadReply, "grpc-status " + text::quote(*status) + " in the " + std::string(where) + " is not a number");
    return true;
  }
  const std::string* message = field("grpc-message");
  const std::string decoded = message ? rpc::decode_status_message(*message) : "";
  if (code != 0) {
    fail(Outcome::kGrpcStatus, "grpc-status " + std::to_string(code) + " (" + rpc::code_name(code) + "): " + text::quote(decoded));
  }
  result_.has_status = true;
  result_.grpc_status = code;
  result_.grpc_message = decoded;
  return true;
}

void ClientCall::handle_response_headers(bool end_stream) {
  const std::string* status = field(":status");
  if (status == nullptr) {
    fail(Outcome::kBadReply, "response headers without :status");
    return;
  }
  if (*status != "200") {
    std::string what = "HTTP status " + *status;
    if (const std::string* ct = field("content-type")) what += ", content-type " + text::quote(*ct);
    if (const std::string* gs = field("grpc-status")) what += ", grpc-status " + text::quote(*gs);
    fail(Outcome::kHttpStatus, what);
    return;
  }
  if (end_stream) {
    // Trailers-only: the status comes in the only block.
    if (!read_status("trailers-only response")) {
      fail(Outcome::kBadReply, "the response ended in its header block, without grpc-status");
    } else if (!done_) {
      fail(Outcome::kBadReply, "bad body: grpc-status 0 with no reply message");
    }
    return;
  }
  const std::string* content_type = field("content-type");
  if (content_type == nullptr || !is_grpc_content_type(*content_type)) {
    fail(Outcome::kBadReply, content_type ? "content-type " + text::quote(*content_type) + ", not application/grpc"
                                          : std::string("response headers without content-type"));
    return;
  }
  phase_ = Phase::kReadingReply;
}

void ClientCall::handle_trailers() {
  if (!read_status("trailers")) {
    fail(Outcome::kBadReply, "trailers without grpc-status");
    return;
  }
  if (!done_) finish_reply();
}

void ClientCall::finish_reply() {
  if (body_.empty()) return fail(Outcome::kBadReply, "bad body: grpc-status 0 with no reply message");
  if (body_.size() < rpc::kMessagePrefixSize) {
    return fail(Outcome::kBadReply,
                "bad body: the stream ended inside the 5-byte message prefix (" + std::to_string(body_.size()) + " bytes)");
  }
  const auto* data = reinterpret_cast<const uint8_t*>(body_.data());
  const rpc::MessagePrefix prefix =
      rpc::parse_message_prefix(std::span<const uint8_t, rpc::kMessagePrefixSize>(data, rpc::kMessagePrefixSize));
  const size_t got = body_.size() - rpc::kMessagePrefixSize;
  if (got < prefix.length) {
    return fail(Outcome::kBadReply, "bad body: truncated reply, the prefix announces " + std::to_string(prefix.length) +
                                        " bytes and " + std::to_string(got) + " came");
  }
  pb::GetEntityReply reply;
  if (const proto::Error e = proto::Codec::Unmarshal({data + rpc::kMessagePrefixSize, got}, &reply)) {
    return fail(Outcome::kBadReply, "bad body: the reply does not decode as GetEntityReply: " + e.text());
  }
  result_.outcome = Outcome::kOk;
  result_.reply_bytes = got;
  result_.reply_text = reply.String();
  while (result_.reply_text.ends_with(' ')) result_.reply_text.pop_back();
  phase_ = Phase::kEnded;
  done_ = true;
}

void ClientCall::fail(Outcome outcome, std::string what) {
  if (done_) return;
  result_.outcome = outcome;
  result_.what = std::move(what);
  phase_ = Phase::kEnded;
  done_ = true;
}

std::string ClientCall::waiting_for() const {
  switch (phase_) {
    case Phase::kAwaitingSettings:
      return "before the server's SETTINGS";
    case Phase::kAwaitingHeaders:
      return "waiting for the response headers";
    case Phase::kReadingReply:
      return "waiting for the trailers (" + std::to_string(body_.size()) + " body bytes in)";
    case Phase::kEnded:
      break;
  }
  return "after the call ended";
}

void ClientCall::on_closed(bool reset, std::string_view detail) {
  if (done_) return;
  if (goaway_seen_) {
    fail(Outcome::kGoaway, "connection closed after " + goaway_text_ + ", " + waiting_for());
    return;
  }
  std::string what = reset ? "connection reset" : "connection closed by the server";
  if (!detail.empty()) what += " (" + std::string(detail) + ")";
  fail(Outcome::kClosed, what + ", " + waiting_for());
}

void ClientCall::on_deadline(bool connecting) {
  if (done_) return;
  fail(Outcome::kTimedOut, "timed out: the " + format_deadline(request_.deadline) + " deadline passed " +
                               (connecting ? std::string("while connecting") : waiting_for()));
}

}  // namespace inventory_call
