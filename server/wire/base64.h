#pragma once
// Base64 with the standard alphabet (RFC 4648 §4), as binary header values carry it: values we
// send are unpadded; values we receive are padded when their length is a multiple of 4, else
// unpadded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

enum class Base64Padding : uint8_t { kPadded, kUnpadded };

// Returned by the decoders on success; any other value is the offset of the first input byte
// that breaks the encoding.
inline constexpr size_t kBase64Ok = static_cast<size_t>(-1);

// Length of the unpadded encoding of `n` bytes.
constexpr size_t base64_unpadded_size(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Writes the unpadded encoding of `bytes` at `dst` (base64_unpadded_size(bytes.size()) bytes) and
// returns the end of what it wrote.
char* write_base64_unpadded(std::string_view bytes, char* dst);
// Appends the unpadded encoding of `bytes` to `out`.
void append_base64_unpadded(std::string_view bytes, std::string& out);
// The unpadded encoding of `bytes`: the form every binary value we send takes.
std::string encode_binary_header(std::string_view bytes);

// Decodes `text` into `out` (replacing its contents). Padded input must have a length that is a
// multiple of 4 with "=" only at the end of the last quantum; unpadded input has no "=" and a
// length that is not 1 modulo 4. Bits below the last full byte are not required to be zero
// (RFC 4648 §3.5 leaves that to the decoder). Returns kBase64Ok or the offending offset; on
// failure `out` holds unspecified bytes.
size_t decode_base64(std::string_view text, Base64Padding padding, std::string& out);
// Decodes a received binary header value, choosing the padding by its length.
size_t decode_binary_value(std::string_view text, std::string& out);
// Same, as a yes/no answer.
inline bool decode_binary_header(std::string_view text, std::string& out) {
  return decode_binary_value(text, out) == kBase64Ok;
}
// The error text for a failed decode: "illegal base64 data at input byte N".
std::string base64_error_text(size_t offset);

}  // namespace rpc
