// Request header blocks from arbitrary bytes, fed field by field to RequestBlockDecoder.
//
// Input: a sequence of fields, each a name then a value. A name starts with a byte n: n < 0x80
// takes the next n bytes as the name; n >= 0x80 picks a name from kNames (so the interesting
// rows of the request table are a byte away). A value starts with a byte m: m < 0xFF takes
// the next m bytes; 0xFF takes a 2-byte big-endian length first.
//
// Invariants (abort() on violation): a field-rule violation always gives PROTOCOL_ERROR and
// every other rejection the code of the RST table; an accepted record has a valid gRPC
// content-type, the last :path, grpc-encoding and grpc-timeout values, every plain metadata
// field in order, and no reserved name but :authority, user-agent and content-type; a reused
// decoder decides exactly as a fresh one. The same bytes are also decoded as a google.rpc.Status,
// which must survive an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/io/log_diagnostics.h"
#include "server/wire/last_request.h"
#include "server/wire/request_headers.h"
#include "server/wire/response_headers.h"
#include "server/wire/rpc_status_proto.h"
#include "server/wire/timeout.h"

namespace {

using rpc::LastRequest;
using rpc::RequestBlockDecoder;
using rpc::RequestRecord;
using rpc::Rejection;

constexpr std::string_view kNames[] = {
    ":path", ":method", ":scheme", ":authority", ":status", ":foo", "content-type", "grpc-timeout", "grpc-encoding",
    "grpc-tags-bin", "grpc-trace-bin", "grpc-status", "grpc-status-details-bin", "grpc-message", "user-agent", "te",
    "grpc-message-type", "x-a", "x-a-bin", "grpc-accept-encoding", "Upper", "",
};

struct Field {
  std::string_view name, value;
};

bool parse_fields(std::string_view in, std::vector<Field>& out) {
  while (!in.empty()) {
    Field f;
    auto n = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (n >= 0x80) {
      f.name = kNames[(n - 0x80) % std::size(kNames)];
    } else {
      if (in.size() < n) return false;
      f.name = in.substr(0, n);
      in.remove_prefix(n);
    }
    if (in.empty()) return false;
    size_t m = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (m == 0xFF) {
      if (in.size() < 2) return false;
      m = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
      in.remove_prefix(2);
    }
    if (in.size() < m) return false;
    f.value = in.substr(0, m);
    in.remove_prefix(m);
    out.push_back(f);
  }
  return true;
}

void check(bool ok) {
  if (!ok) abort();
}

struct Outcome {
  bool accepted;
  RequestRecord record;
  Rejection rej;
  std::string violation;
};

Outcome run(RequestBlockDecoder& d, const std::vector<Field>& fields) {
  Outcome o;
  d.reset();
  for (const Field& f : fields) d.on_field(f.name, f.value);
  o.violation = std::string(d.field_rule_violation());
  o.accepted = d.verdict(o.record, o.rej);
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.accepted == b.accepted && a.violation == b.violation && a.rej.rst_code == b.rej.rst_code &&
         a.rej.status.code == b.rej.status.code && a.record.method == b.record.method &&
         a.record.content_subtype == b.record.content_subtype && a.record.encoding == b.record.encoding &&
         a.record.timeout == b.record.timeout && a.record.metadata.entries() == b.record.metadata.entries();
}

void check_accepted(const Outcome& o, const std::vector<Field>& fields) {
  check(o.violation.empty());
  std::string_view last_path, last_encoding;
  std::optional<rpc::Duration> last_timeout;
  std::vector<Field> plain;
  for (const Field& f : fields) {
    if (f.name == ":path") last_path = f.value;
    if (f.name == "grpc-encoding") last_encoding = f.value;
    if (f.name == "grpc-timeout") {
      rpc::Duration d;
      check(rpc::parse_timeout(f.value, d));  // a bad one would have refused the block
      last_timeout = d;
    }
    if (!rpc::is_reserved_header(f.name) && !f.name.ends_with("-bin")) plain.push_back(f);
  }
  check(o.record.method == last_path);
  check(o.record.encoding == last_encoding);
  check(o.record.timeout == last_timeout);
  bool grpc = false;
  size_t p = 0;
  for (const auto& [name, value] : o.record.metadata.entries()) {
    if (name == "content-type") {
      check(std::string_view(value).starts_with("application/grpc"));
      grpc = true;
    } else if (rpc::is_reserved_header(name)) {
      check(name == ":authority" || name == "user-agent");
    } else if (!std::string_view(name).ends_with("-bin")) {
      check(p < plain.size() && plain[p].name == name && plain[p].value == value);
      ++p;
    }
  }
  check(grpc);
  check(p == plain.size());
}

void check_status_round_trip(std::string_view in) {
  rpc::Status s;
  if (rpc::decode_rpc_status(in, s)) return;
  std::string enc;
  check(!rpc::encode_rpc_status(s, enc));
  rpc::Status back;
  check(!rpc::decode_rpc_status(enc, back));
  check(back.code == s.code && back.message == s.message && back.details.size() == s.details.size());
  for (size_t i = 0; i < s.details.size(); ++i)
    check(back.details[i].type_url == s.details[i].type_url && back.details[i].value == s.details[i].value);
  std::string again;
  check(!rpc::encode_rpc_status(back, again) && again == enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_status_round_trip(in);
  std::vector<Field> fields;
  if (!parse_fields(in, fields)) return 0;

  rpc::Diagnostics& diag = rpc::io::LogDiagnostics::instance();
  static LastRequest reused_memory(diag);
  static RequestBlockDecoder& reused = reused_memory.block();  // carries state from earlier inputs: reset() must clear it
  LastRequest fresh_memory(diag);
  RequestBlockDecoder& fresh = fresh_memory.block();
  Outcome a = run(fresh, fields);
  Outcome b = run(reused, fields);
  check(same(a, b));
  if (!a.violation.empty()) {
    check(!a.accepted && a.rej.rst_code == h2::ErrorCode::kProtocolError);
  } else if (!a.accepted) {
    check(a.rej.rst_code == rpc::rst_code_for_rejection(a.rej.status.code));
    check(!a.rej.status.message.empty());
  } else {
    check_accepted(a, fields);
  }
  return 0;
}
