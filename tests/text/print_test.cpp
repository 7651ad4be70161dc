/*
 * Checks text::is_print against a fixed table of code points, each with the expected answer and a
 * short reason. A single test walks the table, so covering another code point takes only a new
 * row. The rows run in ascending order and often sit on both sides of a boundary, such as 0x7E and
 * 0x7F.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "lib/text/quote.h"

namespace {

struct PrintCase {
  char32_t rune;
  bool printable;
  const char* why;
};

// Among the spaces and separators here only U+0020 is expected to print. The last two rows lie
// above 0x10FFFF: a char32_t can hold them, so is_print must answer false.
const PrintCase kPrintCases[] = {
    {0x00, false, "NUL"},
    {0x1F, false, "last C0 control"},
    {0x20, true, "ASCII space"},
    {0x21, true, "punctuation"},
    {0x41, true, "letter"},
    {0x7E, true, "tilde"},
    {0x7F, false, "DEL"},
    {0x80, false, "C1 control"},
    {0x9F, false, "last C1 control"},
    {0xA0, false, "no-break space is a separator (Zs)"},
    {0xA1, true, "inverted exclamation"},
    {0xAD, false, "soft hyphen is a format character (Cf)"},
    {0xE9, true, "e acute"},
    {0x0300, true, "combining grave (Mn)"},
    {0x0378, false, "unassigned"},
    {0x2028, false, "line separator (Zl)"},
    {0x2029, false, "paragraph separator (Zp)"},
    {0x200B, false, "zero width space (Cf)"},
    {0x3000, false, "ideographic space (Zs)"},
    {0x4E2D, true, "CJK ideograph"},
    {0xD800, false, "surrogate"},
    {0xDFFF, false, "surrogate"},
    {0xE000, false, "private use"},
    {0xFEFF, false, "byte order mark (Cf)"},
    {0xFFFD, true, "replacement character (So)"},
    {0xFFFE, false, "noncharacter"},
    {0xFFFF, false, "noncharacter"},
    {0x10000, true, "Linear B syllable"},
    {0x1F600, true, "emoji (So)"},
    {0x20000, true, "CJK extension B"},
    {0xE0001, false, "language tag (Cf)"},
    {0xF0000, false, "supplementary private use"},
    {0x10FFFF, false, "last code point, noncharacter"},
    {0x110000, false, "beyond Unicode"},
    {0xFFFFFFFF, false, "far beyond Unicode"},
};

TEST(IsPrint, Categories) {
  // EXPECT_EQ carries on after a mismatch, so one run reports each wrong row.
  for (const PrintCase& c : kPrintCases) EXPECT_EQ(text::is_print(c.rune), c.printable) << std::hex << static_cast<uint32_t>(c.rune) << " " << c.why;
}

}  // namespace
