// Base64 on arbitrary bytes. Invariants: whatever decodes re-encodes to a value that decodes to
// the same bytes (padded or not); the input taken as bytes encodes to the unpadded form of the
// right length, which decodes back, as does its padded form; a failure offset lies inside the
// input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/wire/base64.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto padding : {rpc::Base64Padding::kPadded, rpc::Base64Padding::kUnpadded}) {
    std::string bytes;
    size_t r = rpc::decode_base64(in, padding, bytes);
    if (r != rpc::kBase64Ok) {
      check(r < in.size());
      continue;
    }
    check(bytes.size() <= in.size() / 4 * 3 + 2);
    std::string text = rpc::encode_binary_header(bytes);
    std::string back;
    check(rpc::decode_binary_value(text, back) == rpc::kBase64Ok && back == bytes);
  }
  std::string auto_bytes;
  size_t r = rpc::decode_binary_value(in, auto_bytes);
  check(r == rpc::kBase64Ok || r < in.size());

  std::string text = rpc::encode_binary_header(in);
  check(text.size() == rpc::base64_unpadded_size(in.size()));
  check(text.find('=') == std::string::npos);
  std::string back;
  check(rpc::decode_binary_value(text, back) == rpc::kBase64Ok && back == in);
  std::string padded = text + std::string((4 - text.size() % 4) % 4, '=');
  check(rpc::decode_base64(padded, rpc::Base64Padding::kPadded, back) == rpc::kBase64Ok && back == in);
  return 0;
}
