#pragma once
// The command line of inventory-call and what it turns into: the address to connect to and the
// request to send. Pure: no name lookups (addresses are numeric, or "localhost"), no I/O.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace inventory_call {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:50051";
inline constexpr uint16_t kDefaultPort = 50051;
// Long enough for a slow first call on a loaded machine, short enough for a probe.
inline constexpr std::chrono::milliseconds kDefaultDeadline{5000};
// The longest deadline taken: its grpc-timeout in milliseconds still fits the 8 digits allowed.
inline constexpr std::chrono::milliseconds kMaxDeadline{24 * 3600 * 1000};
// The request goes out in one DATA frame within the initial flow-control window, whatever the
// server's settings turn out to be.
inline constexpr size_t kMaxRequestMessage = 16384 - 5;

inline constexpr std::string_view kServicePath = "/trelvik.quendaris.inventory.v1alpha1.Inventory/";

struct Address {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4, network order
  uint16_t port = kDefaultPort;
  std::string authority;  // host:port as sent in :authority ("[::1]:50051" for IPv6)
};

struct Options {
  Address address;
  std::string path = std::string(kServicePath) + "GetEntity";
  std::optional<std::string> kind;
  std::optional<std::string> id;
  std::vector<std::string> facts;
  std::chrono::milliseconds deadline = kDefaultDeadline;
  bool quiet = false;  // print nothing when the call succeeds
  bool help = false;
};

// Either options or the reason the arguments were refused (one line).
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};

// Arguments after the program name.
ParsedOptions parse_options(std::span<const std::string_view> args);

// The usage text, several lines, ending in a newline.
std::string usage_text();

// "HOST:PORT", "[IPv6]:PORT", a bare IPv4 or bracketed IPv6 address (port 50051), or "localhost".
std::optional<Address> parse_address(std::string_view text);

// "5s", "500ms", "1.5s", "2m", "1h", or a plain number of seconds; between 1 ms and kMaxDeadline.
std::optional<std::chrono::milliseconds> parse_deadline(std::string_view text);

// The deadline as people write it back: "5s", "250ms", "1.5s".
std::string format_deadline(std::chrono::milliseconds d);

// The grpc-timeout value that announces `d`: milliseconds, "5000m".
std::string grpc_timeout_value(std::chrono::milliseconds d);

// The GetEntityRequest the options ask for, encoded: an entity when --kind or --id was given,
// one include_facts entry per --fact.
std::string encode_request(const Options& o);

}  // namespace inventory_call
