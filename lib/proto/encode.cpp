#include "lib/proto/encode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

// Writes into `out` through a raw cursor. The space is sized once from the root's size cache;
// should the caches be stale (a marshal without a fresh size pass) the buffer grows instead of
// being overrun, so the output is the same as plain appending would give.
class Writer {
 public:
  Writer(std::string& out, size_t expected) : out_(out), pos_(out.size()) { out_.resize(pos_ + expected); }

  // Key and length prefix of a length-delimited field.
  void put_header(uint32_t number, uint64_t len) {
    reserve(2 * wire::kMaxVarintBytes);
    uint8_t* start = reinterpret_cast<uint8_t*>(out_.data()) + pos_;
    uint8_t* p = wire::write_varint(start, bytes_key(number));
    p = wire::write_varint(p, len);
    pos_ += static_cast<size_t>(p - start);
  }

  void put(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

  // Drops the room that was not used.
  void finish() { out_.resize(pos_); }

 private:
  void reserve(size_t n) {
    if (out_.size() - pos_ < n) out_.resize(std::max(2 * out_.size(), pos_ + n));
  }

  std::string& out_;
  size_t pos_;
};

Error utf8_error_for(const Message& m, const FieldInfo& f) {
  std::string name = registered_type_name(typeid(m));
  name.push_back('.');
  name.append(f.name);
  return invalid_utf8_error(name);
}

// Writes one string field; notes the first invalid string in `first`.
void write_string(Writer& w, const Message& m, const FieldInfo& f, const std::string& s, Error& first) {
  w.put_header(f.number, s.size());
  w.put(s);
  if (!first && !text::valid_utf8(s)) first = utf8_error_for(m, f);
}

Error write_message(const MessageInfo& info, const Message& m, Writer& w);

Error write_nested(const MessageInfo& sub, const Message& nested, uint32_t number, Writer& w) {
  w.put_header(number, cached_size(sub, nested));
  return write_message(sub, nested, w);
}

Error write_message(const MessageInfo& info, const Message& m, Writer& w) {
  Error first;
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kString: {
        const std::string& s = *f.str(m);
        if (!s.empty()) write_string(w, m, f, s, first);
        break;
      }
      case FieldKind::kRepeatedString:
        for (const std::string& s : *f.strs(m)) write_string(w, m, f, s, first);
        break;
      case FieldKind::kMessage:
        if (const Message* sub = f.msg(m)) {
          Error e = write_nested(*f.sub, *sub, f.number, w);
          if (e && !first) first = std::move(e);
        }
        break;
      case FieldKind::kRepeatedMessage:
        for (size_t i = 0, c = f.count(m); i < c; ++i) {
          Error e = write_nested(*f.sub, *f.at(m, i), f.number, w);
          if (e && !first) first = std::move(e);
        }
        break;
    }
  }
  w.put(*info.unknown(m));
  return first;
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
  Writer w(out, static_cast<size_t>(cached_size(info, m)));
  Error e = write_message(info, m, w);
  w.finish();
  return e;
}

}  // namespace proto
