// Drives one HPACK encoder and one decoder from line commands on stdin, for the Python
// cross-check against an independent HPACK implementation. Strings travel as hex.
//
//   encode [NAME=VALUE ...]  ->  "<block> <encoder table size>"
//   decode BLOCK             ->  "ok <decoder table size> [NAME=VALUE ...]"  or  "error <text>"
//   lower V                  ->  "ok"   (the peer's SETTINGS_HEADER_TABLE_SIZE became V)
//
// The one argument picks the encoder's Huffman policy: shorter (default), never or always.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"
#include "tests/support/bytes.h"

namespace {

bool from_hex(std::string_view hex, std::string& out) {
  std::optional<std::string> bytes = testsupport::parse_hex(hex);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

class LineSink : public h2::FieldSink {
 public:
  void on_field(std::string_view name, std::string_view value) override {
    line += ' ' + testsupport::compact_hex(name) + '=' + testsupport::compact_hex(value);
  }
  std::string line;
};

}  // namespace

int main(int argc, char** argv) {
  h2::hpack::HuffmanPolicy policy = h2::hpack::HuffmanPolicy::kWhenShorter;
  if (argc > 1 && std::string_view(argv[1]) == "never") policy = h2::hpack::HuffmanPolicy::kNever;
  if (argc > 1 && std::string_view(argv[1]) == "always") policy = h2::hpack::HuffmanPolicy::kAlways;
  h2::hpack::Encoder encoder(h2::hpack::kDefaultTableSize, policy);
  h2::hpack::Decoder decoder;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "encode") {
      std::vector<std::string> strings;
      std::string token;
      while (in >> token) {
        const size_t eq = token.find('=');
        std::string name, value;
        if (eq == std::string::npos || !from_hex(token.substr(0, eq), name) || !from_hex(token.substr(eq + 1), value)) {
          std::cout << "error bad field\n";
          return 2;
        }
        strings.push_back(std::move(name));
        strings.push_back(std::move(value));
      }
      std::vector<h2::HeaderField> fields;
      for (size_t i = 0; i < strings.size(); i += 2) fields.push_back({strings[i], strings[i + 1]});
      std::string block;
      encoder.encode_block(fields, block);
      std::cout << testsupport::compact_hex(block) << ' ' << encoder.dynamic_table_size() << '\n';
    } else if (command == "decode") {
      std::string hex, block;
      in >> hex;
      if (!from_hex(hex, block)) {
        std::cout << "error bad hex\n";
        return 2;
      }
      LineSink sink;
      const h2::hpack::DecodeError e =
          decoder.decode_block({reinterpret_cast<const uint8_t*>(block.data()), block.size()}, sink);
      if (e != h2::hpack::DecodeError::kNone) {
        std::cout << "error " << h2::hpack::describe(e) << '\n';
      } else {
        std::cout << "ok " << decoder.dynamic_table_size() << sink.line << '\n';
      }
    } else if (command == "lower") {
      uint32_t v = 0;
      in >> v;
      encoder.set_max_table_size(v);
      std::cout << "ok\n";
    } else if (!command.empty()) {
      std::cout << "error unknown command\n";
      return 2;
    }
  }
  return 0;
}
