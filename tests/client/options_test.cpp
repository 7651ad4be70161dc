// inventory-call's command line: addresses, deadlines, the request it encodes, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/call/options.h"

namespace inventory_call {
namespace {

TEST(Options, Addresses) {
  struct Row {
    std::string_view text;
    bool ok;
    bool ipv6;
    uint16_t port;
    std::string_view authority;
  };
  const Row rows[] = {
      {"127.0.0.1:50051", true, false, 50051, "127.0.0.1:50051"},
      {"10.1.2.3:1", true, false, 1, "10.1.2.3:1"},
      {"127.0.0.1", true, false, 50051, "127.0.0.1:50051"},
      {"localhost:8080", true, false, 8080, "127.0.0.1:8080"},
      {"localhost", true, false, 50051, "127.0.0.1:50051"},
      {"[::1]:50051", true, true, 50051, "[::1]:50051"},
      {"[::1]", true, true, 50051, "[::1]:50051"},
      {"[fe80::1:2]:65535", true, true, 65535, "[fe80::1:2]:65535"},
      {"::1", false, false, 0, ""},           // a port would be ambiguous without brackets
      {"[::1]:", false, false, 0, ""},
      {"[::1]x", false, false, 0, ""},
      {"[::1", false, false, 0, ""},
      {"127.0.0.1:", false, false, 0, ""},
      {"127.0.0.1:0", false, false, 0, ""},
      {"127.0.0.1:65536", false, false, 0, ""},
      {"127.0.0.1:5x", false, false, 0, ""},
      {"127.0.0.256:1", false, false, 0, ""},
      {"example.com:50051", false, false, 0, ""},  // no name lookup
      {"[127.0.0.1]:1", false, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto a = parse_address(row.text);
    ASSERT_EQ(a.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(a->ipv6, row.ipv6);
    EXPECT_EQ(a->port, row.port);
    EXPECT_EQ(a->authority, row.authority);
  }
  const auto v4 = parse_address("10.1.2.3:1");
  EXPECT_EQ((std::vector<uint8_t>(v4->bytes.begin(), v4->bytes.begin() + 4)), (std::vector<uint8_t>{10, 1, 2, 3}));
}

TEST(Options, Deadlines) {
  struct Row {
    std::string_view text;
    int64_t ms;  // -1: refused
    std::string_view back;
  };
  const Row rows[] = {
      {"5s", 5000, "5s"},    {"5", 5000, "5s"},       {"500ms", 500, "500ms"}, {"1.5s", 1500, "1.5s"},
      {"2m", 120000, "120s"}, {"1h", 3600000, "3600s"}, {"1ms", 1, "1ms"},      {"0.25", 250, "250ms"},
      {"1.001s", 1001, "1.001s"}, {"24h", 86400000, "86400s"},
      {"0", -1, ""},         {"0.5ms", -1, ""},       {"25h", -1, ""},        {"5x", -1, ""},
      {"s", -1, ""},         {"", -1, ""},            {"-1s", -1, ""},        {"1..5s", -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    const auto d = parse_deadline(row.text);
    ASSERT_EQ(d.has_value(), row.ms >= 0);
    if (!d) continue;
    EXPECT_EQ(d->count(), row.ms);
    EXPECT_EQ(format_deadline(*d), row.back);
  }
  EXPECT_EQ(grpc_timeout_value(std::chrono::milliseconds(5000)), "5000m");
  // The longest deadline still fits grpc-timeout's 8 digits.
  EXPECT_LE(grpc_timeout_value(kMaxDeadline).size(), 9u);
}

ParsedOptions parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(Options, CommandLine) {
  const ParsedOptions none = parse({});
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->address.authority, "127.0.0.1:50051");
  EXPECT_EQ(none.options->path, "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity");
  EXPECT_EQ(none.options->deadline, kDefaultDeadline);
  EXPECT_EQ(encode_request(*none.options), "");

  const ParsedOptions all = parse({"[::1]:7", "--kind", "k", "--id=i", "--fact", "a", "--fact=b", "--deadline", "250ms",
                                   "--method", "Other", "-q"});
  ASSERT_TRUE(all.options) << all.error;
  EXPECT_EQ(all.options->address.authority, "[::1]:7");
  EXPECT_EQ(all.options->path, "/trelvik.quendaris.inventory.v1alpha1.Inventory/Other");
  EXPECT_EQ(all.options->deadline.count(), 250);
  EXPECT_TRUE(all.options->quiet);
  // entity {kind: "k" id: "i"} include_facts: "a" include_facts: "b"
  EXPECT_EQ(encode_request(*all.options), std::string("\x0a\x06\x0a\x01k\x12\x01i\x12\x01" "a\x12\x01" "b", 14));

  EXPECT_EQ(parse({"--method", "/x.Y/Z"}).options->path, "/x.Y/Z");
  // An id alone still sends an entity, with an empty kind.
  EXPECT_EQ(encode_request(*parse({"--id", "7"}).options), std::string("\x0a\x03\x12\x01" "7", 5));
  EXPECT_TRUE(parse({"--help"}).options->help);
}

TEST(Options, Refusals) {
  struct Row {
    std::vector<std::string_view> args;
    std::string_view error;
  };
  const std::string many_facts(kMaxRequestMessage, 'f');
  const Row rows[] = {
      {{"--kind"}, "--kind needs a value"},
      {{"--colour", "red"}, "unknown option: --colour"},
      {{"1.2.3.4:5", "6.7.8.9:10"}, "more than one address: 6.7.8.9:10"},
      {{"host.example:1"}, "not an address (IPV4:PORT, [IPV6]:PORT or localhost:PORT): host.example:1"},
      {{"--deadline", "soon"}, "not a deadline (e.g. 5s, 500ms, 1.5s, 2m; at most 24h): soon"},
      {{"--method="}, "--method needs a name or a path"},
      {{"--fact", many_facts}, "the request is over 16379 bytes: fewer or shorter --fact values"},
  };
  for (const Row& row : rows) {
    const ParsedOptions p = parse(row.args);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.error, row.error);
  }
}

}  // namespace
}  // namespace inventory_call
