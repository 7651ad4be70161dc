#include "server/wire/rpc_status_proto.h"

#include <cstdint>
#include <span>

#include "lib/proto/wire.h"
#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace rpc {
namespace {

namespace pw = proto::wire;

// Field numbers are 29 bits wide (protobuf encoding guide, "Message Structure").
constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

void put_bytes_field(uint32_t field, std::string_view bytes, std::string& out) {
  pw::append_varint(out, pw::make_key(field, pw::kBytes));
  pw::append_varint(out, bytes.size());
  out.append(bytes);
}

size_t bytes_field_size(uint32_t field, size_t n) {
  return pw::varint_size(pw::make_key(field, pw::kBytes)) + pw::varint_size(n) + n;
}

size_t any_size(const Any& a) {
  size_t n = 0;
  if (!a.type_url.empty()) n += bytes_field_size(1, a.type_url.size());
  if (!a.value.empty()) n += bytes_field_size(2, a.value.size());
  return n;
}

// A bounds-checked reader over one message's bytes, on the shared wire primitives.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(reinterpret_cast<const uint8_t*>(in.data()), in.size()) {}
  bool done() const { return pos_ == in_.size(); }
  // Why the last call failed.
  const char* error() const { return error_; }

  bool varint(uint64_t& v) {
    const size_t n = pw::decode_varint(in_.subspan(pos_), v);
    pos_ += n;
    return n != 0;
  }
  bool bytes(std::string_view& out) {
    uint64_t n;
    if (!varint(n) || n > in_.size() - pos_) return false;
    out = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // Reads a tag; refuses field number 0 and numbers above the largest.
  bool tag(uint32_t& field, uint32_t& wire) {
    uint64_t t;
    if (!varint(t)) return false;
    wire = static_cast<uint32_t>(t & 7);
    uint64_t f = t >> 3;
    if (f == 0 || f > kMaxFieldNumber) return fail("invalid field number");
    field = static_cast<uint32_t>(f);
    return true;
  }

  // Skips the value of a field with wire type `wire` whose tag was just read. Groups are walked
  // here, not by pw::skip_value: a group must be closed by the end tag of its own field number,
  // which the shared skipper does not check. They are walked with a bounded stack of their field
  // numbers, without recursion.
  bool skip_value(uint32_t field, uint32_t wire) {
    uint32_t open[kMaxSkippedGroupDepth];
    int depth = 0;
    for (;;) {
      if (wire == pw::kStartGroup) {
        if (depth == kMaxSkippedGroupDepth) return fail("groups nested too deeply");
        open[depth++] = field;
      } else if (wire == pw::kEndGroup) {
        if (depth == 0 || open[depth - 1] != field) return fail("unmatched end group");
        --depth;
      } else {
        const pw::Skipped s = pw::skip_value(in_.subspan(pos_), wire);
        if (s.status == pw::SkipStatus::kBadWireType) return fail("invalid wire type");  // 6 and 7 do not exist
        if (s.status != pw::SkipStatus::kOk) return false;
        pos_ += s.size;
      }
      if (depth == 0) return true;
      if (!tag(field, wire)) return false;
    }
  }

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  const char* error_ = "truncated or malformed field";
};

proto::Error malformed(const Reader& r) { return proto::Error(std::string("proto: google.rpc.Status: ") + r.error()); }
proto::Error bad_utf8(const char* field) {
  return proto::Error(std::string("proto: string field ") + field + " contains invalid UTF-8");
}

proto::Error decode_any(std::string_view bytes, Any& out) {
  Reader r(bytes);
  while (!r.done()) {
    uint32_t field, wire;
    if (!r.tag(field, wire)) return malformed(r);
    if ((field == 1 || field == 2) && wire == pw::kBytes) {
      std::string_view v;
      if (!r.bytes(v)) return malformed(r);
      if (field == 1) {
        if (!text::valid_utf8(v)) return bad_utf8("google.protobuf.Any.type_url");
        out.type_url.assign(v);
      } else {
        out.value.assign(v);
      }
    } else if (!r.skip_value(field, wire)) {
      return malformed(r);
    }
  }
  return proto::Error();
}

}  // namespace

proto::Error encode_rpc_status(const Status& status, std::string& out) {
  if (!text::valid_utf8(status.message)) return bad_utf8("google.rpc.Status.message");
  for (const Any& a : status.details)
    if (!text::valid_utf8(a.type_url)) return bad_utf8("google.protobuf.Any.type_url");
  if (status.code != 0) {
    pw::append_varint(out, pw::make_key(1, pw::kVarint));
    // int32 goes out sign-extended to 64 bits, so codes past 2^31 take ten bytes.
    pw::append_varint(out, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(status.code))));
  }
  if (!status.message.empty()) put_bytes_field(2, status.message, out);
  for (const Any& a : status.details) {
    pw::append_varint(out, pw::make_key(3, pw::kBytes));
    pw::append_varint(out, any_size(a));
    if (!a.type_url.empty()) put_bytes_field(1, a.type_url, out);
    if (!a.value.empty()) put_bytes_field(2, a.value, out);
  }
  return proto::Error();
}

proto::Error decode_rpc_status(std::string_view bytes, Status& out) {
  out = Status();
  Reader r(bytes);
  while (!r.done()) {
    uint32_t field, wire;
    if (!r.tag(field, wire)) return malformed(r);
    if (field == 1 && wire == pw::kVarint) {
      uint64_t v;
      if (!r.varint(v)) return malformed(r);
      out.code = static_cast<uint32_t>(v);  // int32: the low 32 bits
    } else if ((field == 2 || field == 3) && wire == pw::kBytes) {
      std::string_view v;
      if (!r.bytes(v)) return malformed(r);
      if (field == 2) {
        if (!text::valid_utf8(v)) return bad_utf8("google.rpc.Status.message");
        out.message.assign(v);
      } else {
        out.details.emplace_back();
        if (auto err = decode_any(v, out.details.back())) return err;
      }
    } else if (!r.skip_value(field, wire)) {
      return malformed(r);
    }
  }
  return proto::Error();
}

std::string rpc_status_text(const Status& status) {
  std::string s = "code:" + std::to_string(static_cast<int32_t>(status.code)) + " message:";
  text::append_quoted(s, status.message);
  for (const Any& a : status.details) {
    s += " details:{type_url:";
    text::append_quoted(s, a.type_url);
    s += " value:";
    text::append_quoted(s, a.value);
    s += "}";
  }
  return s;
}

}  // namespace rpc
