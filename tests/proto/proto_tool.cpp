// Drives the Inventory messages for the Python tests. Reads one command per line on stdin and
// writes one result line per command on stdout, fields separated by tabs:
//
//   decode req|rep <hex>      OK <json> <hex of the message encoded again>  |  ERR <error text>
//   encode req|rep <tokens>   OK <hex>                                      |  ERR <error text>
//   descriptor                OK <hex of the embedded gzip member> <hex of its decompressed bytes>
//
// Strings travel as hex so that any bytes survive. In the JSON, every string is a hex string;
// "entity" is null when absent. Encode tokens, each string written "x" followed by its hex:
//   E <kind> <id>      set the entity          EU <bytes>   set the entity's unknown bytes
//   I <s>              append to include_facts F <name> <value>  append a fact
//   U <bytes>          set the unknown bytes
#include <zlib.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"
#include "tests/support/bytes.h"

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

using testsupport::compact_hex;

std::string q(std::string_view bytes) { return "\"" + compact_hex(bytes) + "\""; }

std::string entity_json(const inv::Entity* e) {
  if (e == nullptr) return "null";
  return "{\"kind\":" + q(e->Kind) + ",\"id\":" + q(e->Id) + ",\"unknown\":" + q(e->XXX_unrecognized) + "}";
}

std::string json(const inv::GetEntityRequest& m) {
  std::string s = "{\"entity\":" + entity_json(m.GetEntity()) + ",\"include_facts\":[";
  for (size_t i = 0; i < m.IncludeFacts.size(); ++i) s += (i ? "," : "") + q(m.IncludeFacts[i]);
  return s + "],\"unknown\":" + q(m.XXX_unrecognized) + "}";
}

std::string json(const inv::GetEntityReply& m) {
  std::string s = "{\"entity\":" + entity_json(m.GetEntity()) + ",\"facts\":[";
  for (size_t i = 0; i < m.Facts.size(); ++i) {
    const inv::Fact& f = m.Facts[i];
    s += std::string(i ? "," : "") + "{\"name\":" + q(f.Name) + ",\"value\":" + q(f.Value) +
         ",\"unknown\":" + q(f.XXX_unrecognized) + "}";
  }
  return s + "],\"unknown\":" + q(m.XXX_unrecognized) + "}";
}

template <class T>
std::string decode(const std::string& bytes) {
  T m;
  if (proto::Error e = proto::Codec::Unmarshal(testsupport::as_span(bytes), &m)) return "ERR\t" + e.text();
  std::string out;
  if (proto::Error e = proto::Codec::Marshal(&m, out)) return "ERR\tre-encoding: " + e.text();
  return "OK\t" + json(m) + "\t" + compact_hex(out);
}

// "x6162" to "ab"; false when the token is not of that form.
bool str_token(std::istream& in, std::string& out) {
  std::string tok;
  if (!(in >> tok) || tok.empty() || tok[0] != 'x') return false;
  out = testsupport::from_hex(tok.substr(1));
  return true;
}

template <class T>
std::string encode(std::istream& in) {
  T m;
  std::string op;
  while (in >> op) {
    bool ok = true;
    if (op == "E") {
      m.Entity = std::make_unique<inv::Entity>();
      ok = str_token(in, m.Entity->Kind) && str_token(in, m.Entity->Id);
    } else if (op == "EU" && m.Entity) {
      ok = str_token(in, m.Entity->XXX_unrecognized);
    } else if (op == "U") {
      ok = str_token(in, m.XXX_unrecognized);
    } else if constexpr (std::is_same_v<T, inv::GetEntityRequest>) {
      ok = op == "I" && str_token(in, m.IncludeFacts.emplace_back());
    } else {
      inv::Fact& f = m.Facts.emplace_back();
      ok = op == "F" && str_token(in, f.Name) && str_token(in, f.Value);
    }
    if (!ok) return "ERR\tbad token " + op;
  }
  std::string out;
  if (proto::Error e = proto::Codec::Marshal(&m, out)) return "ERR\t" + e.text();
  return "OK\t" + compact_hex(out);
}

std::string descriptor() {
  const auto [gz, path] = inv::Entity().Descriptor();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "ERR\tinflateInit2";
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string raw;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    raw.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return "ERR\tnot one complete gzip member";
  return "OK\t" + compact_hex({reinterpret_cast<const char*>(gz.data()), gz.size()}) + "\t" + compact_hex(raw);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, type;
    in >> cmd;
    std::string result;
    if (cmd == "descriptor") {
      result = descriptor();
    } else if ((cmd == "decode" || cmd == "encode") && (in >> type) && (type == "req" || type == "rep")) {
      if (cmd == "decode") {
        std::string h;
        in >> h;
        const std::string bytes = testsupport::from_hex(h);
        result = type == "req" ? decode<inv::GetEntityRequest>(bytes) : decode<inv::GetEntityReply>(bytes);
      } else {
        result = type == "req" ? encode<inv::GetEntityRequest>(in) : encode<inv::GetEntityReply>(in);
      }
    } else {
      result = "ERR\tunknown command";
    }
    std::cout << result << '\n';
  }
  return 0;
}
