#include "lib/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

// The NUL input is built with an explicit length, because a plain literal would end at the NUL.
// "\xe4\xb8" "A" is split because the A would otherwise be read as one more hex digit.
const QuoteCase kQuoteCases[] = {
    {"empty", "", R"("")"},
    {"plain", "GetEntity", R"("GetEntity")"},
    {"space kept", "a b", R"("a b")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"nul", std::string("\0", 1), R"("\x00")"},
    {"other controls", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
    {"del", "\x7f", R"("\x7f")"},
    {"single quote is plain", "it's", R"("it's")"},
    {"e acute", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"cjk", "\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
    {"emoji is a symbol", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"replacement char is a symbol", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
    {"C1 control", "\xc2\x85", R"("\u0085")"},
    {"no-break space", "\xc2\xa0", R"("\u00a0")"},
    {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
    {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
    {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
    {"private use", "\xee\x80\x80", R"("\ue000")"},
    {"noncharacter", "\xef\xbf\xbf", R"("\uffff")"},
    {"astral format char", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    {"invalid byte", "\xff", R"("\xff")"},
    {"stray continuation", "a\x80z", R"("a\x80z")"},
    {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
    {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"truncated at end", "ok\xe4\xb8", R"("ok\xe4\xb8")"},
    {"truncated then ascii", "\xe4\xb8" "A", R"("\xe4\xb8A")"},
    {"valid after invalid", "\xff\xe4\xb8\xad", "\"\\xff\xe4\xb8\xad\""},
    {"path with newline", "/svc/\nm", R"("/svc/\nm")"},
    {"encoding name", "gzip", R"("gzip")"},
};

TEST(Quote, Table) {
  for (const QuoteCase& c : kQuoteCases) EXPECT_EQ(text::quote(c.in), c.out) << c.name;
}

// Empty input still adds its pair of quotes, so the expected text ends in three: one closes "a\tb"
// and two are the empty string.
TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "desc = ";
  text::append_quoted(out, "a\tb");
  text::append_quoted(out, "");
  EXPECT_EQ(out, R"(desc = "a\tb""")");
}

// Every byte value alone: ASCII printable as itself (quote and backslash escaped), the rest
// escaped as \xNN or a one-letter escape; nothing raw below 0x20 or at 0x7F and above.
TEST(Quote, EverySingleByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string q = text::quote(in);
    // Two quotes and at least one character. This has to be an ASSERT, since size() - 2 would wrap
    // on a shorter result and body[0] below needs a character.
    ASSERT_GE(q.size(), 3u);
    EXPECT_EQ(q.front(), '"');
    EXPECT_EQ(q.back(), '"');
    const std::string body = q.substr(1, q.size() - 2);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      EXPECT_EQ(body, in) << b;
    } else {
      EXPECT_EQ(body[0], '\\') << b;
      // Holds whether char is signed or not: a raw byte from 0x80 up is either negative or above
      // 0x7F, and fails one of the two bounds.
      for (char c : body) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << b;
    }
  }
}

}  // namespace
