#include "lib/proto/encode.h"

#include <atomic>
#include <string_view>
#include <typeinfo>

#include "lib/proto/error_text.h"
#include "lib/proto/registry.h"
#include "lib/proto/wire.h"
#include "lib/text/utf8.h"

namespace proto {
namespace {

constexpr uint64_t bytes_key(uint32_t number) { return wire::make_key(number, wire::kBytes); }

// Key, length and value of one length-delimited field.
size_t bytes_field_size(uint32_t number, size_t len) {
  return wire::varint_size(bytes_key(number)) + wire::varint_size(len) + len;
}

void store_size(const MessageInfo& info, const Message& m, size_t n) {
  // A size beyond 2^31-1 does not fit the cache; such a message exceeds every send limit anyway.
  std::atomic_ref<int32_t>(*info.sizecache(m)).store(static_cast<int32_t>(n), std::memory_order_relaxed);
}

uint64_t cached_size(const MessageInfo& info, const Message& m) {
  const int32_t n = std::atomic_ref<int32_t>(*info.sizecache(m)).load(std::memory_order_relaxed);
  return static_cast<uint32_t>(n);
}

// Writes a field's key and length prefix in one append.
void append_header(std::string& out, uint32_t number, uint64_t len) {
  uint8_t buf[2 * wire::kMaxVarintBytes];
  uint8_t* p = wire::write_varint(buf, bytes_key(number));
  p = wire::write_varint(p, len);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(p - buf));
}

Error utf8_error_for(const Message& m, const FieldInfo& f) {
  std::string name = registered_type_name(typeid(m));
  name.push_back('.');
  name.append(f.name);
  return invalid_utf8_error(name);
}

// Writes one string field; notes the first invalid string in `first`.
void append_string(std::string& out, const Message& m, const FieldInfo& f, const std::string& s, Error& first) {
  append_header(out, f.number, s.size());
  out.append(s);
  if (!first && !text::valid_utf8(s)) first = utf8_error_for(m, f);
}

Error marshal_nested(const MessageInfo& sub, const Message& nested, uint32_t number, std::string& out) {
  append_header(out, number, cached_size(sub, nested));
  return marshal(sub, nested, out);
}

}  // namespace

size_t encoded_size(const MessageInfo& info, const Message& m) {
  size_t n = 0;
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kString: {
        const std::string& s = *f.str(m);
        if (!s.empty()) n += bytes_field_size(f.number, s.size());
        break;
      }
      case FieldKind::kRepeatedString:
        for (const std::string& s : *f.strs(m)) n += bytes_field_size(f.number, s.size());
        break;
      case FieldKind::kMessage:
        if (const Message* sub = f.msg(m)) n += bytes_field_size(f.number, encoded_size(*f.sub, *sub));
        break;
      case FieldKind::kRepeatedMessage:
        for (size_t i = 0, c = f.count(m); i < c; ++i)
          n += bytes_field_size(f.number, encoded_size(*f.sub, *f.at(m, i)));
        break;
    }
  }
  n += info.unknown(m)->size();
  store_size(info, m, n);
  return n;
}

Error marshal(const MessageInfo& info, const Message& m, std::string& out) {
  Error first;
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kString: {
        const std::string& s = *f.str(m);
        if (!s.empty()) append_string(out, m, f, s, first);
        break;
      }
      case FieldKind::kRepeatedString:
        for (const std::string& s : *f.strs(m)) append_string(out, m, f, s, first);
        break;
      case FieldKind::kMessage:
        if (const Message* sub = f.msg(m)) {
          Error e = marshal_nested(*f.sub, *sub, f.number, out);
          if (e && !first) first = std::move(e);
        }
        break;
      case FieldKind::kRepeatedMessage:
        for (size_t i = 0, c = f.count(m); i < c; ++i) {
          Error e = marshal_nested(*f.sub, *f.at(m, i), f.number, out);
          if (e && !first) first = std::move(e);
        }
        break;
    }
  }
  out.append(*info.unknown(m));
  return first;
}

}  // namespace proto
