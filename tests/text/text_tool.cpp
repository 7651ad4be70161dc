// Drives the text library for text_oracle_test.py.
//   text_tool print   -> one '0' or '1' per code point U+0000..U+10FFFF: is_print
//   text_tool lines   -> for each stdin line of hex bytes, one line:
//                        "<valid_utf8> <rune hex> <size> <valid rune> <hex of quote>"
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "lib/text/quote.h"
#include "lib/text/utf8.h"
#include "tests/support/bytes.h"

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
    const std::optional<std::string> parsed = testsupport::parse_hex(line);
    if (!parsed) return 2;
    const std::string& bytes = *parsed;
    const text::DecodedRune r = text::decode_rune(bytes);
    char head[64];
    std::snprintf(head, sizeof head, "%d %x %zu %d ", text::valid_utf8(bytes) ? 1 : 0, static_cast<unsigned>(r.rune),
                  r.size, r.valid ? 1 : 0);
    out += head;
    out += testsupport::compact_hex(text::quote(bytes));
    out.push_back('\n');
    if (out.size() > (1 << 16)) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out;
  return 0;
}
