// Decoding of the Inventory messages (lib/proto/decode): the example tables, unknown-field
// keeping, merging of repeated fields, UTF-8 checks, every error text, and bounds on reading,
// allocation and nesting.
#include "lib/proto/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"
#include "tests/support/bytes.h"

// Allocation tracking for the "no allocation beyond what the input justifies" rows. Only counts
// while a test switches it on, on that test's thread.
namespace {
thread_local bool g_tracking = false;
// Largest single request, in bytes, since the running test last zeroed it; switching tracking on
// does not clear it.
thread_local size_t g_largest_allocation = 0;
// Sum of all requested sizes while tracking. Deletes do not lower it, so buffers dropped while a
// vector grows stay counted.
thread_local size_t g_total_allocated = 0;
}  // namespace

// g++ takes malloc/free inside replacement operators for a mismatch; they are the pair here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator for the whole test program. The body must not allocate through new
// itself, or it would call itself without end; it touches just malloc and the thread-local
// counters.
void* operator new(size_t n) {
  if (g_tracking) {
    g_total_allocated += n;
    if (n > g_largest_allocation) g_largest_allocation = n;
  }
  // malloc(0) may return null, which would look like exhausted memory here, while operator new has
  // to return a usable pointer even for size zero. Hence the minimum of one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc in the replacement above, so both forms of delete have to hand it
// to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::as_span;
using testsupport::from_hex;
using testsupport::to_hex;

// Unlike the other error texts this one has no "proto: " prefix. The tests compare whole strings,
// so the exact wording matters.
constexpr const char* kEOF = "unexpected EOF";
// UTF-8 errors carry the full name of the message and the field name in its .proto spelling,
// include_facts, not the C++ member IncludeFacts.
constexpr const char* kIncludeFactsUtf8 =
    "proto: field \"trelvik.quendaris.inventory.v1alpha1.GetEntityRequest.include_facts\" contains invalid UTF-8";
constexpr const char* kKindUtf8 = "proto: field \"trelvik.quendaris.inventory.v1alpha1.Entity.kind\" contains invalid UTF-8";
constexpr const char* kIdUtf8 = "proto: field \"trelvik.quendaris.inventory.v1alpha1.Entity.id\" contains invalid UTF-8";
constexpr const char* kNameUtf8 = "proto: field \"trelvik.quendaris.inventory.v1alpha1.Fact.name\" contains invalid UTF-8";
constexpr const char* kValueUtf8 = "proto: field \"trelvik.quendaris.inventory.v1alpha1.Fact.value\" contains invalid UTF-8";

// One row of a decoding table. Rows that expect an error leave out text and reencoded, because
// run_table stops comparing after the error.
struct DecodeCase {
  const char* name;
  const char* in;         // hex
  const char* error;      // "" when decoding succeeds
  const char* text = "";       // String() of the result
  const char* reencoded = "";  // hex of the result encoded again
};

// What decode_as observed. An empty error means that both decoding and encoding again succeeded;
// after a decoding error the other two strings stay empty.
struct Outcome {
  std::string error;
  std::string text;
  std::string reencoded;
};

// Decodes into a fresh T, then takes the text form and encodes the message again, so one row
// checks decoder, printer and encoder together. A decoding error returns at once, because the
// content of a half-decoded message is not part of the table's checks.
template <class T>
Outcome decode_as(const std::string& in) {
  T m;
  Outcome o;
  if (proto::Error e = proto::Codec::Unmarshal(as_span(in), &m)) {
    o.error = e.text();
    return o;
  }
  o.text = m.String();
  std::string out;
  // The prefix keeps a failure to encode from being mistaken for a decoding error: no row expects
  // such a text, so run_table reports it as a mismatch.
  if (proto::Error e = proto::Codec::Marshal(&m, out)) o.error = "re-encoding: " + e.text();
  o.reencoded = to_hex(out);
  return o;
}

// Uses EXPECT throughout, so a failing row is reported under its name and the rows after it still
// run.
template <class T>
void run_table(const DecodeCase* begin, const DecodeCase* end) {
  for (const DecodeCase* c = begin; c != end; ++c) {
    const Outcome o = decode_as<T>(from_hex(c->in));
    EXPECT_EQ(o.error, c->error) << c->name;
    if (*c->error != '\0') continue;
    EXPECT_EQ(o.text, c->text) << c->name;
    EXPECT_EQ(o.reencoded, c->reencoded) << c->name;
  }
}

// A key is the field number times 8 plus the wire type. In "28 96 01 0A 00", 28 is field 5 as a
// varint and 96 01 is 22 + 1 * 128 = 150; the entity follows it in the input but precedes it in
// the re-encoding, where unknown fields come last. Keys of unknown fields are rewritten in
// shortest form, their values are not: A8 00 becomes 28, yet 96 81 80 00 stays. An invalid
// include_facts is noted while reading goes on, so a later malformed field replaces it; an invalid
// string inside the entity ends the outer message at once.
const DecodeCase kRequestCases[] = {
    // The decoding examples.
    {"empty input", "", "", "", ""},
    {"unknown before entity", "28 96 01 0A 00", "", "entity:<> 5:150 ", "0A 00 28 96 01"},
    {"entity twice merges", "0A 03 0A 01 61 0A 03 12 01 62", "", "entity:<kind:\"a\" id:\"b\" > ",
     "0A 06 0A 01 61 12 01 62"},
    {"last kind wins even when empty", "0A 05 0A 01 61 0A 00", "", "entity:<> ", "0A 00"},
    {"include_facts in order", "12 01 78 12 01 79", "", "include_facts:\"x\" include_facts:\"y\" ", "12 01 78 12 01 79"},
    {"non-shortest length", "12 81 00 78", "", "include_facts:\"x\" ", "12 01 78"},
    {"known number, varint wire type", "08 01", "", "1:1 ", "08 01"},
    {"non-shortest key re-encoded shortest", "A8 00 96 01", "", "5:150 ", "28 96 01"},
    {"field number 0", "00 00", "", "0:0 ", "00 00"},
    {"group under field 1", "0B 08 01 0C", "", "1 { 1:1 } ", "0B 08 01 0C"},
    // Further successes.
    {"empty include_facts element", "12 00", "", "include_facts:\"\" ", "12 00"},
    {"ten-byte unknown varint", "28 FF FF FF FF FF FF FF FF FF 01", "", "5:18446744073709551615 ",
     "28 FF FF FF FF FF FF FF FF FF 01"},
    {"unknown varint value kept as received", "28 96 81 80 00", "", "5:150 ", "28 96 81 80 00"},
    {"nested unknown stays nested", "0A 02 28 01", "", "entity:<5:1 > ", "0A 02 28 01"},
    {"second entity adds its unknowns after", "0A 02 28 01 0A 02 30 02", "", "entity:<5:1 6:2 > ",
     "0A 04 28 01 30 02"},
    {"known fields first, unknowns in order", "28 01 12 01 78 0A 00 30 02", "", "entity:<> include_facts:\"x\" 5:1 6:2 ",
     "0A 00 12 01 78 28 01 30 02"},
    {"known number, fixed64 wire type", "11 01 02 03 04 05 06 07 08", "", "2:578437695752307201 ",
     "11 01 02 03 04 05 06 07 08"},
    {"known number, fixed32 wire type", "15 FF FF FF FF", "", "2:4294967295 ", "15 FF FF FF FF"},
    {"known number as empty group", "0B 0C", "", "1 { } ", "0B 0C"},
    {"group closed by another number", "1B 08 01 24", "", "3 { 1:1 } ", "1B 08 01 24"},
    {"nested groups", "1B 23 08 05 24 1C", "", "3 { 4 { 1:5 } } ", "1B 23 08 05 24 1C"},
    {"unknown bytes, printable non-ASCII", "1A 02 C3 A9", "", "3:\"\xC3\xA9\" ", "1A 02 C3 A9"},
    {"largest field number", "F8 FF FF FF FF FF FF FF FF 01 00", "", "2305843009213693951:0 ",
     "F8 FF FF FF FF FF FF FF FF 01 00"},
    {"valid four-byte UTF-8", "12 04 F0 9F 98 80", "", "include_facts:\"\\360\\237\\230\\200\" ", "12 04 F0 9F 98 80"},
    // The error examples.
    {"length past the end", "0A 01", kEOF},
    {"length past the end inside the entity", "0A 02 0A 05", kEOF},
    {"group never closed", "0B 08 01", kEOF},
    {"wire type 4", "0C", "proto: can't skip unknown wire type 4"},
    {"wire type 6", "0E", "proto: can't skip unknown wire type 6"},
    {"invalid include_facts", "12 01 FF", kIncludeFactsUtf8},
    {"nested error replaces the noted one", "12 01 FF 0A 03 0A 01 FE", kKindUtf8},
    // Further failures.
    {"wire type 7", "0F", "proto: can't skip unknown wire type 7"},
    {"wire type 4 under a field number of its own", "2C", "proto: can't skip unknown wire type 4"},
    {"wire type 6 with a value after it", "2E 00", "proto: can't skip unknown wire type 6"},
    {"length one past the rest", "12 02 78", kEOF},
    {"ten-byte varint, tenth byte 2", "28 FF FF FF FF FF FF FF FF FF 02", kEOF},
    {"eleven-byte varint", "28 80 80 80 80 80 80 80 80 80 80 00", kEOF},
    {"key truncated", "80", kEOF},
    {"key with tenth byte 2", "FF FF FF FF FF FF FF FF FF 02", kEOF},
    {"unknown varint missing", "28", kEOF},
    {"unknown fixed64 short", "29 01 02 03", kEOF},
    {"unknown fixed32 short", "2D 01", kEOF},
    {"unknown bytes short", "2A 05 61", kEOF},
    {"known length truncated", "12 80", kEOF},
    {"length of 2^64-1", "12 FF FF FF FF FF FF FF FF FF 01 78", kEOF},
    {"wire type 6 inside a group", "0B 0E 0C", kEOF},
    {"inner group never closed", "0B 13 0C", kEOF},
    {"key truncated inside the entity", "0A 01 FF", kEOF},
    {"wire type 4 inside the entity", "0A 02 0C 00", "proto: can't skip unknown wire type 4"},
    {"invalid kind ends decoding at once", "0A 03 0A 01 FF 0C", kKindUtf8},
    {"invalid id", "0A 06 0A 01 61 12 01 FE", kIdUtf8},
    {"first invalid string of the entity wins", "0A 06 0A 01 FE 12 01 FF", kKindUtf8},
    {"later invalid entity does not replace its own first", "0A 03 0A 01 FF 0A 03 12 01 FE", kKindUtf8},
    {"first invalid include_facts is reported after the rest is read", "12 01 FF 12 01 78 28 01", kIncludeFactsUtf8},
    {"a malformed field after an invalid string wins", "12 01 FF 0C", "proto: can't skip unknown wire type 4"},
    {"truncation after an invalid string wins", "12 01 FF 0B", kEOF},
    {"overlong form", "12 02 C0 80", kIncludeFactsUtf8},
    {"encoded surrogate", "12 03 ED A0 80", kIncludeFactsUtf8},
    {"above U+10FFFF", "12 04 F4 90 80 80", kIncludeFactsUtf8},
    {"truncated sequence", "12 02 E2 82", kIncludeFactsUtf8},
};

TEST(DecodeRequest, Table) { run_table<GetEntityRequest>(std::begin(kRequestCases), std::end(kRequestCases)); }

// Facts behave differently from the entity: a repeated entity field merges into the one held,
// while each fact field appends a new element. So 12 03 0A 01 61 12 03 12 01 62 gives two facts,
// one with just a name and one with just a value.
const DecodeCase kReplyCases[] = {
    {"empty", "", "", "", ""},
    {"one fact", "12 06 0A 01 6E 12 01 76", "", "facts:<name:\"n\" value:\"v\" > ", "12 06 0A 01 6E 12 01 76"},
    {"entity, fact and empty fact", "0A 06 0A 01 6B 12 01 69 12 06 0A 01 6E 12 01 76 12 00", "",
     "entity:<kind:\"k\" id:\"i\" > facts:<name:\"n\" value:\"v\" > facts:<> ",
     "0A 06 0A 01 6B 12 01 69 12 06 0A 01 6E 12 01 76 12 00"},
    {"facts are not merged", "12 03 0A 01 61 12 03 12 01 62", "", "facts:<name:\"a\" > facts:<value:\"b\" > ",
     "12 03 0A 01 61 12 03 12 01 62"},
    {"unknown inside a fact stays there", "12 02 28 01 30 02", "", "facts:<5:1 > 6:2 ", "12 02 28 01 30 02"},
    {"invalid name", "12 03 0A 01 FF", kNameUtf8},
    {"invalid value", "12 03 12 01 FF", kValueUtf8},
    {"wire type 4 inside a fact", "12 01 0C", "proto: can't skip unknown wire type 4"},
    {"fact length past the end", "12 07 0A 01 6E 12 01 76", kEOF},
};

TEST(DecodeReply, Table) { run_table<GetEntityReply>(std::begin(kReplyCases), std::end(kReplyCases)); }

// Calls the message's own XXX_Unmarshal, where an invalid string is noted and returned after the
// last field. Kind therefore holds the raw FF byte, and the id behind it is decoded too.
TEST(DecodeEntity, InvalidStringsAreStoredAllTheSame) {
  Entity e;
  const std::string in = from_hex("0A 01 FF 12 01 62");
  EXPECT_EQ(e.XXX_Unmarshal(as_span(in)).text(), kKindUtf8);
  EXPECT_EQ(e.Kind, "\xFF");
  EXPECT_EQ(e.Id, "b");  // decoding went on to the end of the message
}

TEST(DecodeRequest, UnknownBytesLandInTheRightMessage) {
  GetEntityRequest m;
  // The request gets field 5 with its key shortened from A8 00 to 28, then the entity of length 4,
  // then a group under field 1. Inside the entity, 28 01 is unknown to it and 0A 00 is an empty
  // kind.
  const std::string in = from_hex("A8 00 96 01 0A 04 28 01 0A 00 0B 08 01 0C");
  ASSERT_FALSE(m.XXX_Unmarshal(as_span(in)));
  EXPECT_EQ(to_hex(m.XXX_unrecognized), "28 96 01 0B 08 01 0C");
  ASSERT_NE(m.Entity, nullptr);
  EXPECT_EQ(to_hex(m.Entity->XXX_unrecognized), "28 01");
  EXPECT_EQ(m.Entity->Kind, "");
}

// XXX_Unmarshal does not reset, in contrast to Codec::Unmarshal. Strings present in the input
// overwrite, absent ones stay, repeated elements append and unknown bytes go after those already
// held: id turns from "old" to "b" while kind keeps "a".
TEST(DecodeRequest, AddsToWhatTheMessageHolds) {
  GetEntityRequest m;
  m.Entity = std::make_unique<Entity>();
  m.Entity->Kind = "a";
  m.Entity->Id = "old";
  m.IncludeFacts = {"x"};
  m.XXX_unrecognized = from_hex("28 01");
  const std::string in = from_hex("0A 03 12 01 62 12 01 79 30 02");
  ASSERT_FALSE(m.XXX_Unmarshal(as_span(in)));
  EXPECT_EQ(m.String(), "entity:<kind:\"a\" id:\"b\" > include_facts:\"x\" include_facts:\"y\" 5:1 6:2 ");
}

TEST(DecodeRequest, EveryPrefixDecodesOrEndsWithUnexpectedEOF) {
  // Each prefix is copied to a buffer of its own size, so reading past it trips the sanitizers.
  for (const DecodeCase& c : kRequestCases) {
    // Rows that fail as a whole are left out, since their prefixes may end with errors other than
    // the unexpected EOF asserted below.
    if (*c.error != '\0') continue;
    const std::string in = from_hex(c.in);
    // Starts at the empty prefix and stops one byte short of the full input, which the table test
    // already covers.
    for (size_t cut = 0; cut < in.size(); ++cut) {
      const std::string part = in.substr(0, cut);
      GetEntityRequest m;
      const proto::Error e = proto::Codec::Unmarshal(as_span(part), &m);
      // Success is also a correct result, when the cut falls between two fields: 12 01 78 12 01 79
      // cut at 3 is a complete message with one element.
      if (e) {
        EXPECT_EQ(e.text(), kEOF) << c.name << " cut at " << cut;
      }
    }
  }
}

// FF FF FF FF 07 is the varint for 2^31-1, with just four bytes left behind it. A decoder that
// reserved the announced length before comparing it with the rest would ask for 2 GB.
TEST(DecodeRequest, HugeAnnouncedLengthFailsBeforeAllocating) {
  const char* inputs[] = {
      "0A FF FF FF FF 07 0A 00 0A 00",        // entity of 2 GB
      "12 FF FF FF FF 07 78 78 78 78",        // include_facts element of 2 GB
      "2A FF FF FF FF 07 78 78 78 78",        // unknown bytes of 2 GB
      "12 FF FF FF FF FF FF FF FF 01 78",     // 2^57-1 bytes
  };
  for (const char* hex : inputs) {
    const std::string in = from_hex(hex);
    GetEntityRequest m;
    // Cleared for every input, so a large request from one row cannot be blamed on the next.
    g_largest_allocation = 0;
    g_tracking = true;
    const proto::Error e = m.XXX_Unmarshal(as_span(in));
    // Switched off before the checks, because the assertions may allocate strings of their own
    // that would be counted.
    g_tracking = false;
    EXPECT_EQ(e.text(), kEOF) << hex;
    // Tight enough to cover the first row as well: with 32-byte strings an Entity, holding kind,
    // id and unknown bytes, is larger than 64 bytes, so the length has to be checked before the
    // entity is created.
    EXPECT_LT(g_largest_allocation, 64u) << hex;
  }
}

TEST(DecodeRequest, AllocationStaysProportionalToTheInput) {
  // 100000 empty include_facts elements: two input bytes each.
  std::string in;
  // Built before tracking starts, so the input's own growth is not charged to the decoder.
  for (int i = 0; i < 100000; ++i) in += from_hex("12 00");
  GetEntityRequest m;
  // The limit below is 64 * 200000 = 12.8 million bytes. The final elements need 3.2 million at 32
  // bytes each, and a list that doubles its capacity requests about 8.4 million over all its
  // steps, since replaced buffers stay in the sum.
  g_total_allocated = 0;
  g_tracking = true;
  ASSERT_FALSE(m.XXX_Unmarshal(as_span(in)));
  g_tracking = false;
  EXPECT_EQ(m.IncludeFacts.size(), 100000u);
  // The list's geometric growth, 32-byte strings: well under 64 bytes per input byte.
  EXPECT_LT(g_total_allocated, 64 * in.size());
}

// A decoder or printer that called itself once per group level would risk running out of stack at
// this depth.
TEST(DecodeRequest, MillionLevelGroupIsKeptAndPrints) {
  constexpr size_t kDepth = 1'000'000;
  // 0B opens a group under field 1 and 0C closes one, so the input is a million openings followed
  // by as many closings.
  std::string in(kDepth, '\x0B');
  in.append(kDepth, '\x0C');
  GetEntityRequest m;
  ASSERT_FALSE(m.XXX_Unmarshal(as_span(in)));
  EXPECT_EQ(m.XXX_unrecognized, in);
  const std::string text = m.String();  // the text form scans groups flat as well
  // Each opening prints "1 { ", four characters, and each closing prints "} ", two, so the text
  // has 6,000,000 characters.
  EXPECT_EQ(text.size(), kDepth * 4 + kDepth * 2);
  EXPECT_EQ(text.substr(0, 8), "1 { 1 { ");
  EXPECT_EQ(text.substr(text.size() - 4), "} } ");

  // One closing byte fewer leaves the outermost group open, which must be noticed at the very end
  // of the input.
  in.pop_back();
  GetEntityRequest unclosed;
  EXPECT_EQ(unclosed.XXX_Unmarshal(as_span(in)).text(), kEOF);
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
