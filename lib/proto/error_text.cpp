#include "lib/proto/error_text.h"

#include <string>

namespace proto {

Error unexpected_eof_error() { return Error("unexpected EOF"); }

Error bad_wire_type_error(uint32_t wire_type) {
  return Error("proto: can't skip unknown wire type " + std::to_string(wire_type));
}

Error invalid_utf8_error(std::string_view full_field_name) {
  // Full names hold only identifier characters and dots, so quoting needs no escapes; still,
  // escape the two characters that would break the quotes should a name ever carry them.
  std::string text = "proto: field \"";
  for (char c : full_field_name) {
    if (c == '"' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  text += "\" contains invalid UTF-8";
  return Error(std::move(text));
}

Error marshal_nil_error() { return Error("proto: Marshal called with nil"); }

Error unmarshal_nil_error() { return Error("proto: Unmarshal called with nil"); }

}  // namespace proto
