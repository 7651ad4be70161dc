// Request header blocks: the HTTP/2 field rules, header-list truncation, the request table,
// repeated fields, and the verdict with its RST_STREAM code. libnghttp2's own field checks
// serve as an independent oracle for the name and value rules.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <random>
#include <string>
#include <vector>

#include "server/wire/base64.h"
#include "server/wire/last_request.h"
#include "server/wire/request_headers.h"
#include "server/wire/rpc_status_proto.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace rpc {
namespace {

using h2::ErrorCode;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  bool accepted = false;
  RequestRecord record;
  Rejection rejection;
  std::string violation;
  bool truncated = false;
};

Outcome decode_with(RequestBlockDecoder& d, const Fields& fields) {
  Outcome o;
  d.reset();
  for (const auto& [n, v] : fields) d.on_field(n, v);
  o.violation = std::string(d.field_rule_violation());
  o.truncated = d.truncated();
  o.accepted = d.verdict(o.record, o.rejection);
  return o;
}

Outcome decode(const Fields& fields) {
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  return decode_with(d, fields);
}

// The fields a typical client sends, before the test's own.
Fields grpc_block(Fields extra = {}) {
  Fields f = {{":method", "POST"},
              {":scheme", "http"},
              {":path", "/pkg.Svc/Method"},
              {":authority", "localhost:50051"},
              {"content-type", "application/grpc"},
              {"te", "trailers"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

Fields metadata_of(const Outcome& o) {
  Fields f;
  for (const auto& [n, v] : o.record.metadata.entries()) f.emplace_back(n, v);
  return f;
}

// ---- Field rules ----

struct RuleRow {
  const char* what;
  Fields fields;
  const char* violation;  // nullptr: no violation
};

TEST(RequestFieldRules, ViolationsEndTheStreamWithProtocolError) {
  const RuleRow rows[] = {
      {"upper-case name", grpc_block({{"Foo", "x"}}), "invalid header field name \"Foo\""},
      {"upper-case letter inside", grpc_block({{"x-fOo", "x"}}), "invalid header field name \"x-fOo\""},
      {"CR in value", grpc_block({{"x-a", "a\rb"}}), "invalid header field value for \"x-a\""},
      {"LF in value", grpc_block({{"x-a", "a\nb"}}), "invalid header field value for \"x-a\""},
      {"NUL in value", grpc_block({{"x-a", std::string("a\0b", 3)}}), "invalid header field value for \"x-a\""},
      {"DEL in value", grpc_block({{"x-a", "\x7F"}}), "invalid header field value for \"x-a\""},
      {"bad value in a pseudo-header", {{":path", "/a\r"}}, "invalid header field value for \":path\""},
      {"unknown pseudo-header", {{":foo", "x"}, {"content-type", "application/grpc"}}, "invalid pseudo-header \":foo\""},
      {"upper-case pseudo-header", {{":Path", "/x"}}, "invalid pseudo-header \":Path\""},
      {"bare colon", {{":", "x"}}, "invalid pseudo-header \":\""},
      {"duplicate :path", {{":path", "/a"}, {":path", "/b"}, {"content-type", "application/grpc"}},
       "duplicate pseudo-header \":path\""},
      {"duplicate :status", {{":status", "200"}, {":status", "200"}}, "duplicate pseudo-header \":status\""},
      {"pseudo-header after regular", {{"content-type", "application/grpc"}, {":path", "/a"}},
       "pseudo-header after regular header"},
      {":status with :path", {{":status", "200"}, {":path", "/a"}, {"content-type", "application/grpc"}},
       "mix of request and response pseudo headers"},
      {":authority then :status", {{":authority", "h"}, {":status", "200"}}, "mix of request and response pseudo headers"},
      {"empty name", grpc_block({{"", "x"}}), "invalid header field name \"\""},
      {"non-ASCII name", grpc_block({{"caf\xC3\xA9", "x"}}), "invalid header field name \"caf\xC3\xA9\""},
      {"space in name", grpc_block({{"x a", "x"}}), "invalid header field name \"x a\""},
      {"colon inside name", grpc_block({{"x:a", "x"}}), "invalid header field name \"x:a\""},
      {"brace in name", grpc_block({{"x{", "x"}}), "invalid header field name \"x{\""},
      // The first violation as fields arrive wins; pseudo-header checks come after those.
      {"value rule before name rule", grpc_block({{"X", "\r"}}), "invalid header field value for \"X\""},
      {"first of two violations", grpc_block({{"A", "x"}, {"b", "\n"}}), "invalid header field name \"A\""},
      {"arrival rule before pseudo checks", {{":path", "/a"}, {":path", "/b"}, {"Foo", "x"}}, "invalid header field name \"Foo\""},
      {"unknown before duplicate", {{":path", "/a"}, {":x", ""}, {":path", "/b"}}, "invalid pseudo-header \":x\""},
      // Accepted shapes.
      {"every token character", grpc_block({{"!#$%&'*+-.^_`|~09az", "x"}}), nullptr},
      {"tab and high bytes in value", grpc_block({{"x-a", "a\tb\x80\xFF"}}), nullptr},
      {"empty value", grpc_block({{"x-a", ""}}), nullptr},
      {"no pseudo-headers at all", {{"content-type", "application/grpc"}}, nullptr},
      {":status alone", {{":status", "200"}, {"content-type", "application/grpc"}}, nullptr},
  };
  for (const RuleRow& r : rows) {
    Outcome o = decode(r.fields);
    if (r.violation == nullptr) {
      EXPECT_EQ(o.violation, "") << r.what;
      EXPECT_TRUE(o.accepted) << r.what << ": " << o.rejection.status.message;
      continue;
    }
    EXPECT_EQ(o.violation, r.violation) << r.what;
    EXPECT_FALSE(o.accepted) << r.what;
    EXPECT_EQ(o.rejection.rst_code, ErrorCode::kProtocolError) << r.what;
    EXPECT_EQ(o.rejection.status.message, r.violation) << r.what;
  }
}

TEST(RequestFieldRules, RefusalTextsQuoteOnlyAPrefix) {
  std::string huge(1 << 20, 'A');
  Outcome o = decode({{huge, "v"}});
  EXPECT_EQ(o.rejection.rst_code, ErrorCode::kProtocolError);
  EXPECT_EQ(o.violation, "invalid header field name \"" + std::string(256, 'A') + "\"...");
  o = decode(grpc_block({{"grpc-timeout", std::string(1 << 20, '\xFF')}}));
  EXPECT_FALSE(o.accepted);
  EXPECT_LT(o.rejection.status.message.size(), 2000u);
}

// Names and values of every byte, checked against libnghttp2 (which also forbids upper case).
TEST(RequestFieldRules, AgreeWithNghttp2OnEveryByte) {
  for (int c = 0; c < 256; ++c) {
    std::string name = "x" + std::string(1, static_cast<char>(c)) + "y";
    std::string value = "a" + std::string(1, static_cast<char>(c)) + "b";
    bool name_ok = nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(name.data()), name.size()) != 0;
    bool value_ok = nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size()) != 0;
    Outcome on_name = decode(grpc_block({{name, "v"}}));
    Outcome on_value = decode(grpc_block({{"x-v", value}}));
    EXPECT_EQ(on_name.violation.empty(), name_ok) << "byte " << c << " in a name";
    EXPECT_EQ(on_value.violation.empty(), value_ok) << "byte " << c << " in a value";
  }
}

// The same with the byte at every place of names and values of up to 19 bytes, and of values
// a little past one and two 16-byte blocks: the checks go a word (or a block) at a time, and
// must not miss a byte at any offset within or across words.
TEST(RequestFieldRules, AgreeWithNghttp2AtEveryOffset) {
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 19; ++n) lengths.push_back(n);
  for (size_t n : {31, 32, 33, 47}) lengths.push_back(n);
  for (size_t length : lengths) {
    for (size_t at = 0; at < length; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string name(length, 'k'), value(length, 'v');
        if (at % 3 == 1) name.assign(length, '-');  // the names' quick test covers '-' too
        name[at] = static_cast<char>(c);
        value[at] = static_cast<char>(c);
        if (name[0] == ':') continue;  // a pseudo-header to nghttp2
        bool name_ok = nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(name.data()), name.size()) != 0;
        bool value_ok = nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size()) != 0;
        Outcome on_name = decode_with(d, {{name, "v"}});
        Outcome on_value = decode_with(d, {{"x-v", value}});
        ASSERT_EQ(on_name.violation.empty(), name_ok) << "byte " << c << " at " << at << " of a " << length << "-byte name";
        ASSERT_EQ(on_value.violation.empty(), value_ok) << "byte " << c << " at " << at << " of a " << length << "-byte value";
      }
    }
  }
}

TEST(RequestFieldRules, AgreeWithNghttp2OnRandomFields) {
  std::mt19937 rng(1);
  const std::string pool = "az09-_.:!~ \t\r\nAZ\x7F\x80\xFF{}\"";
  for (int i = 0; i < 3000; ++i) {
    std::string name(1 + rng() % 6, 'x'), value(rng() % 6, 'v');
    for (char& c : name) c = pool[rng() % pool.size()];
    for (char& c : value) c = pool[rng() % pool.size()];
    if (name[0] == ':') name[0] = 'x';  // nghttp2 takes a leading colon as a pseudo-header
    bool ok = nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(name.data()), name.size()) &&
              nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    Outcome o = decode(grpc_block({{name, value}}));
    EXPECT_EQ(o.violation.empty(), ok) << testing::PrintToString(name) << " " << testing::PrintToString(value);
  }
}

// ---- Header list size ----

TEST(RequestHeaderListSize, TruncatesPastTheExactLimit) {
  // content-type: 12 + 16 + 32 = 60. The filler brings the total to the limit or one past it.
  const uint64_t kFixed = 60 + 5 + kHeaderFieldOverhead;  // "x-big" and its overhead
  for (int64_t extra : {-1, 0, 1}) {
    std::string big(kMaxRequestHeaderListSize - kFixed + extra, 'v');
    Outcome o = decode({{"content-type", "application/grpc"}, {"x-big", big}});
    SCOPED_TRACE(extra);
    if (extra <= 0) {
      ASSERT_TRUE(o.accepted) << o.rejection.status.message;
      EXPECT_FALSE(o.truncated);
      ASSERT_EQ(o.record.metadata.size(), 2u);
      EXPECT_EQ(o.record.metadata.entries()[1].second.size(), big.size());
    } else {
      EXPECT_FALSE(o.accepted);
      EXPECT_TRUE(o.truncated);
      EXPECT_EQ(o.rejection.status.code, static_cast<uint32_t>(Code::Internal));
      EXPECT_EQ(o.rejection.rst_code, ErrorCode::kInternalError);
    }
  }
}

TEST(RequestHeaderListSize, FieldsPastTheLimitAreNotCollectedOrChecked) {
  std::string big(kMaxRequestHeaderListSize, 'v');  // alone exceeds the limit
  // After truncation a field-rule violation goes unseen: the block is refused as truncated.
  Outcome o = decode({{"content-type", "application/grpc"}, {"x-big", big}, {"Bad", "\r"}});
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.violation, "");
  EXPECT_EQ(o.rejection.rst_code, ErrorCode::kInternalError);
  // A violation before the limit still counts, and stops the count.
  o = decode({{"Bad", "x"}, {"x-big", big}});
  EXPECT_FALSE(o.truncated);
  EXPECT_EQ(o.rejection.rst_code, ErrorCode::kProtocolError);
  // Pseudo-header checks run on the fields collected before the limit.
  o = decode({{":path", "/a"}, {":path", "/b"}, {"x-big", big}});
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.rejection.rst_code, ErrorCode::kProtocolError);
  // Many small fields count their overhead: 32 bytes each.
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  d.reset();
  d.on_field("content-type", "application/grpc");
  uint64_t total = 60;
  while (total + 33 <= kMaxRequestHeaderListSize) {
    d.on_field("a", "");
    total += 33;
  }
  EXPECT_FALSE(d.truncated());
  d.on_field("a", "");
  EXPECT_TRUE(d.truncated());
}

// ---- The request table and the verdict ----

std::string b64(std::string_view bytes) { return encode_binary_header(bytes); }

std::string status_details(const Status& s) {
  std::string enc;
  EXPECT_FALSE(encode_rpc_status(s, enc));
  return b64(enc);
}

struct VerdictRow {
  const char* what;
  Fields fields;
  bool accepted;
  Code code;           // when refused
  ErrorCode rst;       // when refused
};

TEST(RequestVerdict, Table) {
  const Code I = Code::Internal;
  const ErrorCode IE = ErrorCode::kInternalError;
  const ErrorCode NO = ErrorCode::kNoError;
  const VerdictRow rows[] = {
      {"typical block", grpc_block(), true, {}, {}},
      {"only content-type", {{"content-type", "application/grpc"}}, true, {}, {}},
      {"content-type with subtype", {{"content-type", "application/grpc+proto"}}, true, {}, {}},
      {"content-type with ;", {{"content-type", "application/grpc;"}}, true, {}, {}},
      {"content-type with +", {{"content-type", "application/grpc+"}}, true, {}, {}},
      // Content types that do not make a gRPC block; without :status they are INTERNAL.
      {"no content-type", {{":path", "/a"}}, false, I, IE},
      {"Application/grpc", {{"content-type", "Application/grpc"}}, false, I, IE},
      {"application/grpcx", {{"content-type", "application/grpcx"}}, false, I, IE},
      {"application/json", {{"content-type", "application/json"}}, false, I, IE},
      {"application/grp", {{"content-type", "application/grp"}}, false, I, IE},
      {"empty content-type", {{"content-type", ""}}, false, I, IE},
      {"leading blank", {{"content-type", " application/grpc"}}, false, I, IE},
      // Remembered INTERNAL errors refuse a gRPC block.
      {"good grpc-timeout", grpc_block({{"grpc-timeout", "1S"}}), true, {}, {}},
      {"grpc-timeout S", grpc_block({{"grpc-timeout", "S"}}), false, I, IE},
      {"grpc-timeout 1", grpc_block({{"grpc-timeout", "1"}}), false, I, IE},
      {"grpc-timeout 1x", grpc_block({{"grpc-timeout", "1x"}}), false, I, IE},
      {"grpc-timeout 1.5S", grpc_block({{"grpc-timeout", "1.5S"}}), false, I, IE},
      {"grpc-timeout of 10 characters", grpc_block({{"grpc-timeout", "123456789S"}}), false, I, IE},
      {"good grpc-tags-bin", grpc_block({{"grpc-tags-bin", "AAEC"}}), true, {}, {}},
      {"bad grpc-tags-bin", grpc_block({{"grpc-tags-bin", "A"}}), false, I, IE},
      {"bad grpc-trace-bin", grpc_block({{"grpc-trace-bin", "!!!!"}}), false, I, IE},
      {"grpc-status 0", grpc_block({{"grpc-status", "0"}}), true, {}, {}},
      {"grpc-status -3", grpc_block({{"grpc-status", "-3"}}), true, {}, {}},
      {"grpc-status abc", grpc_block({{"grpc-status", "abc"}}), false, I, IE},
      {"grpc-status empty", grpc_block({{"grpc-status", ""}}), false, I, IE},
      {"grpc-status 1.0", grpc_block({{"grpc-status", "1.0"}}), false, I, IE},
      // Any decimal integer is "not used", whatever its size; only what is not one is refused.
      {"grpc-status past int32", grpc_block({{"grpc-status", "2147483648"}}), true, {}, {}},
      {"grpc-status past uint32", grpc_block({{"grpc-status", "4294967296"}}), true, {}, {}},
      {"grpc-status largest uint32", grpc_block({{"grpc-status", "4294967295"}}), true, {}, {}},
      {"grpc-status below int32", grpc_block({{"grpc-status", "-2147483649"}}), true, {}, {}},
      {"grpc-status largest int64", grpc_block({{"grpc-status", "9223372036854775807"}}), true, {}, {}},
      {"grpc-status past int64", grpc_block({{"grpc-status", "9223372036854775808"}}), true, {}, {}},
      {"grpc-status below int64", grpc_block({{"grpc-status", "-9223372036854775809"}}), true, {}, {}},
      {"grpc-status of 300 digits", grpc_block({{"grpc-status", std::string(300, '9')}}), true, {}, {}},
      {"grpc-status of 300 digits, signed", grpc_block({{"grpc-status", "-" + std::string(300, '7')}}), true, {}, {}},
      {"grpc-status +5", grpc_block({{"grpc-status", "+5"}}), true, {}, {}},
      {"grpc-status -0", grpc_block({{"grpc-status", "-0"}}), true, {}, {}},
      {"grpc-status leading zeros", grpc_block({{"grpc-status", std::string(40, '0') + "3"}}), true, {}, {}},
      {"grpc-status sign alone", grpc_block({{"grpc-status", "-"}}), false, I, IE},
      {"grpc-status two signs", grpc_block({{"grpc-status", "+-1"}}), false, I, IE},
      {"grpc-status trailing sign", grpc_block({{"grpc-status", "1-"}}), false, I, IE},
      {"grpc-status blank", grpc_block({{"grpc-status", " 1"}}), false, I, IE},
      {"grpc-status hex", grpc_block({{"grpc-status", "0x10"}}), false, I, IE},
      {"grpc-status long, then a letter", grpc_block({{"grpc-status", std::string(300, '9') + "a"}}), false, I, IE},
      {"good grpc-status-details-bin",
       grpc_block({{"grpc-status-details-bin", status_details(Status(Code::NotFound, "gone"))}}), true, {}, {}},
      {"empty grpc-status-details-bin", grpc_block({{"grpc-status-details-bin", ""}}), true, {}, {}},
      {"grpc-status-details-bin not base64", grpc_block({{"grpc-status-details-bin", "%%%%"}}), false, I, IE},
      {"grpc-status-details-bin not a status", grpc_block({{"grpc-status-details-bin", b64("\xFF")}}), false, I, IE},
      {"grpc-status-details-bin with bad UTF-8", grpc_block({{"grpc-status-details-bin", b64("\x12\x01\xFF")}}), false,
       I, IE},
      // grpc-message is decoded, never used, never refused.
      {"odd grpc-message", grpc_block({{"grpc-message", "%zz%"}}), true, {}, {}},
      // A bad ":status" counts only when the block is not a gRPC block.
      {"bad :status in a gRPC block", {{":status", "abc"}, {"content-type", "application/grpc"}}, true, {}, {}},
      {"bad :status, no content-type", {{":status", "abc"}}, false, I, IE},
      {"bad :status over the mapping", {{":status", "2x"}, {"content-type", "text/html"}}, false, I, IE},
      // The HTTP status mapping for other blocks.
      {":status 400", {{":status", "400"}}, false, Code::Internal, IE},
      {":status 401", {{":status", "401"}}, false, Code::Unauthenticated, NO},
      {":status 403", {{":status", "403"}}, false, Code::PermissionDenied, ErrorCode::kInadequateSecurity},
      {":status 404", {{":status", "404"}}, false, Code::Unimplemented, NO},
      {":status 429", {{":status", "429"}}, false, Code::Unavailable, ErrorCode::kRefusedStream},
      {":status 502", {{":status", "502"}}, false, Code::Unavailable, ErrorCode::kRefusedStream},
      {":status 503", {{":status", "503"}}, false, Code::Unavailable, ErrorCode::kRefusedStream},
      {":status 504", {{":status", "504"}}, false, Code::Unavailable, ErrorCode::kRefusedStream},
      {":status 200", {{":status", "200"}}, false, Code::Unknown, NO},
      {":status 500", {{":status", "500"}}, false, Code::Unknown, NO},
      {":status -404", {{":status", "-404"}}, false, Code::Unknown, NO},
      {":status +404", {{":status", "+404"}}, false, Code::Unimplemented, NO},
      {":status 0404", {{":status", "0404"}}, false, Code::Unimplemented, NO},
      // A decimal integer of any length is an HTTP status; beyond the mapping it is UNKNOWN.
      {":status 400 after 40 zeros", {{":status", std::string(40, '0') + "400"}}, false, Code::Internal, IE},
      {":status largest int64", {{":status", "9223372036854775807"}}, false, Code::Unknown, NO},
      {":status past int64", {{":status", "9223372036854775808"}}, false, Code::Unknown, NO},
      {":status past uint64", {{":status", "18446744073709551616"}}, false, Code::Unknown, NO},
      {":status below int64", {{":status", "-9223372036854775809"}}, false, Code::Unknown, NO},
      {":status of 300 digits", {{":status", std::string(300, '4')}}, false, Code::Unknown, NO},
      {":status long, then a letter", {{":status", std::string(30, '4') + "x"}}, false, I, IE},
      {":status sign alone", {{":status", "+"}}, false, I, IE},
      {":status with a wrong content-type", {{":status", "503"}, {"content-type", "application/json"}}, false,
       Code::Unavailable, ErrorCode::kRefusedStream},
      // Errors remembered for a gRPC block do not count for the others.
      {":status beats grpc-timeout error", {{":status", "503"}, {"grpc-timeout", "x"}}, false, Code::Unavailable,
       ErrorCode::kRefusedStream},
  };
  for (const VerdictRow& r : rows) {
    Outcome o = decode(r.fields);
    EXPECT_EQ(o.violation, "") << r.what;
    EXPECT_EQ(o.accepted, r.accepted) << r.what << ": " << o.rejection.status.message;
    if (!r.accepted && !o.accepted) {
      EXPECT_EQ(o.rejection.status.code, static_cast<uint32_t>(r.code)) << r.what;
      EXPECT_EQ(o.rejection.rst_code, r.rst) << r.what;
      EXPECT_FALSE(o.rejection.status.message.empty()) << r.what;
    }
  }
}

// A block that is not a gRPC block is refused with a text that says which ":status" it had: none,
// a decimal, or a malformed one (which wins over the content type's complaint).
TEST(RequestVerdict, RefusalTextsNameTheStatusSeen) {
  const struct {
    const char* what;
    Fields fields;
    const char* message;
  } rows[] = {
      {"no :status, no content-type", {{":path", "/a/b"}}, "transport: missing content-type field"},
      {"no :status, a wrong content-type", {{"content-type", "text/html"}},
       "transport: received the unexpected content-type \"text/html\""},
      {":status 404", {{":status", "404"}}, "transport: HTTP status 404 without a gRPC content-type"},
      {"malformed :status", {{":status", "4x"}}, "transport: malformed http-status: \"4x\""},
      {"malformed :status, a wrong content-type", {{":status", "4x"}, {"content-type", "text/html"}},
       "transport: malformed http-status: \"4x\""},
  };
  for (const auto& r : rows) {
    Outcome o = decode(r.fields);
    ASSERT_FALSE(o.accepted) << r.what;
    EXPECT_EQ(o.rejection.status.message, r.message) << r.what;
  }
}

TEST(RequestVerdict, RecordFieldsFromTheTable) {
  Outcome o = decode({{":method", "POST"},
                      {":scheme", "http"},
                      {":path", "/pkg.Svc/Get"},
                      {":authority", "example:1"},
                      {"content-type", "application/grpc+proto"},
                      {"user-agent", "tester/1"},
                      {"te", "trailers"},
                      {"grpc-message-type", "x"},
                      {"grpc-timeout", "100m"},
                      {"grpc-encoding", "gzip"},
                      {"grpc-accept-encoding", "gzip,identity"},
                      {"grpc-message", "caf%C3%A9"},
                      {"grpc-status", "3"},
                      {"grpc-tags-bin", "AAEC"},
                      {"grpc-trace-bin", "AAE="},
                      {"x-plain", "v"},
                      {"x-data-bin", "/w"},
                      {"x-empty-bin", ""}});
  ASSERT_TRUE(o.accepted) << o.rejection.status.message;
  EXPECT_EQ(o.record.method, "/pkg.Svc/Get");
  EXPECT_EQ(o.record.content_subtype, "proto");
  ASSERT_TRUE(o.record.timeout.has_value());
  EXPECT_EQ(o.record.timeout->count(), 100'000'000);
  EXPECT_EQ(o.record.encoding, "gzip");
  // Reserved names stay out, except :authority and user-agent; "-bin" values arrive decoded.
  Fields want = {{":authority", "example:1"},
                 {"content-type", "application/grpc+proto"},
                 {"user-agent", "tester/1"},
                 {"grpc-accept-encoding", "gzip,identity"},
                 {"grpc-tags-bin", std::string("\x00\x01\x02", 3)},
                 {"grpc-trace-bin", std::string("\x00\x01", 2)},
                 {"x-plain", "v"},
                 {"x-data-bin", "\xFF"},
                 {"x-empty-bin", ""}};
  EXPECT_EQ(metadata_of(o), want);
}

TEST(RequestVerdict, ContentSubtypes) {
  const std::pair<const char*, const char*> rows[] = {
      {"application/grpc", ""},
      {"application/grpc+proto", "proto"},
      {"application/grpc;", ""},
      {"application/grpc+", ""},
      {"application/grpc;charset=utf-8", "charset=utf-8"},
      {"application/grpc+json;x", "json;x"},
  };
  for (auto [ct, sub] : rows) {
    Outcome o = decode({{"content-type", ct}});
    ASSERT_TRUE(o.accepted) << ct;
    EXPECT_EQ(o.record.content_subtype, sub) << ct;
    EXPECT_EQ(o.record.method, "");
    EXPECT_FALSE(o.record.timeout.has_value());
  }
}

TEST(RequestVerdict, RepeatedFields) {
  // Every metadata value is kept in order; the last grpc-timeout and grpc-encoding win.
  Outcome o = decode(grpc_block({{"x-a", "1"},
                                 {"grpc-timeout", "1S"},
                                 {"x-a", "2"},
                                 {"grpc-timeout", "2m"},
                                 {"grpc-encoding", "gzip"},
                                 {"grpc-encoding", "identity"},
                                 {"x-b-bin", "AQ"},
                                 {"x-b-bin", "Ag=="}}));
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.record.timeout->count(), 2'000'000);
  EXPECT_EQ(o.record.encoding, "identity");
  auto xa = o.record.metadata.get("x-a");
  ASSERT_EQ(xa.size(), 2u);
  EXPECT_EQ(xa[0], "1");
  EXPECT_EQ(xa[1], "2");
  auto xb = o.record.metadata.get("x-b-bin");
  ASSERT_EQ(xb.size(), 2u);
  EXPECT_EQ(xb[0], "\x01");
  EXPECT_EQ(xb[1], "\x02");

  // Any valid content-type makes a gRPC block; the last valid one gives the subtype; every
  // valid one reaches the metadata.
  o = decode({{"content-type", "text/plain"}, {"content-type", "application/grpc+a"}, {"content-type", "application/grpc+b"},
              {"content-type", "nope"}});
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.record.content_subtype, "b");
  EXPECT_EQ(o.record.metadata.get("content-type").size(), 2u);

  // A remembered error stays, whatever comes later.
  EXPECT_FALSE(decode(grpc_block({{"grpc-timeout", "1x"}, {"grpc-timeout", "1S"}})).accepted);
  EXPECT_FALSE(decode(grpc_block({{"grpc-timeout", "1S"}, {"grpc-timeout", "1x"}})).accepted);

  // When several INTERNAL errors were remembered, the last one stands.
  o = decode(grpc_block({{"grpc-timeout", "x"}, {"grpc-status", "y"}}));
  EXPECT_NE(o.rejection.status.message.find("grpc-status"), std::string::npos) << o.rejection.status.message;
  o = decode(grpc_block({{"grpc-status", "y"}, {"grpc-timeout", "x"}}));
  EXPECT_NE(o.rejection.status.message.find("grpc-timeout"), std::string::npos) << o.rejection.status.message;
}

TEST(RequestVerdict, BinaryMetadataPaddedAndUnpaddedAgree) {
  Outcome padded = decode(grpc_block({{"x-k-bin", "YWI="}}));
  Outcome unpadded = decode(grpc_block({{"x-k-bin", "YWI"}}));
  ASSERT_TRUE(padded.accepted && unpadded.accepted);
  EXPECT_EQ(metadata_of(padded), metadata_of(unpadded));
  EXPECT_EQ(padded.record.metadata.get("x-k-bin").at(0), "ab");
}

TEST(RequestVerdict, UndecodableBinaryMetadataIsDroppedAlone) {
  for (const char* bad : {"!!!!", "YWI=x", "Y", "YW=I", "Y W="}) {
    Outcome o = decode(grpc_block({{"x-before", "1"}, {"x-k-bin", bad}, {"x-after", "2"}}));
    ASSERT_TRUE(o.accepted) << bad;
    EXPECT_TRUE(o.record.metadata.get("x-k-bin").empty()) << bad;
    EXPECT_EQ(o.record.metadata.get("x-before").size(), 1u);
    EXPECT_EQ(o.record.metadata.get("x-after").size(), 1u);
  }
}

TEST(RequestVerdict, TimeoutExamples) {
  const std::pair<const char*, int64_t> rows[] = {
      {"1S", 1'000'000'000}, {"100m", 100'000'000}, {"+5S", 5'000'000'000}, {"-5S", -5'000'000'000}, {"0n", 0},
      {"99999999H", Duration::max().count()},
  };
  for (auto [text, ns] : rows) {
    Outcome o = decode(grpc_block({{"grpc-timeout", text}}));
    ASSERT_TRUE(o.accepted) << text;
    ASSERT_TRUE(o.record.timeout.has_value());
    EXPECT_EQ(o.record.timeout->count(), ns) << text;
  }
}

// One decoder over many blocks must decide each as a fresh one would.
TEST(RequestBlockDecoderReuse, ResetForgetsEverything) {
  const Fields blocks[] = {
      grpc_block({{"grpc-timeout", "1x"}, {"x-a", "1"}}),
      {{"Bad", "x"}},
      {{":status", "404"}},
      {{":status", "abc"}},
      grpc_block({{"grpc-encoding", "gzip"}, {"grpc-timeout", "5S"}}),
      {{":path", "/a"}, {":path", "/b"}},
      {{":status", "200"}, {":path", "/a"}},
      {{"content-type", "application/grpc"}, {"x-big", std::string(kMaxRequestHeaderListSize, 'v')}},
      grpc_block(),
      {{"content-type", "application/grpc+proto"}},
      {{"content-type", "application/json"}},
  };
  srvtest::RecordingDiagnostics diag;
  LastRequest shared_last(diag);
  RequestBlockDecoder& shared = shared_last.block();
  for (int round = 0; round < 2; ++round) {
    for (const Fields& b : blocks) {
      Outcome fresh = decode(b);
      Outcome reused = decode_with(shared, b);
      EXPECT_EQ(reused.accepted, fresh.accepted);
      EXPECT_EQ(reused.violation, fresh.violation);
      EXPECT_EQ(reused.truncated, fresh.truncated);
      EXPECT_EQ(reused.rejection.status.code, fresh.rejection.status.code);
      EXPECT_EQ(reused.rejection.rst_code, fresh.rejection.rst_code);
      EXPECT_EQ(reused.record.method, fresh.record.method);
      EXPECT_EQ(reused.record.content_subtype, fresh.record.content_subtype);
      EXPECT_EQ(reused.record.encoding, fresh.record.encoding);
      EXPECT_EQ(reused.record.timeout, fresh.record.timeout);
      EXPECT_EQ(metadata_of(reused), metadata_of(fresh));
    }
  }
}

// Consecutive blocks with the same path and metadata share one copy of each with the records
// still held (a connection's live calls); a change gets its own, and earlier records keep theirs.
TEST(RequestBlockDecoderReuse, EqualPathAndMetadataAreShared) {
  srvtest::RecordingDiagnostics diag;
  LastRequest last(diag);
  RequestBlockDecoder& d = last.block();
  const Fields first = grpc_block({{"x-a", "1"}, {"x-k-bin", "YWI"}});
  Outcome a = decode_with(d, first);
  Outcome b = decode_with(d, first);
  ASSERT_TRUE(a.accepted && b.accepted);
  EXPECT_EQ(b.record.method, "/pkg.Svc/Method");
  EXPECT_EQ(a.record.method.view().data(), b.record.method.view().data());
  EXPECT_EQ(metadata_of(b), metadata_of(decode(first)));
  EXPECT_EQ(a.record.metadata.at(0).first.data(), b.record.metadata.at(0).first.data());

  // Same bytes cut into other fields: the bytes may be shared, the entries must not be.
  Outcome c = decode_with(d, grpc_block({{"x-a1", ""}, {"x-k-bin", "YWI"}}));
  ASSERT_TRUE(c.accepted);
  EXPECT_EQ(metadata_of(c), metadata_of(decode(grpc_block({{"x-a1", ""}, {"x-k-bin", "YWI"}}))));

  Outcome e = decode_with(d, grpc_block({{":path", "/pkg.Svc/Other"}, {"x-a", "2"}}));
  EXPECT_FALSE(e.accepted);  // a second :path
  const Fields changed = {{":method", "POST"},   {":path", "/pkg.Svc/Other"},  {":authority", "h"},
                          {"content-type", "application/grpc"}, {"x-a", "2"}};
  Outcome f = decode_with(d, changed);
  ASSERT_TRUE(f.accepted);
  EXPECT_EQ(f.record.method, "/pkg.Svc/Other");
  EXPECT_EQ(metadata_of(f), metadata_of(decode(changed)));
  // The earlier records are untouched.
  EXPECT_EQ(a.record.method, "/pkg.Svc/Method");
  EXPECT_EQ(metadata_of(a), metadata_of(decode(first)));

  // A block without a path has none, even after one with it.
  Outcome g = decode_with(d, {{"content-type", "application/grpc"}});
  ASSERT_TRUE(g.accepted);
  EXPECT_TRUE(g.record.method.empty());
  EXPECT_EQ(g.record.metadata.size(), 1u);

  // Forgotten, the next equal path is a copy of its own.
  Outcome h = decode_with(d, changed);
  last.forget();
  Outcome i = decode_with(d, changed);
  EXPECT_EQ(i.record.method, h.record.method);
  EXPECT_NE(i.record.method.view().data(), h.record.method.view().data());
  EXPECT_EQ(metadata_of(i), metadata_of(h));
}

}  // namespace
}  // namespace rpc
