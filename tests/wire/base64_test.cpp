// Base64 for binary header values: the unpadded encoder, the padded/unpadded decoder, and a
// cross-check against Python's strict binascii decoder.
#include "server/wire/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/command.h"

namespace rpc {
namespace {

TEST(EncodeBinaryHeader, Rfc4648VectorsWithoutPadding) {
  // RFC 4648 §10, padding removed.
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, want] : rows) EXPECT_EQ(encode_binary_header(in), want) << in;
  EXPECT_EQ(encode_binary_header(std::string("\x00\x01\x02", 3)), "AAEC");
  EXPECT_EQ(encode_binary_header("\xfb\xff\xbf"), "+/+/");  // both non-alphanumeric characters
  for (size_t n = 0; n < 20; ++n) EXPECT_EQ(encode_binary_header(std::string(n, 'x')).size(), base64_unpadded_size(n));
}

TEST(EncodeBinaryHeader, AppendKeepsPrefix) {
  std::string out = "prefix:";
  append_base64_unpadded("foobar", out);
  EXPECT_EQ(out, "prefix:Zm9vYmFy");
}

struct DecodeRow {
  std::string text;
  bool ok;
  std::string want;    // when ok
  size_t bad_offset;   // when not ok
};

TEST(DecodeBinaryHeader, PaddingChosenByLength) {
  const DecodeRow rows[] = {
      {"", true, "", 0},
      {"Zg==", true, "f", 0},         // length 4: padded
      {"Zm8=", true, "fo", 0},
      {"Zm9v", true, "foo", 0},
      {"Zg", true, "f", 0},           // length 2: unpadded
      {"Zm8", true, "fo", 0},
      {"Zm9vYg", true, "foob", 0},
      {"Zm9vYmFy", true, "foobar", 0},
      {"+/+/", true, "\xfb\xff\xbf", 0},
      {"Zh==", true, "f", 0},         // non-zero bits after the last byte are tolerated
      {"Zh", true, "f", 0},
      // Failure rows.
      {"Z", false, "", 0},            // one sextet cannot carry a byte
      {"Zm9vY", false, "", 4},
      {"Zg=", false, "", 2},          // "=" in an unpadded value
      {"Z===", false, "", 1},
      {"====", false, "", 0},
      {"Zg=a", false, "", 2},         // padding not at the end
      {"Z=g=", false, "", 1},
      {"Zg==Zg==", false, "", 2},     // padding inside
      {"Zm9-", false, "", 3},         // URL alphabet is not ours
      {"Zm9_", false, "", 3},
      {"Zm 9", false, "", 2},
      {"Zm9v\t", false, "", 4},
      {"Zm9\x80", false, "", 3},
      {std::string("Zm\0v", 4), false, "", 2},
  };
  for (const DecodeRow& r : rows) {
    std::string out = "garbage";
    size_t got = decode_binary_value(r.text, out);
    if (r.ok) {
      EXPECT_EQ(got, kBase64Ok) << r.text;
      EXPECT_EQ(out, r.want) << r.text;
      EXPECT_TRUE(decode_binary_header(r.text, out));
    } else {
      EXPECT_EQ(got, r.bad_offset) << r.text;
      EXPECT_FALSE(decode_binary_header(r.text, out)) << r.text;
    }
  }
}

TEST(DecodeBinaryHeader, PaddedAndUnpaddedFormsAgree) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string unpadded = encode_binary_header(bytes);
    std::string padded = unpadded + std::string((4 - unpadded.size() % 4) % 4, '=');
    std::string a, b;
    ASSERT_EQ(decode_binary_value(padded, a), kBase64Ok) << padded;
    if (unpadded.size() % 4 != 0) {
      ASSERT_EQ(decode_base64(unpadded, Base64Padding::kUnpadded, b), kBase64Ok) << unpadded;
      EXPECT_EQ(a, b);
      // A padded value whose length is not a multiple of 4 is refused, not guessed at.
      std::string c;
      EXPECT_NE(decode_base64(unpadded, Base64Padding::kPadded, c), kBase64Ok);
    }
    EXPECT_EQ(a, bytes);
  }
}

// The error text points at the byte that broke the value: the decoder's offset, in decimal, which
// is where the first character outside the encoding stands.
TEST(DecodeBinaryHeader, ErrorTextNamesTheFirstBadByte) {
  const std::pair<std::string, size_t> rows[] = {
      {"!m9v", 0}, {"Zm9v Zm9vYg", 4}, {"Zm9vYmFyZm9vYmFy-A", 16}, {"Zm9vYmFyZm9v=A==", 12}, {std::string("Zm\0v", 4), 2},
  };
  for (const auto& [text, bad] : rows) {
    std::string out;
    const size_t offset = decode_binary_value(text, out);
    EXPECT_EQ(offset, bad) << text;
    EXPECT_EQ(base64_error_text(offset), "illegal base64 data at input byte " + std::to_string(bad)) << text;
  }
}

// Runs `script` under the system Python with `input` on stdin; returns stdout, or "" with
// `ok` false when it could not run.
std::string run_python(const std::string& script, const std::string& input, bool& ok) {
  char dir_template[] = "/tmp/base64_oracle_XXXXXX";
  ok = false;
  if (mkdtemp(dir_template) == nullptr) return "";
  std::string dir = dir_template;
  std::ofstream(dir + "/oracle.py") << script;
  std::ofstream(dir + "/input.txt") << input;
  std::string cmd = "/usr/bin/python3 " + dir + "/oracle.py < " + dir + "/input.txt";
  std::string out;
  int status = 0;
  if (!testsupport::run_command(cmd, out, status)) return "";
  ok = status == 0;
  std::system(("rm -rf " + dir).c_str());
  return out;
}

using testsupport::compact_hex;

// Python's binascii in strict mode refuses exactly what RFC 4648 refuses, with the same
// tolerance for non-zero trailing bits; unpadded values are given their padding first.
constexpr const char* kOracle = R"PY(
import binascii, sys
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    kind, h = line.split(" ") if " " in line else (line, "")
    data = bytes.fromhex(h)
    if kind == "enc":
        print(binascii.b2a_base64(data, newline=False).decode().rstrip("="))
        continue
    if len(data) % 4 != 0:
        if b"=" in data:
            print("ERR"); continue
        data += b"=" * (-len(data) % 4)
    try:
        print(binascii.a2b_base64(data, strict_mode=True).hex())
    except binascii.Error:
        print("ERR")
)PY";

TEST(Base64Oracle, MatchesPythonStrictDecoding) {
  std::mt19937 rng(11);
  std::vector<std::string> encode_cases, decode_cases;
  for (int i = 0; i < 300; ++i) {
    std::string bytes(rng() % 30, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    encode_cases.push_back(bytes);
  }
  // Mostly alphabet characters, with "=" and a few outsiders often enough to hit every rule.
  const std::string pool = "ABCZabcz09+/====-_ .\x80";
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 13, '\0');
    for (char& c : text) c = rng() % 8 == 0 ? pool[rng() % pool.size()] : pool[rng() % 10];
    decode_cases.push_back(text);
  }
  std::ostringstream input;
  for (const auto& b : encode_cases) input << "enc " << compact_hex(b) << "\n";
  for (const auto& t : decode_cases) input << "dec " << compact_hex(t) << "\n";
  bool ok;
  std::string out = run_python(kOracle, input.str(), ok);
  ASSERT_TRUE(ok) << "python oracle failed to run";
  std::istringstream lines(out);
  std::string line;
  for (const auto& b : encode_cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(encode_binary_header(b), line) << compact_hex(b);
  }
  size_t accepted = 0;
  for (const auto& t : decode_cases) {
    ASSERT_TRUE(std::getline(lines, line));
    std::string got;
    bool decoded = decode_binary_value(t, got) == kBase64Ok;
    EXPECT_EQ(decoded ? compact_hex(got) : "ERR", line) << "input " << compact_hex(t);
    accepted += decoded;
  }
  // The random inputs must exercise both outcomes to mean anything.
  EXPECT_GT(accepted, 100u);
  EXPECT_LT(accepted, decode_cases.size() - 100);
}

}  // namespace
}  // namespace rpc
