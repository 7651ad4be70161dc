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
#include <sstream>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"

namespace {

bool from_hex(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : hex.substr(i, 2)) {
      const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

std::string to_hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xf]);
  }
  return out;
}

class LineSink : public h2::FieldSink {
 public:
  void on_field(std::string_view name, std::string_view value) override {
    line += ' ' + to_hex(name) + '=' + to_hex(value);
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
      std::cout << to_hex(block) << ' ' << encoder.dynamic_table_size() << '\n';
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
