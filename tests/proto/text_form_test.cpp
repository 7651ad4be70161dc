// The compact text form (lib/proto/text_form) as String() returns it.
#include "lib/proto/text_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protos/inventory.pb.h"
#include "tests/support/bytes.h"

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::from_hex;

TEST(TextForm, Examples) {
  Entity ab;
  ab.Kind = "a";
  ab.Id = "b";
  EXPECT_EQ(ab.String(), "kind:\"a\" id:\"b\" ");

  Entity a;
  a.Kind = "a";
  EXPECT_EQ(a.String(), "kind:\"a\" ");

  GetEntityRequest req;
  // Copies the entity, so req owns its own and the local one stays untouched.
  req.Entity = std::make_unique<v1alpha1::Entity>(a);
  req.IncludeFacts = {"x", "y"};
  EXPECT_EQ(req.String(), "entity:<kind:\"a\" > include_facts:\"x\" include_facts:\"y\" ");

  GetEntityRequest empty_entity;
  empty_entity.Entity = std::make_unique<v1alpha1::Entity>();
  EXPECT_EQ(empty_entity.String(), "entity:<> ");

  GetEntityReply one_fact;
  one_fact.Facts.emplace_back();
  one_fact.Facts[0].Name = "n";
  one_fact.Facts[0].Value = "v";
  EXPECT_EQ(one_fact.String(), "facts:<name:\"n\" value:\"v\" > ");

  Entity unknown;
  // 28 is field 5 as a varint. 96 01 carries seven bits a byte, lowest first: 22 + 1 * 128 = 150.
  unknown.XXX_unrecognized = from_hex("28 96 01");
  EXPECT_EQ(unknown.String(), "5:150 ");

  EXPECT_EQ(GetEntityReply().String(), "");
  EXPECT_EQ(GetEntityRequest().String(), "");
}

TEST(TextForm, AbsentMessagesAndEntries) {
  // The static overloads take a pointer so that null can be printed. Calling the member String()
  // through a null pointer would be undefined.
  EXPECT_EQ(Entity::String(nullptr), "<nil>");
  EXPECT_EQ(Fact::String(nullptr), "<nil>");
  EXPECT_EQ(GetEntityRequest::String(nullptr), "<nil>");
  EXPECT_EQ(GetEntityReply::String(nullptr), "<nil>");
  Entity e;
  e.Id = "i";
  EXPECT_EQ(Entity::String(&e), "id:\"i\" ");
  // An absent entity makes no entry; empty list elements do.
  GetEntityRequest r;
  r.IncludeFacts = {""};
  EXPECT_EQ(r.String(), "include_facts:\"\" ");
}

TEST(TextForm, StringEscapes) {
  struct Case {
    // A std::string rather than a char pointer, so that a case can contain a NUL byte; such a case
    // passes its length explicitly.
    std::string in;
    const char* quoted;
  };
  // Only newline, carriage return, tab, quote and backslash get short escapes. Other bytes outside
  // printable ASCII become three octal digits each, so C3 A9 turns into \303\251, and even \a is
  // written \007.
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"\r\t", R"("\r\t")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},  // the apostrophe stays
      {"\xC3\xA9", R"("\303\251")"},  // é, byte by byte
      {std::string("\0\x01\x1F", 3), R"("\000\001\037")"},
      {"\x7F\x80\xFF", R"("\177\200\377")"},
      {"\a\b\f\v", R"("\007\010\014\013")"},
      {" ~", R"(" ~")"},
  };
  for (const Case& c : cases) {
    std::string out;
    proto::append_quoted_string(out, c.in);
    EXPECT_EQ(out, c.quoted) << c.quoted;
  }
  Entity e;
  e.Kind = "a\nb";
  EXPECT_EQ(e.String(), "kind:\"a\\nb\" ");
}

TEST(TextForm, UnknownFields) {
  struct Case {
    const char* name;
    const char* hex;
    const char* text;
  };
  // A key is the field number times 8 plus the wire type: 2D is 45, field 5 as fixed32, and its
  // bytes 01 02 03 04 read little-endian as 0x04030201, or 67305985. 1B and 1C open and close
  // group 3. A key that is itself cut short has no number to print, so its note stands alone.
  // After wire type 6 only the key is consumed, and the following 28 01 still prints as 5:1.
  const Case cases[] = {
      {"varint", "28 96 01", "5:150 "},
      {"varint, largest", "28 FF FF FF FF FF FF FF FF FF 01", "5:18446744073709551615 "},
      {"fixed64, little-endian, unsigned", "29 FF FF FF FF FF FF FF FF", "5:18446744073709551615 "},
      {"fixed64", "29 01 02 03 04 05 06 07 08", "5:578437695752307201 "},
      {"fixed32", "2D 01 02 03 04", "5:67305985 "},
      {"fixed32, unsigned", "2D FF FF FF FF", "5:4294967295 "},
      {"bytes", "2A 03 61 62 63", "5:\"abc\" "},
      {"empty bytes", "2A 00", "5:\"\" "},
      {"group", "1B 08 05 1C", "3 { 1:5 } "},
      {"empty group", "1B 1C", "3 { } "},
      {"nested groups with values", "1B 23 08 05 2A 01 78 24 29 01 00 00 00 00 00 00 00 1C",
       "3 { 4 { 1:5 5:\"x\" } 5:1 } "},
      {"several fields in order", "00 00 28 01 0B 0C 10 02", "0:0 5:1 1 { } 2:2 "},
      {"field number 0", "00 07", "0:7 "},
      // Only possible in bytes set by hand: what does not parse ends the text with a note.
      {"truncated varint", "28 96", "5:/* unexpected EOF */ "},
      {"truncated fixed32", "2D 01", "5:/* unexpected EOF */ "},
      {"truncated bytes", "2A 05 61", "5:/* unexpected EOF */ "},
      {"truncated key", "96", "/* unexpected EOF */ "},
      {"wire type 6", "2E 28 01", "5:/* unknown wire type 6 */ 5:1 "},
      {"end group with no start", "0C 08 01", "} 1:1 "},
  };
  for (const Case& c : cases) {
    std::string out;
    proto::append_unknown_text(out, from_hex(c.hex));
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(TextForm, UnknownBytesEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* quoted;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"apostrophe", "'", R"("'")"},
      {"printable non-ASCII stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls below 0x20", std::string("\0\x01\x1B\x1F", 4), R"("\x00\x01\x1b\x1f")"},
      {"DEL is a non-printable character", "\x7F", R"("\u007f")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space is not printable", "\xC2\xA0", R"("\u00a0")"},
      {"format character", "\xE2\x80\x8B", R"("\u200b")"},
      {"above U+FFFF, not printable", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"invalid bytes one by one", "\xFF\xFE", R"("\xff\xfe")"},
      {"truncated sequence", "\xE2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xC0\x80", R"("\xc0\x80")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"valid after invalid", "\xFF\xC3\xA9", "\"\\xff\xC3\xA9\""},
      {"replacement character itself is printable", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    proto::append_quoted_unknown(out, c.in);
    EXPECT_EQ(out, c.quoted) << c.name;
  }
}

TEST(TextForm, KnownFieldsBeforeUnknownAtEveryLevel) {
  GetEntityReply m;
  // Set first but expected last in the text: the output order does not depend on the order of
  // assignment.
  m.XXX_unrecognized = from_hex("1B 08 05 1C");
  m.Entity = std::make_unique<v1alpha1::Entity>();
  m.Entity->Id = "i";
  m.Entity->XXX_unrecognized = from_hex("2A 02 C3 A9");
  m.Facts.emplace_back();
  m.Facts[0].Value = "\xC3\xA9";
  // The same two bytes C3 A9 appear in both forms here: kept as they are in the entity's unknown
  // field 5, but written in octal in the fact's known value.
  EXPECT_EQ(m.String(), "entity:<id:\"i\" 5:\"\xC3\xA9\" > facts:<value:\"\\303\\251\" > 3 { 1:5 } ");
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
