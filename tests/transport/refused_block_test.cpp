// What a client sees when the server refuses its request header block: RST_STREAM on that
// stream with the code the refusal calls for, and nothing else (no response headers, no status,
// no stream admitted). The connection goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/transport/support/transport_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using srvtest::Fields;
using srvtest::grpc_request;
using srvtest::TransportHarness;

// A gRPC request without its content-type.
Fields without_content_type() {
  Fields out;
  for (const auto& f : grpc_request())
    if (f.first != "content-type") out.push_back(f);
  return out;
}

TEST(RefusedBlock, AnsweredWithTheResetCodeOfItsRefusal) {
  const struct {
    const char* what;
    Fields fields;
    const char* rst;
  } rows[] = {
      // Refused as INTERNAL.
      {"no content-type", without_content_type(), "INTERNAL_ERROR"},
      {"a bad grpc-timeout", grpc_request(srvtest::kGetEntityPath, {{"grpc-timeout", "1x"}}), "INTERNAL_ERROR"},
      {"HTTP 400", {{":status", "400"}}, "INTERNAL_ERROR"},
      // Refused as UNAVAILABLE: the client may retry elsewhere.
      {"HTTP 503", {{":status", "503"}}, "REFUSED_STREAM"},
      {"HTTP 429 with an HTML body", {{":status", "429"}, {"content-type", "text/html"}}, "REFUSED_STREAM"},
      // Refused as PERMISSION_DENIED.
      {"HTTP 403", {{":status", "403"}}, "INADEQUATE_SECURITY"},
      // Refused with a code that has no reset code of its own.
      {"HTTP 401 (UNAUTHENTICATED)", {{":status", "401"}}, "NO_ERROR"},
      {"HTTP 404 (UNIMPLEMENTED)", {{":status", "404"}}, "NO_ERROR"},
      {"HTTP 500 (UNKNOWN)", {{":status", "500"}}, "NO_ERROR"},
      // A broken field rule, before any of the above.
      {"an upper-case name", grpc_request(srvtest::kGetEntityPath, {{"X-Upper", "1"}}), "PROTOCOL_ERROR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TransportHarness h;
    h.handshake();
    EXPECT_EQ(h.open(1, true, row.fields), nullptr);
    EXPECT_THAT(h.write_summaries(), ElementsAre(std::string("RST_STREAM s=1 ") + row.rst));
    EXPECT_THAT(h.streams, IsEmpty());
    EXPECT_FALSE(h.transport.closed());
  }
}

}  // namespace
