// google.rpc.Status binary form: encoder, decoder (proto3 rules), the log text, and a
// cross-check against Python protobuf with the message compiled by protoc at test time.
#include "server/wire/rpc_status_proto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace rpc {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string encode(const Status& s) {
  std::string out;
  proto::Error err = encode_rpc_status(s, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

Status with_details(uint32_t code, std::string msg, std::vector<Any> details) {
  Status s(code, std::move(msg));
  s.details = std::move(details);
  return s;
}

bool same(const Status& a, const Status& b) {
  if (a.code != b.code || a.message != b.message || a.details.size() != b.details.size()) return false;
  for (size_t i = 0; i < a.details.size(); ++i)
    if (a.details[i].type_url != b.details[i].type_url || a.details[i].value != b.details[i].value) return false;
  return true;
}

TEST(EncodeRpcStatus, ExactBytes) {
  struct Row {
    Status status;
    std::string want;
  } rows[] = {
      {Status(), ""},  // every field at its default
      {Status(Code::Internal, ""), bytes({0x08, 0x0d})},
      {Status(Code::OK, "hi"), bytes({0x12, 0x02, 'h', 'i'})},
      {Status(300u, ""), bytes({0x08, 0xac, 0x02})},
      // int32 -1: sign-extended to ten bytes.
      {Status(0xFFFFFFFFu, ""), bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {with_details(5, "x", {Any{"t/a", "\x01"}}),
       bytes({0x08, 0x05, 0x12, 0x01, 'x', 0x1a, 0x08, 0x0a, 0x03, 't', '/', 'a', 0x12, 0x01, 0x01})},
      {with_details(0, "", {Any{}, Any{"", "v"}}), bytes({0x1a, 0x00, 0x1a, 0x03, 0x12, 0x01, 'v'})},
  };
  for (const Row& r : rows) EXPECT_EQ(encode(r.status), r.want);
}

TEST(EncodeRpcStatus, RefusesInvalidUtf8AndLeavesOutputAlone) {
  const Status rows[] = {
      Status(Code::Internal, "\xFF"),
      Status(Code::Internal, "caf\xC3"),
      with_details(1, "ok", {Any{"good", "\xFF is fine in bytes"}, Any{"bad\xC0\xAF", ""}}),
  };
  for (const Status& s : rows) {
    std::string out = "kept";
    proto::Error err = encode_rpc_status(s, out);
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("invalid UTF-8"), std::string::npos) << err.text();
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  EXPECT_FALSE(encode_rpc_status(with_details(1, "caf\xC3\xA9", {Any{"t", "\xFF"}}), out));
}

TEST(DecodeRpcStatus, AcceptsProto3Forms) {
  struct Row {
    std::string in;
    Status want;
  } rows[] = {
      {"", Status()},
      {bytes({0x08, 0x0d}), Status(Code::Internal, "")},
      {bytes({0x08, 0x0d, 0x08, 0x05}), Status(Code::NotFound, "")},  // last value wins
      {bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), Status(0xFFFFFFFFu, "")},
      {bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}), Status(0u, "")},  // int32 keeps the low 32 bits
      {bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'}), Status(Code::OK, "b")},
      // Unknown fields of every wire type are skipped, also a nested group.
      {bytes({0x20, 0x01, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x32, 0x01, 'z', 0x3d, 1, 2, 3, 4, 0x43, 0x48, 0x01, 0x53,
              0x54, 0x44, 0x08, 0x02}),
       Status(Code::Unknown, "")},
      // A known field number with another wire type is skipped as unknown.
      {bytes({0x0a, 0x01, 'x', 0x10, 0x05, 0x08, 0x03}), Status(Code::InvalidArgument, "")},
      {bytes({0x1a, 0x08, 0x0a, 0x03, 't', '/', 'a', 0x12, 0x01, 0x01, 0x1a, 0x00}),
       with_details(0, "", {Any{"t/a", "\x01"}, Any{}})},
      // Inside Any: unknown fields skipped, last type_url wins.
      {bytes({0x1a, 0x0a, 0x0a, 0x01, 'a', 0x18, 0x07, 0x0a, 0x01, 'b', 0x12, 0x00}), with_details(0, "", {Any{"b", ""}})},
  };
  for (const Row& r : rows) {
    Status got(Code::DataLoss, "stale");
    got.details.push_back(Any{"stale", "stale"});
    proto::Error err = decode_rpc_status(r.in, got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(same(got, r.want)) << rpc_status_text(got);
  }
}

TEST(DecodeRpcStatus, RefusesMalformedInput) {
  const std::string rows[] = {
      bytes({0x08}),                                  // varint missing
      bytes({0x08, 0x80}),                            // varint cut short
      bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),  // 10th byte too big
      bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),  // 11 bytes
      bytes({0x12, 0x05, 'a'}),                       // length past the end
      bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}),    // huge length
      bytes({0x12, 0x01, 0xff}),                      // message not UTF-8
      bytes({0x1a, 0x03, 0x0a, 0x01, 0xc3}),          // type_url not UTF-8
      bytes({0x1a, 0x02, 0x0a, 0x05}),                // Any field runs past the Any
      bytes({0x00, 0x01}),                            // field number 0
      bytes({0x0e}),                                  // wire type 6
      bytes({0x0f}),                                  // wire type 7
      bytes({0x44}),                                  // end group without start
      bytes({0x43, 0x08, 0x01}),                      // group never closed
      bytes({0x43, 0x54}),                            // group closed with another number
      bytes({0x43, 0x53, 0x44, 0x54}),                // groups closed crosswise
      bytes({0x29, 1, 2, 3}),                         // fixed64 cut short
      bytes({0x3d, 1, 2}),                            // fixed32 cut short
      bytes({0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}),    // field number above 2^29-1
  };
  for (const std::string& in : rows) {
    Status got;
    EXPECT_TRUE(decode_rpc_status(in, got)) << testing::PrintToString(in);
  }
}

TEST(DecodeRpcStatus, DeepGroupsAreBoundedNotRecursed) {
  std::string ok, deep;
  for (int i = 0; i < kMaxSkippedGroupDepth; ++i) ok.push_back(0x43);
  for (int i = 0; i < kMaxSkippedGroupDepth; ++i) ok.push_back(0x44);
  Status got;
  EXPECT_FALSE(decode_rpc_status(ok, got));
  for (int i = 0; i < 100000; ++i) deep.push_back(0x43);
  EXPECT_TRUE(decode_rpc_status(deep, got));
}

TEST(RpcStatusText, ReadableAndQuoted) {
  EXPECT_EQ(rpc_status_text(Status(Code::Internal, "boom")), "code:13 message:\"boom\"");
  EXPECT_EQ(rpc_status_text(with_details(3, "a\xFF", {Any{"t/x", "\x01"}})),
            "code:3 message:\"a\\xff\" details:{type_url:\"t/x\" value:\"\\x01\"}");
}

// ---- Python protobuf as an independent implementation ----

constexpr const char* kProto = R"(syntax = "proto3";
package google.rpc;
import "google/protobuf/any.proto";
message Status {
  int32 code = 1;
  string message = 2;
  repeated google.protobuf.Any details = 3;
}
)";

// Each input line: "dec <hex>" (bytes to parse and describe) or "mk <code> <hex msg> <n> (<hex url> <hex value>)*"
// (a status to serialize); "-" stands for an empty hex string. Output: one line per input.
constexpr const char* kOracle = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
import status_pb2
from google.protobuf import message
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    f = line.split(" ")
    if f[0] == "dec":
        s = status_pb2.Status()
        try:
            s.ParseFromString(bytes.fromhex(f[1] if len(f) > 1 and f[1] != "-" else ""))
        except (message.DecodeError, UnicodeDecodeError):
            print("ERR"); continue
        parts = [str(s.code & 0xffffffff), s.message.encode().hex(), str(len(s.details))]
        for d in s.details:
            parts += [d.type_url.encode().hex() or "-", d.value.hex() or "-"]
        print(" ".join(parts))
    else:
        s = status_pb2.Status(code=int(f[1]), message=bytes.fromhex(f[2] if f[2] != "-" else "").decode())
        n = int(f[3])
        for i in range(n):
            d = s.details.add()
            d.type_url = bytes.fromhex(f[4 + 2 * i] if f[4 + 2 * i] != "-" else "").decode()
            d.value = bytes.fromhex(f[5 + 2 * i] if f[5 + 2 * i] != "-" else "")
        print(s.SerializeToString(deterministic=True).hex() or "-")
)PY";

// The Python side's form: lower-case hex, "-" for no bytes.
std::string hex(std::string_view s) { return s.empty() ? "-" : testsupport::compact_hex(s); }

std::string describe(const Status& s) {
  std::string out = std::to_string(s.code) + " " + (s.message.empty() ? "" : hex(s.message)) + " " +
                    std::to_string(s.details.size());
  for (const Any& a : s.details) out += " " + hex(a.type_url) + " " + hex(a.value);
  return out;
}

class PythonProtobuf : public testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/rpc_status_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    std::ofstream(dir_ + "/status.proto") << kProto;
    std::ofstream(dir_ + "/oracle.py") << kOracle;
    std::string cmd = "cd " + dir_ + " && protoc -I. -I/usr/include --python_out=. status.proto";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "protoc failed";
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::vector<std::string> run(const std::string& input) {
    std::ofstream(dir_ + "/input.txt") << input;
    // The pure-Python parser: the C++-backed one stops silently at a stray end-group tag
    // ("Not all data was converted") where the encoding rules call it an error.
    std::string cmd = "PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python /usr/bin/python3 " + dir_ + "/oracle.py " + dir_ +
                      " < " + dir_ + "/input.txt";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    if (p == nullptr) return lines;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "python oracle failed";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string dir_;
};

std::string random_text(std::mt19937& rng, bool utf8) {
  const std::string pool[] = {"a", "Z", "/", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string s;
  int n = rng() % 6;
  for (int i = 0; i < n; ++i) {
    if (utf8)
      s += pool[rng() % std::size(pool)];
    else
      s.push_back(static_cast<char>(rng()));
  }
  return s;
}

TEST_F(PythonProtobuf, EncodingMatchesAndDecodesBack) {
  std::mt19937 rng(5);
  std::vector<Status> statuses;
  const uint32_t codes[] = {0, 1, 13, 16, 127, 128, 300, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  // One rng call per statement, so every compiler draws the same cases.
  for (int i = 0; i < 200; ++i) {
    uint32_t code = codes[rng() % std::size(codes)];
    Status s(code, random_text(rng, true));
    int n = rng() % 3;
    for (int k = 0; k < n; ++k) {
      std::string url = random_text(rng, true);
      std::string value = random_text(rng, false);
      s.details.push_back(Any{url, value});
    }
    statuses.push_back(std::move(s));
  }
  std::ostringstream input;
  for (const Status& s : statuses) {
    input << "mk " << static_cast<int32_t>(s.code) << " " << hex(s.message) << " " << s.details.size();
    for (const Any& a : s.details) input << " " << hex(a.type_url) << " " << hex(a.value);
    input << "\n";
  }
  for (const Status& s : statuses) input << "dec " << hex(encode(s)) << "\n";
  std::vector<std::string> lines = run(input.str());
  ASSERT_EQ(lines.size(), 2 * statuses.size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(hex(encode(statuses[i])), lines[i]) << rpc_status_text(statuses[i]);
    EXPECT_EQ(describe(statuses[i]), lines[statuses.size() + i]);
    Status back;
    ASSERT_FALSE(decode_rpc_status(encode(statuses[i]), back));
    EXPECT_TRUE(same(back, statuses[i]));
  }
}

TEST_F(PythonProtobuf, GroupsEndWithTheirOwnFieldNumber) {
  // Unknown groups are skipped only when each end tag closes the innermost open group with the
  // same field number; counting depth alone would take the crossed and mismatched ones.
  const struct {
    const char* hex;  // the Status bytes
    const char* want;  // describe() of the result, or ERR
  } rows[] = {
      {"4344", "0  0"},                  // empty group 8
      {"43535444", "0  0"},              // group 10 inside group 8
      {"4308015444", "ERR"},             // group 8, a varint, closed by 10
      {"4354", "ERR"},                   // group 8 closed by 10
      {"43534454", "ERR"},               // groups 8 and 10 closed crosswise
      {"435354", "ERR"},                 // the inner one closed, the outer never
      {"0b0c0805", "5  0"},              // a group under the number of a known field
      {"830184010805", "5  0"},          // group 16: two-byte tags
      {"8301840208", "ERR"},             // group 16 closed by 32
      {"1a024344", "0  1 - -"},          // inside an Any
      {"1a024354", "ERR"},
  };
  std::ostringstream input;
  for (const auto& row : rows) input << "dec " << row.hex << "\n";
  const std::vector<std::string> lines = run(input.str());
  ASSERT_EQ(lines.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].hex);
    Status got;
    proto::Error err = decode_rpc_status(testsupport::from_hex(rows[i].hex), got);
    EXPECT_EQ(err ? "ERR" : describe(got), rows[i].want) << err.text();
    EXPECT_EQ(lines[i], rows[i].want) << "Python protobuf";
  }
}

TEST_F(PythonProtobuf, DecoderAgreesOnMutatedInput) {
  // Flip, insert and drop bytes of valid encodings; both decoders must agree on acceptance and
  // on the fields they read. (Python's parser checks UTF-8 in proto3 strings, as we do.)
  std::mt19937 rng(9);
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    uint32_t code = rng() % 20;
    Status s(code, random_text(rng, true));
    if (rng() % 2) {
      std::string url = random_text(rng, true);
      std::string value = random_text(rng, false);
      s.details.push_back(Any{url, value});
    }
    std::string b = encode(s);
    int edits = 1 + rng() % 3;
    for (int e = 0; e < edits && !b.empty(); ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<char>(rng()); break;
        case 1: b.insert(b.begin() + at, static_cast<char>(rng())); break;
        case 2: b.erase(at, 1); break;
      }
    }
    inputs.push_back(b);
  }
  std::ostringstream input;
  for (const auto& b : inputs) input << "dec " << hex(b) << "\n";
  std::vector<std::string> lines = run(input.str());
  ASSERT_EQ(lines.size(), inputs.size());
  size_t rejected = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Status got;
    proto::Error err = decode_rpc_status(inputs[i], got);
    rejected += static_cast<bool>(err);
    // Python's pure parser takes field numbers past 2^29-1 as unknown fields; the encoding
    // rules, and the C++ and Go parsers, refuse them as we do.
    if (err && err.text().ends_with("invalid field number") && lines[i] != "ERR") continue;
    EXPECT_EQ(err ? "ERR" : describe(got), lines[i]) << hex(inputs[i]);
  }
  EXPECT_GT(rejected, 20u);
  EXPECT_LT(rejected, inputs.size() - 20);
}

}  // namespace
}  // namespace rpc
