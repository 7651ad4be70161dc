// grpc-message encoding (printable ASCII as is, UTF-8 bytes escaped, invalid bytes as U+FFFD)
// and its percent-decoding.
#include "server/wire/percent.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/text/utf8.h"

namespace rpc {
namespace {

struct Row {
  std::string in, want;
};

TEST(EncodeStatusMessage, Table) {
  const Row rows[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xFF", "%EF%BF%BD"},
      {"100%", "100%25"},
      {"line\nfeed", "line%0Afeed"},
      {"tab\there", "tab%09here"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\x7F", "%7F"},
      {"\x1F", "%1F"},
      {" ~", " ~"},  // the edges of the plain range
      {"\xE2\x82\xAC", "%E2%82%AC"},                  // € (3 bytes)
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},           // 😀 (4 bytes)
      {"\xEF\xBF\xBD", "%EF%BF%BD"},                  // a real U+FFFD reads the same as a bad byte
      {"\xC3", "%EF%BF%BD"},                          // truncated 2-byte sequence
      {"\xE2\x82", "%EF%BF%BD%EF%BF%BD"},             // truncated 3-byte: one U+FFFD per byte
      {"\xE2\x82x", "%EF%BF%BD%EF%BF%BDx"},
      {"\xC0\xAF", "%EF%BF%BD%EF%BF%BD"},             // overlong "/"
      {"\xE0\x80\xAF", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // overlong, 3 bytes
      {"\xED\xA0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"\xF4\x90\x80\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // above U+10FFFF
      {"\x80", "%EF%BF%BD"},                          // stray continuation byte
      {"a%b\xC3\xA9\xFF", "a%25b%C3%A9%EF%BF%BD"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(encode_status_message(r.in), r.want) << r.in;
    EXPECT_EQ(encoded_status_message_size(r.in), r.want.size()) << r.in;
    std::string out = "keep:";
    append_status_message(r.in, out);
    EXPECT_EQ(out, "keep:" + r.want);
  }
}

TEST(EncodeStatusMessage, PrintableAsciiUnchanged) {
  std::string all;
  for (int c = 0x20; c <= 0x7E; ++c)
    if (c != '%') all.push_back(static_cast<char>(c));
  EXPECT_TRUE(status_message_is_plain(all));
  EXPECT_EQ(encode_status_message(all), all);
  EXPECT_FALSE(status_message_is_plain("%"));
  EXPECT_FALSE(status_message_is_plain("\x7F"));
  EXPECT_FALSE(status_message_is_plain("\x80"));
  // Every single byte outside the plain range is escaped, so the output is always plain ASCII.
  for (int c = 0; c < 256; ++c) {
    std::string enc = encode_status_message(std::string(1, static_cast<char>(c)));
    bool plain = c >= 0x20 && c <= 0x7E && c != '%';
    EXPECT_EQ(enc.size(), plain ? 1u : c < 0x80 ? 3u : 9u) << c;
    for (char e : enc) EXPECT_TRUE(e >= 0x20 && e <= 0x7E) << c;
  }
}

TEST(DecodeStatusMessage, Table) {
  const Row rows[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"caf%c3%a9", "caf\xC3\xA9"},  // lower-case hex too
      {"100%25", "100%"},
      {"%0A", "\n"},
      {"%00", std::string(1, '\0')},
      {"end%41", "endA"},             // an escape that ends the value
      {"%", "%"},                      // incomplete escapes stay as they are
      {"%4", "%4"},
      {"x%4", "x%4"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%2525", "%25"},                // one level only
  };
  for (const Row& r : rows) EXPECT_EQ(decode_status_message(r.in), r.want) << r.in;
}

// Decoding what we encode gives the message with every invalid byte read as U+FFFD.
TEST(StatusMessageRoundTrip, GivesTheValidUtf8Form) {
  std::mt19937 rng(3);
  const std::string pool[] = {"a", "%", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\x80", "\xED\xA0\x80", " "};
  for (int i = 0; i < 2000; ++i) {
    std::string msg;
    int n = rng() % 12;
    for (int k = 0; k < n; ++k) msg += pool[rng() % std::size(pool)];
    std::string expect;
    for (size_t j = 0; j < msg.size();) {
      text::DecodedRune r = text::decode_rune(std::string_view(msg).substr(j));
      if (r.valid) {
        expect.append(msg, j, r.size);
      } else {
        expect += "\xEF\xBF\xBD";
      }
      j += r.size;
    }
    std::string decoded = decode_status_message(encode_status_message(msg));
    EXPECT_EQ(decoded, expect);
    EXPECT_TRUE(text::valid_utf8(decoded));
  }
}

}  // namespace
}  // namespace rpc
