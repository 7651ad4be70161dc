/*
 * Checks text::decode_rune, which reads one character from the front of its input, and
 * text::valid_utf8, which judges the whole input. A table covers range edges and malformed
 * sequences, and smaller tests cover empty input and views that end in mid-character. The last two
 * tests are exhaustive sweeps, one over positions in longer strings and one over the code points
 * up to 0x10FFFF.
 */
#include "lib/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct RuneCase {
  const char* name;
  std::string bytes;
  bool valid;       // the whole of `bytes` is well-formed
  char32_t rune;    // decode_rune(bytes).rune
  size_t size;      // decode_rune(bytes).size
};

// The rows sit on the edges of each encoded length. An overlong row carries a value that fits a
// shorter form: E0 9F BF would give 0x7FF, which two bytes already hold. In the last row the two
// functions differ: decode_rune succeeds on the first three bytes, while valid_utf8 rejects the
// stray AD after them.
const RuneCase kRuneCases[] = {
    {"ascii", "A", true, U'A', 1},
    {"nul", std::string("\0", 1), true, 0, 1},
    {"del", "\x7f", true, 0x7F, 1},
    {"two byte lowest", "\xc2\x80", true, 0x80, 2},
    {"two byte highest", "\xdf\xbf", true, 0x7FF, 2},
    {"e acute", "\xc3\xa9", true, 0xE9, 2},
    {"three byte lowest", "\xe0\xa0\x80", true, 0x800, 3},
    {"cjk", "\xe4\xb8\xad", true, 0x4E2D, 3},
    {"before surrogates", "\xed\x9f\xbf", true, 0xD7FF, 3},
    {"after surrogates", "\xee\x80\x80", true, 0xE000, 3},
    {"replacement char itself", "\xef\xbf\xbd", true, 0xFFFD, 3},
    {"three byte highest", "\xef\xbf\xbf", true, 0xFFFF, 3},
    {"four byte lowest", "\xf0\x90\x80\x80", true, 0x10000, 4},
    {"emoji", "\xf0\x9f\x98\x80", true, 0x1F600, 4},
    {"highest code point", "\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
    // Failure rows: each takes one byte and yields U+FFFD.
    {"stray continuation", "\x80", false, 0xFFFD, 1},
    {"stray continuation high", "\xbf", false, 0xFFFD, 1},
    {"overlong C0", "\xc0\x80", false, 0xFFFD, 1},
    {"overlong C1", "\xc1\xbf", false, 0xFFFD, 1},
    {"overlong three byte", "\xe0\x9f\xbf", false, 0xFFFD, 1},
    {"overlong four byte", "\xf0\x8f\xbf\xbf", false, 0xFFFD, 1},
    {"overlong slash", "\xe0\x80\xaf", false, 0xFFFD, 1},
    {"first surrogate", "\xed\xa0\x80", false, 0xFFFD, 1},
    {"last surrogate", "\xed\xbf\xbf", false, 0xFFFD, 1},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false, 0xFFFD, 1},
    {"lead F5", "\xf5\x80\x80\x80", false, 0xFFFD, 1},
    {"lead F8", "\xf8\x88\x80\x80\x80", false, 0xFFFD, 1},
    {"lead FF", "\xff", false, 0xFFFD, 1},
    {"truncated two", "\xc3", false, 0xFFFD, 1},
    {"truncated three", "\xe4\xb8", false, 0xFFFD, 1},
    {"truncated four", "\xf0\x9f\x98", false, 0xFFFD, 1},
    {"bad second byte", "\xc3\x41", false, 0xFFFD, 1},
    {"bad third byte", "\xe4\xb8\x41", false, 0xFFFD, 1},
    {"bad fourth byte", "\xf0\x9f\x98\xc0", false, 0xFFFD, 1},
    {"continuation where lead expected", "\xe4\xb8\xad\xad", false, 0x4E2D, 3},
};

TEST(Utf8, DecodeRuneAndValidity) {
  for (const RuneCase& c : kRuneCases) {
    SCOPED_TRACE(c.name);
    const text::DecodedRune r = text::decode_rune(c.bytes);
    EXPECT_EQ(static_cast<uint32_t>(r.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(r.size, c.size);
    // U+FFFD is both a real character and the mark of a failed decode, so the rune alone cannot
    // tell them apart. Only the input EF BF BD may yield it with valid set.
    EXPECT_EQ(r.valid, c.rune != 0xFFFD || c.bytes == "\xef\xbf\xbd");
    EXPECT_EQ(text::valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, EmptyInput) {
  EXPECT_TRUE(text::valid_utf8(""));
  const text::DecodedRune r = text::decode_rune("");
  EXPECT_FALSE(r.valid);
  // Size 0 sets empty input apart from a malformed byte, which has size 1. A loop that advances by
  // size would not move on here, so it must test for the end itself.
  EXPECT_EQ(r.size, 0u);
}

TEST(Utf8, DecodeReadsOnlyItsInput) {
  // A lead byte at the very end of a view must not look at the bytes behind it.
  const std::string backing = "\xe4\xb8\xad";
  // The bytes cut off are still in memory behind the view, so a decoder that read too far would
  // find a complete U+4E2D and wrongly report it valid.
  for (size_t cut = 1; cut < backing.size(); ++cut) {
    const std::string_view view(backing.data(), cut);
    EXPECT_FALSE(text::decode_rune(view).valid) << cut;
    EXPECT_FALSE(text::valid_utf8(view)) << cut;
  }
}

// The ASCII fast path works on eight bytes at a time: an invalid byte at any position, and a
// valid multi-byte character across every word boundary, must still be seen.
TEST(Utf8, EveryPositionInLongInput) {
  // Lengths up to 40 span five eight-byte words and include each possible remainder after the last
  // full word.
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      std::string s(len, 'a');
      // 0x80 cannot start a character and 0xFF occurs nowhere in UTF-8, so either one spoils the
      // string wherever it stands.
      s[pos] = '\x80';
      EXPECT_FALSE(text::valid_utf8(s)) << len << " " << pos;
      s[pos] = '\xff';
      EXPECT_FALSE(text::valid_utf8(s)) << len << " " << pos;
      std::string t(len, 'a');
      t.insert(pos, "\xf0\x9f\x98\x80");
      EXPECT_TRUE(text::valid_utf8(t)) << len << " " << pos;
      // ED A0 80 encodes the surrogate U+D800. It goes right behind the four-byte character, so
      // checking must resume correctly after a valid multi-byte sequence.
      t.insert(pos + 4, "\xed\xa0\x80");
      EXPECT_FALSE(text::valid_utf8(t)) << len << " " << pos;
      // Takes the surrogate out again. As pos is less than len, at least one 'a' follows the
      // four-byte character, so the next erase never cuts into it; with len 1 and pos 0 just that
      // character remains.
      t.erase(pos + 4, 3);
      t.erase(t.size() - 1);  // cut the last byte: still valid (ASCII)
      EXPECT_TRUE(text::valid_utf8(t));
    }
    // Three bytes of a four-byte character end the string, and the growing run of 'a' moves that
    // cut through each offset within a word.
    std::string truncated(len, 'a');
    truncated += "\xf0\x9f\x98";
    EXPECT_FALSE(text::valid_utf8(truncated)) << len;
  }
}

// Every scalar value, encoded by hand, decodes to itself with the right length; every surrogate
// so encoded is refused.
TEST(Utf8, EveryCodePoint) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // For example, 0x4E2D gives E4 from its top four bits, B8 from the middle six and AD from
      // the low six. Surrogates take this branch too, so 0xD800 becomes ED A0 80, which the
      // library must refuse.
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const text::DecodedRune r = text::decode_rune(s);
    if (surrogate) {
      // ASSERT ends the test at the first wrong code point; EXPECT could print a message for each
      // of more than a million.
      ASSERT_FALSE(r.valid) << std::hex << static_cast<uint32_t>(cp);
      ASSERT_FALSE(text::valid_utf8(s)) << std::hex << static_cast<uint32_t>(cp);
    } else {
      ASSERT_TRUE(r.valid) << std::hex << static_cast<uint32_t>(cp);
      ASSERT_EQ(static_cast<uint32_t>(r.rune), static_cast<uint32_t>(cp));
      ASSERT_EQ(r.size, s.size());
      ASSERT_TRUE(text::valid_utf8(s)) << std::hex << static_cast<uint32_t>(cp);
    }
  }
}

}  // namespace
