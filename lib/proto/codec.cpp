// The codec named "proto": size once, reserve once, encode; reset, then decode.
#include "lib/proto/error_text.h"
#include "lib/proto/message.h"

namespace proto {

Error Codec::Marshal(const Message* m, std::string& out) {
  if (m == nullptr) return marshal_nil_error();
  const size_t before = out.size();
  const int size = m->XXX_Size();  // fills every size cache the encoder reads
  if (size > 0) out.reserve(before + static_cast<size_t>(size));
  Error e = m->XXX_Marshal(out, false);
  if (e) out.resize(before);
  return e;
}

Error Codec::Unmarshal(std::span<const uint8_t> in, Message* m) {
  if (m == nullptr) return unmarshal_nil_error();
  m->Reset();
  return m->XXX_Unmarshal(in);
}

}  // namespace proto
