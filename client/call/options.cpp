#include "client/call/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <memory>

#include "protos/inventory.pb.h"

namespace inventory_call {
namespace {

namespace pb = trelvik::quendaris::inventory::v1alpha1;

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// inet_pton wants a terminated string; host parts are short.
bool parse_host(std::string_view host, bool ipv6, Address& out) {
  if (host.empty() || host.size() >= 64) return false;
  char buf[64];
  host.copy(buf, host.size());
  buf[host.size()] = '\0';
  out.ipv6 = ipv6;
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, buf, out.bytes.data()) == 1;
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  std::string_view host = text;
  std::string_view port;
  bool ipv6 = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    ipv6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      // An IPv6 address needs brackets to carry a port; without them it would be ambiguous.
      if (text.find(':') != colon) return std::nullopt;
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (!port.empty()) {
    const auto p = parse_port(port);
    if (!p) return std::nullopt;
    a.port = *p;
  }
  if (!ipv6 && host == "localhost") host = "127.0.0.1";
  if (!parse_host(host, ipv6, a)) return std::nullopt;
  a.authority = (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(a.port);
  return a;
}

std::optional<std::chrono::milliseconds> parse_deadline(std::string_view text) {
  // Decimal digits, an optional fraction, then the unit: exact, no floating point.
  size_t i = 0;
  int64_t whole = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (i >= 9) return std::nullopt;
    whole = whole * 10 + (text[i] - '0');
  }
  const size_t whole_digits = i;
  int64_t fraction = 0;
  int64_t fraction_scale = 1;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (fraction_scale >= 1'000'000'000) return std::nullopt;
      fraction = fraction * 10 + (text[i] - '0');
      fraction_scale *= 10;
    }
    if (fraction_scale == 1) return std::nullopt;
  }
  if (whole_digits == 0 && fraction_scale == 1) return std::nullopt;
  const std::string_view unit = text.substr(i);
  int64_t unit_ms = 0;
  if (unit.empty() || unit == "s") {
    unit_ms = 1000;
  } else if (unit == "ms") {
    unit_ms = 1;
  } else if (unit == "m") {
    unit_ms = 60'000;
  } else if (unit == "h") {
    unit_ms = 3'600'000;
  } else {
    return std::nullopt;
  }
  const int64_t ms = whole * unit_ms + fraction * unit_ms / fraction_scale;
  if (ms < 1 || ms > kMaxDeadline.count()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string format_deadline(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms % 1000 != 0) {
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
    while (frac.ends_with('0')) frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac + "s";
  }
  return std::to_string(ms / 1000) + "s";
}

std::string grpc_timeout_value(std::chrono::milliseconds d) { return std::to_string(d.count()) + "m"; }

std::string encode_request(const Options& o) {
  pb::GetEntityRequest request;
  if (o.kind || o.id) {
    request.Entity = std::make_unique<pb::Entity>();
    request.Entity->Kind = o.kind.value_or("");
    request.Entity->Id = o.id.value_or("");
  }
  request.IncludeFacts = o.facts;
  std::string out;
  // Strings only: encoding cannot fail, and the size is checked by the caller.
  (void)proto::Codec::Marshal(&request, out);
  return out;
}

std::string usage_text() {
  return "usage: inventory-call [ADDRESS] [--kind KIND] [--id ID] [--fact NAME]... [--deadline TIME]\n"
         "                      [--method NAME | --method /SERVICE/METHOD] [--quiet]\n"
         "Calls GetEntity of the Inventory service once, over cleartext HTTP/2, and prints the reply\n"
         "in the text form and the status. Exits 0 only for HTTP 200, grpc-status 0 and a well-formed\n"
         "reply; otherwise prints one line on standard error and exits with the status of its class:\n"
         "  1 local error  2 usage  3 connect failed  4 timed out  5 HTTP status  6 grpc-status\n"
         "  7 bad reply  8 connection closed or reset  9 GOAWAY  10 RST_STREAM  11 HTTP/2 protocol error\n"
         "ADDRESS     IPV4:PORT, [IPV6]:PORT or localhost:PORT (default 127.0.0.1:50051; no name lookup)\n"
         "--kind, --id  the entity asked for; --fact  a fact to include (repeatable)\n"
         "--deadline  5s, 500ms, 1.5s, 2m... (default 5s): sent as grpc-timeout and kept here too\n"
         "--method    another method of the service, or a whole path (default GetEntity)\n"
         "--quiet     print nothing when the call succeeds\n";
}

ParsedOptions parse_options(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  Options o;
  bool have_address = false;
  auto refuse = [&](std::string why) {
    parsed.error = std::move(why);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (!arg.starts_with("-")) {
      if (have_address) return refuse("more than one address: " + std::string(arg));
      const auto address = parse_address(arg);
      if (!address) return refuse("not an address (IPV4:PORT, [IPV6]:PORT or localhost:PORT): " + std::string(arg));
      o.address = *address;
      have_address = true;
      continue;
    }
    // --name VALUE or --name=VALUE.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--kind" && name != "--id" && name != "--fact" && name != "--deadline" && name != "--method") {
      return refuse("unknown option: " + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= args.size()) return refuse(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "--kind") {
      o.kind = std::string(*value);
    } else if (name == "--id") {
      o.id = std::string(*value);
    } else if (name == "--fact") {
      o.facts.emplace_back(*value);
    } else if (name == "--deadline") {
      const auto d = parse_deadline(*value);
      if (!d) return refuse("not a deadline (e.g. 5s, 500ms, 1.5s, 2m; at most 24h): " + std::string(*value));
      o.deadline = *d;
    } else {
      if (value->empty()) return refuse("--method needs a name or a path");
      o.path = value->starts_with('/') ? std::string(*value) : std::string(kServicePath) + std::string(*value);
    }
  }
  if (!have_address) o.address = *parse_address(kDefaultAddress);
  if (encode_request(o).size() > kMaxRequestMessage) {
    return refuse("the request is over " + std::to_string(kMaxRequestMessage) + " bytes: fewer or shorter --fact values");
  }
  parsed.options = std::move(o);
  return parsed;
}

}  // namespace inventory_call
