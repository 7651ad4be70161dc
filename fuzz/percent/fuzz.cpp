// grpc-message encoding on arbitrary bytes. Invariants: the encoded form is printable ASCII of
// the announced size, plain input passes unchanged, and decoding gives the input's valid-UTF-8
// form (each byte that starts no valid sequence read as U+FFFD). Decoding arbitrary input never
// grows it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/text/utf8.h"
#include "server/wire/percent.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string enc = rpc::encode_status_message(in);
  check(enc.size() == rpc::encoded_status_message_size(in));
  for (char c : enc) check(c >= 0x20 && c <= 0x7E);
  if (rpc::status_message_is_plain(in)) check(enc == in);

  std::string valid;
  for (size_t i = 0; i < in.size();) {
    text::DecodedRune r = text::decode_rune(in.substr(i));
    if (r.valid)
      valid.append(in.substr(i, r.size));
    else
      valid += "\xEF\xBF\xBD";
    i += r.size;
  }
  check(rpc::decode_status_message(enc) == valid);
  check(rpc::decode_status_message(in).size() <= in.size());
  return 0;
}
