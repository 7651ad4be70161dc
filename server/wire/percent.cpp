/*
 * Escapes status messages for the wire and unescapes received ones. Encoding walks the message
 * twice, once to measure and once to write, and both passes must count each unit alike or the
 * writer would leave the space reserved for it. Messages that need no escaping skip the walk and
 * are copied whole. Decoding works byte by byte without checking UTF-8, so a byte that was
 * replaced when encoding comes back as U+FFFD.
 */
#include "server/wire/percent.h"

#include <cstring>

#include "lib/text/utf8.h"

namespace rpc {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Each byte of a U+FFFD, escaped: what a byte that starts no valid UTF-8 sequence becomes.
constexpr std::string_view kEscapedReplacement = "%EF%BF%BD";

// "%" counts as not plain so that a literal "%41" in a message is not decoded as "A" by the
// receiver.
inline bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '%'; }

// Writes three characters, for example "%0A" for a newline, and returns the position after them.
inline char* write_escape(unsigned char c, char* dst) {
  *dst++ = '%';
  *dst++ = kHex[c >> 4];
  *dst++ = kHex[c & 0xF];
  return dst;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks `msg` as UTF-8 and calls `emit(kind, bytes)` per unit: a plain byte, a byte to escape, a
// valid multi-byte character (every byte escaped), or an invalid byte (escaped U+FFFD).
enum class Unit { kPlain, kEscape, kMultiByte, kInvalid };
// Units arrive in message order and together cover each byte once. ASCII is settled here without
// calling the decoder.
template <typename Emit>
void walk(std::string_view msg, Emit&& emit) {
  size_t i = 0;
  while (i < msg.size()) {
    auto c = static_cast<unsigned char>(msg[i]);
    if (c < 0x80) {
      emit(plain_byte(c) ? Unit::kPlain : Unit::kEscape, msg.substr(i, 1));
      ++i;
      continue;
    }
    text::DecodedRune r = text::decode_rune(msg.substr(i));
    size_t step = r.size == 0 ? 1 : r.size;  // never stall, whatever the decoder says
    emit(r.valid ? Unit::kMultiByte : Unit::kInvalid, msg.substr(i, step));
    i += step;
  }
}

}  // namespace

bool status_message_is_plain(std::string_view msg) {
  for (char c : msg)
    if (!plain_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

size_t encoded_status_message_size(std::string_view msg) {
  if (status_message_is_plain(msg)) return msg.size();
  size_t n = 0;
  walk(msg, [&](Unit u, std::string_view bytes) {
    switch (u) {
      case Unit::kPlain: n += 1; break;
      case Unit::kEscape: n += 3; break;
      // Each byte of the character takes three: "a%é" measures 1 + 3 + 6 = 10, for "a%25%C3%A9".
      case Unit::kMultiByte: n += 3 * bytes.size(); break;
      case Unit::kInvalid: n += kEscapedReplacement.size(); break;
    }
  });
  return n;
}

char* write_status_message(std::string_view msg, char* dst) {
  if (status_message_is_plain(msg)) {
    if (!msg.empty()) std::memcpy(dst, msg.data(), msg.size());
    return dst + msg.size();
  }
  walk(msg, [&](Unit u, std::string_view bytes) {
    switch (u) {
      case Unit::kPlain:
        *dst++ = bytes[0];
        break;
      // A single byte to escape and a multi-byte character share this loop; dst is captured by
      // reference, so it advances across units.
      case Unit::kEscape:
      case Unit::kMultiByte:
        for (char c : bytes) dst = write_escape(static_cast<unsigned char>(c), dst);
        break;
      // The replacement is nine characters however many bytes the invalid unit spans, as in the
      // measuring pass.
      case Unit::kInvalid:
        std::memcpy(dst, kEscapedReplacement.data(), kEscapedReplacement.size());
        dst += kEscapedReplacement.size();
        break;
    }
  });
  return dst;
}

void append_status_message(std::string_view msg, std::string& out) {
  size_t old = out.size();
  // The exact size is needed, since the writer does not check bounds. `msg` must not view `out`,
  // whose buffer may move here.
  out.resize(old + encoded_status_message_size(msg));
  write_status_message(msg, out.data() + old);
}

std::string encode_status_message(std::string_view msg) {
  std::string out;
  append_status_message(msg, out);
  return out;
}

std::string decode_status_message(std::string_view value) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Two characters must follow the "%"; a trailing "%4" is copied as it is.
    if (c == '%' && value.size() - i >= 3) {
      int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // With the loop's own step this passes the whole escape, so decoded output is not read
        // again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace rpc
