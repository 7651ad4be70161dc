// Response header and trailer blocks, exactly: fields, order, the trailers-only form, details,
// reserved names. The FieldList that holds them is tested in field_list_test.
#include "server/wire/response_headers.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/text/utf8.h"
#include "server/wire/base64.h"
#include "server/wire/field_list.h"
#include "server/wire/percent.h"
#include "server/wire/rpc_status_proto.h"
#include "tests/wire/support/field_lists.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace rpc {
namespace {

using srvtest::Fields;
using srvtest::fields_of;
using srvtest::metadata;
using srvtest::size_of;

// Every reserved name, and a neighbour of each that is not reserved.
const Fields kMixedMetadata = {
    {":authority", "a"},     {":path", "/p"},       {"content-type", "x"},  {"user-agent", "ua"},
    {"grpc-message-type", "t"}, {"grpc-encoding", "e"}, {"grpc-message", "m"}, {"grpc-status", "1"},
    {"grpc-timeout", "1S"},  {"grpc-status-details-bin", "d"}, {"te", "trailers"},
    {"x-keep", "1"},         {"x-bin-data-bin", std::string("\x00\x01\x02\xFF", 4)}, {"tee", "kept"},
    {"grpc-accept-encoding", "gzip"}, {"x-keep", "2"}, {"content-types", "kept"},
};
const Fields kMixedKept = {
    {"x-keep", "1"}, {"x-bin-data-bin", "AAEC/w"}, {"tee", "kept"}, {"grpc-accept-encoding", "gzip"},
    {"x-keep", "2"}, {"content-types", "kept"},
};

Fields concat(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ResponseRow {
  const char* what;
  std::string subtype, encoding;
  Fields md;
  bool with_md;
  Fields want;
};

TEST(BuildResponseHeaders, Table) {
  const ResponseRow rows[] = {
      {"plain", "", "", {}, false, {{":status", "200"}, {"content-type", "application/grpc"}}},
      {"subtype", "proto", "", {}, false, {{":status", "200"}, {"content-type", "application/grpc+proto"}}},
      {"encoding", "", "gzip", {}, false,
       {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-encoding", "gzip"}}},
      {"empty metadata", "", "", {}, true, {{":status", "200"}, {"content-type", "application/grpc"}}},
      {"metadata", "json", "identity", kMixedMetadata, true,
       concat({{":status", "200"}, {"content-type", "application/grpc+json"}, {"grpc-encoding", "identity"}},
              kMixedKept)},
  };
  for (const ResponseRow& r : rows) {
    FieldList out;
    out.add_static("stale", "field");  // replaced, not appended to
    Metadata md = metadata(r.md);
    build_response_headers(out, r.subtype, r.encoding, r.with_md ? &md : nullptr);
    EXPECT_EQ(fields_of(out), r.want) << r.what;
    EXPECT_EQ(out.header_list_size(), size_of(r.want)) << r.what;
    EXPECT_EQ(header_list_size(out.fields()), size_of(r.want)) << r.what;
  }
}

struct TrailerRow {
  const char* what;
  Status status;
  std::string subtype;
  bool headers_sent;
  Fields md;
  Fields want;
};

Status with_details(Code c, std::string msg, std::vector<Any> d) {
  Status s(c, std::move(msg));
  s.details = std::move(d);
  return s;
}

std::string details_value(const Status& s) {
  std::string enc;
  EXPECT_FALSE(encode_rpc_status(s, enc));
  return encode_binary_header(enc);
}

TEST(BuildTrailers, Table) {
  const Status detailed = with_details(Code::NotFound, "no such entity", {Any{"type.example/x", "\x01\x02"}});
  const TrailerRow rows[] = {
      {"OK after headers", Status(), "", true, {}, {{"grpc-status", "0"}, {"grpc-message", ""}}},
      {"OK trailers-only", Status(), "", false, {},
       {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}, {"grpc-message", ""}}},
      {"error trailers-only with subtype", Status(Code::Unimplemented, "unknown service x"), "proto", false, {},
       {{":status", "200"},
        {"content-type", "application/grpc+proto"},
        {"grpc-status", "12"},
        {"grpc-message", "unknown service x"}}},
      {"message encoded", Status(Code::Internal, "caf\xC3\xA9 100%\n\xFF"), "", true, {},
       {{"grpc-status", "13"}, {"grpc-message", "caf%C3%A9 100%25%0A%EF%BF%BD"}}},
      {"codes past 16", Status(17u, ""), "", true, {}, {{"grpc-status", "17"}, {"grpc-message", ""}}},
      {"largest code", Status(0xFFFFFFFFu, "x"), "", true, {}, {{"grpc-status", "4294967295"}, {"grpc-message", "x"}}},
      {"details", detailed, "", true, {},
       {{"grpc-status", "5"}, {"grpc-message", "no such entity"}, {"grpc-status-details-bin", details_value(detailed)}}},
      {"details that do not encode are left out", with_details(Code::Internal, "bad \xFF", {Any{"t", ""}}), "", true, {},
       {{"grpc-status", "13"}, {"grpc-message", "bad %EF%BF%BD"}}},
      {"metadata", Status(Code::Aborted, ""), "", true, kMixedMetadata,
       concat({{"grpc-status", "10"}, {"grpc-message", ""}}, kMixedKept)},
      {"everything", detailed, "x", false, {{"x-t", "v"}},
       {{":status", "200"},
        {"content-type", "application/grpc+x"},
        {"grpc-status", "5"},
        {"grpc-message", "no such entity"},
        {"grpc-status-details-bin", details_value(detailed)},
        {"x-t", "v"}}},
  };
  srvtest::RecordingDiagnostics diag;
  for (const TrailerRow& r : rows) {
    FieldList out;
    Metadata md = metadata(r.md);
    build_trailers(out, r.status, r.subtype, r.headers_sent, r.md.empty() ? nullptr : &md, diag);
    EXPECT_EQ(fields_of(out), r.want) << r.what;
    EXPECT_EQ(out.header_list_size(), size_of(r.want)) << r.what;
  }
}

TEST(BuildTrailers, DetailsDecodeBackToTheStatus) {
  Status s = with_details(Code::FailedPrecondition, "caf\xC3\xA9", {Any{"a/b", std::string("\0\xFF", 2)}, Any{}});
  srvtest::RecordingDiagnostics diag;
  FieldList out;
  build_trailers(out, s, "", true, nullptr, diag);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.fields()[2].name, "grpc-status-details-bin");
  std::string bytes;
  ASSERT_TRUE(decode_binary_header(out.fields()[2].value, bytes));
  Status back;
  ASSERT_FALSE(decode_rpc_status(bytes, back));
  EXPECT_EQ(back.code, s.code);
  EXPECT_EQ(back.message, s.message);
  ASSERT_EQ(back.details.size(), 2u);
  EXPECT_EQ(back.details[0].value, s.details[0].value);
  // The message value is the percent form, decoding back to the text.
  EXPECT_EQ(decode_status_message(out.fields()[1].value), s.message);
}

// Whatever a call puts in its status or metadata values, every field we write passes
// libnghttp2's field checks, so no client refuses our blocks for their form.
TEST(BuildTrailers, EveryFieldIsValidOnTheWire) {
  std::mt19937 rng(2);
  srvtest::RecordingDiagnostics diag;
  for (int i = 0; i < 2000; ++i) {
    std::string msg(rng() % 20, '\0'), bin(rng() % 10, '\0');
    bool ascii = rng() % 2;
    for (char& c : msg) c = static_cast<char>(ascii ? rng() % 128 : rng());
    for (char& c : bin) c = static_cast<char>(rng());
    Metadata md;
    md.add("x-raw-bin", bin);
    Status s(rng() % 40, msg);
    // Details only where they encode: the failure path has its own test and would log here.
    if (rng() % 4 == 0 && text::valid_utf8(msg)) s.details.push_back(Any{"t", bin});
    FieldList out;
    build_trailers(out, s, rng() % 2 ? "proto" : "", rng() % 2, &md, diag);
    for (const auto& f : out.fields()) {
      bool pseudo = f.name[0] == ':';
      EXPECT_TRUE(pseudo || nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(f.name.data()), f.name.size()));
      EXPECT_TRUE(nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(f.value.data()), f.value.size()))
          << f.name << ": " << testing::PrintToString(std::string(f.value));
    }
  }
}

// The constant blocks the transport sends instead of building them are what the builders make.
TEST(FixedBlocks, EqualWhatTheBuildersMake) {
  FieldList headers;
  build_response_headers(headers, "", "", nullptr);
  FieldList trailers;
  srvtest::RecordingDiagnostics diag;
  build_trailers(trailers, Status(), "", true, nullptr, diag);
  auto as_fields = [](std::span<const h2::HeaderField> f) {
    Fields out;
    for (const auto& hf : f) out.emplace_back(std::string(hf.name), std::string(hf.value));
    return out;
  };
  EXPECT_EQ(fields_of(headers), as_fields(kPlainResponseHeaders));
  EXPECT_EQ(headers.header_list_size(), fixed_header_list_size(kPlainResponseHeaders));
  EXPECT_EQ(fields_of(trailers), as_fields(kOkTrailers));
  EXPECT_EQ(trailers.header_list_size(), fixed_header_list_size(kOkTrailers));
  // Each subtype that has a constant block gets exactly what the builder makes for it.
  for (std::string_view subtype : {"", "proto", "json", "proto+x"}) {
    SCOPED_TRACE(subtype);
    build_response_headers(headers, subtype, "", nullptr);
    const auto fixed = fixed_response_headers(subtype);
    if (subtype == "" || subtype == "proto") {
      EXPECT_EQ(fields_of(headers), as_fields(fixed));
    } else {
      EXPECT_TRUE(fixed.empty());
    }
  }
}

TEST(IsReservedHeader, Names) {
  for (const char* n : {":authority", ":x", ":", "content-type", "user-agent", "grpc-message-type", "grpc-encoding",
                        "grpc-message", "grpc-status", "grpc-timeout", "grpc-status-details-bin", "te"})
    EXPECT_TRUE(is_reserved_header(n)) << n;
  for (const char* n : {"", "x", "tee", "t", "grpc-accept-encoding", "grpc-tags-bin", "grpc-trace-bin", "content-typ",
                        "Content-Type", "grpc-status-details"})
    EXPECT_FALSE(is_reserved_header(n)) << n;
}

}  // namespace
}  // namespace rpc
