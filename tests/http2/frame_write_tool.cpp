// Runs the frame writers for commands read from stdin, one per line, and prints the bytes each
// appended as one line of hex, for the Python cross-check that parses them with hyperframe.
// Hex arguments may be "-" for no bytes.
//   settings [ID VALUE]...            settings_ack
//   ping ACK(0|1) HEX8                rst STREAM CODE
//   goaway LAST CODE HEX              window STREAM INCREMENT
//   data STREAM HEX                   headers STREAM END_STREAM(0|1) HEX
// A line it cannot read prints "error".
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/http2/frame.h"
#include "tests/support/bytes.h"

namespace {

// "-" stands for no bytes.
bool from_hex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text == "-") return true;
  const std::optional<std::string> bytes = testsupport::parse_hex(text);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

bool run(const std::string& line, std::string& out) {
  std::istringstream in(line);
  std::string cmd, text;
  in >> cmd;
  std::vector<uint8_t> bytes;
  uint64_t a = 0, b = 0;
  if (cmd == "settings") {
    std::vector<h2::Setting> entries;
    while (in >> a >> b) entries.push_back({static_cast<uint16_t>(a), static_cast<uint32_t>(b)});
    h2::append_settings(out, entries);
  } else if (cmd == "settings_ack") {
    h2::append_settings_ack(out);
  } else if (cmd == "ping") {
    if (!(in >> a >> text) || !from_hex(text, bytes) || bytes.size() != 8) return false;
    std::array<uint8_t, 8> data;
    std::copy(bytes.begin(), bytes.end(), data.begin());
    h2::append_ping(out, a != 0, data);
  } else if (cmd == "rst") {
    if (!(in >> a >> b)) return false;
    h2::append_rst_stream(out, static_cast<uint32_t>(a), static_cast<h2::ErrorCode>(b));
  } else if (cmd == "goaway") {
    if (!(in >> a >> b >> text) || !from_hex(text, bytes)) return false;
    h2::append_goaway(out, static_cast<uint32_t>(a), static_cast<h2::ErrorCode>(b),
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (cmd == "window") {
    if (!(in >> a >> b)) return false;
    h2::append_window_update(out, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  } else if (cmd == "data") {
    if (!(in >> a >> text) || !from_hex(text, bytes)) return false;
    h2::append_data(out, static_cast<uint32_t>(a), bytes);
  } else if (cmd == "headers") {
    if (!(in >> a >> b >> text) || !from_hex(text, bytes)) return false;
    h2::append_header_block(out, static_cast<uint32_t>(a), bytes, b != 0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    out.clear();
    std::cout << (run(line, out) ? testsupport::compact_hex(out) : std::string("error")) << '\n';
  }
  return 0;
}
