// Drives the text library for text_oracle_test.py.
//   text_tool print   -> one '0' or '1' per code point U+0000..U+10FFFF: is_print
//   text_tool lines   -> for each stdin line of hex bytes, one line:
//                        "<valid_utf8> <rune hex> <size> <valid rune> <hex of quote>"
#include <cstdio>
#include <iostream>
#include <string>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "print") {
    std::string out;
    out.reserve(0x110000);
    for (char32_t r = 0; r <= 0x10FFFF; ++r) out.push_back(text::is_print(r) ? '1' : '0');
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode != "lines") {
    std::fprintf(stderr, "usage: text_tool print|lines\n");
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    std::string bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
      if (hi < 0 || lo < 0) return 2;
      bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    const text::DecodedRune r = text::decode_rune(bytes);
    char head[64];
    std::snprintf(head, sizeof head, "%d %x %zu %d ", text::valid_utf8(bytes) ? 1 : 0, static_cast<unsigned>(r.rune),
                  r.size, r.valid ? 1 : 0);
    out += head;
    out += to_hex(text::quote(bytes));
    out.push_back('\n');
    if (out.size() > (1 << 16)) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out;
  return 0;
}
