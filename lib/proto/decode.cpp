#include "lib/proto/decode.h"

#include <string>
#include <string_view>
#include <typeinfo>

#include "lib/proto/error_text.h"
#include "lib/proto/long_strings.h"
#include "lib/proto/registry.h"
#include "lib/proto/wire.h"
#include "lib/text/utf8.h"

namespace proto {
namespace {

std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The field's name as error texts show it: the message's registered full name, a dot, the field.
Error utf8_error_for(const Message& m, const FieldInfo& f) {
  std::string name = registered_type_name(typeid(m));
  name.push_back('.');
  name.append(f.name);
  return invalid_utf8_error(name);
}

Error unmarshal_at(const MessageInfo& info, Message& m, std::span<const uint8_t> in, int depth) {
  if (depth > kMaxMessageNesting) return unexpected_eof_error();
  const FieldInfo* first_bad_utf8 = nullptr;
  size_t pos = 0;
  const size_t end = in.size();
  while (pos < end) {
    uint64_t key = in[pos];
    size_t k = 1;
    if (key >= 0x80) {
      k = wire::decode_varint(in.subspan(pos), key);
      if (k == 0) return unexpected_eof_error();
    }
    pos += k;
    const uint32_t type = static_cast<uint32_t>(key & 7);
    const FieldInfo* f = info.find(key >> 3);

    if (f != nullptr && type == wire::kBytes) {
      uint64_t len = 0;
      const size_t l = wire::decode_varint(in.subspan(pos), len);
      if (l == 0) return unexpected_eof_error();
      pos += l;
      // Checked before anything is allocated, so a huge announced length costs nothing.
      if (len > end - pos) return unexpected_eof_error();
      const std::span<const uint8_t> value = in.subspan(pos, static_cast<size_t>(len));
      pos += static_cast<size_t>(len);
      switch (f->kind) {
        case FieldKind::kString: {
          std::string& s = *f->str(m);
          s.clear();
          reserve_long(s, value.size());
          s.assign(as_chars(value));
          if (first_bad_utf8 == nullptr && !text::valid_utf8(s)) first_bad_utf8 = f;
          break;
        }
        case FieldKind::kRepeatedString: {
          std::string& s = f->strs(m)->emplace_back();
          reserve_long(s, value.size());
          s.assign(as_chars(value));
          if (first_bad_utf8 == nullptr && !text::valid_utf8(s)) first_bad_utf8 = f;
          break;
        }
        case FieldKind::kMessage:
          // A repeated singular message merges into the one already held.
          if (Error e = unmarshal_at(*f->sub, f->make_msg(m), value, depth + 1)) return e;
          break;
        case FieldKind::kRepeatedMessage:
          if (Error e = unmarshal_at(*f->sub, f->add(m), value, depth + 1)) return e;
          break;
      }
      continue;
    }

    // Unknown number, or a known number with a wire type that does not fit it: keep it as is.
    const wire::Skipped skipped = wire::skip_value(in.subspan(pos), type);
    if (skipped.status == wire::SkipStatus::kBadWireType) return bad_wire_type_error(type);
    if (skipped.status != wire::SkipStatus::kOk) return unexpected_eof_error();
    std::string& unknown = *info.unknown(m);
    reserve_long(unknown, wire::varint_size(key) + skipped.size);
    wire::append_varint(unknown, key);
    unknown.append(as_chars(in.subspan(pos, skipped.size)));
    pos += skipped.size;
  }
  if (first_bad_utf8 != nullptr) return utf8_error_for(m, *first_bad_utf8);
  return Error();
}

}  // namespace

Error unmarshal(const MessageInfo& info, Message& m, std::span<const uint8_t> in) {
  return unmarshal_at(info, m, in, 0);
}

}  // namespace proto
