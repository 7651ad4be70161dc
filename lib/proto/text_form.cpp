/*
 * Renders a message as one line of text by walking its field table, then scanning the raw bytes of
 * its unknown fields. Nested messages go back through the same walk, so each level prints its own
 * unknown fields inside its own angle brackets. Known strings are escaped byte by byte in octal,
 * while unknown length-delimited values are decoded as UTF-8 and escaped in hex. Everything is
 * appended to one output string, which is never cleared here.
 */
#include "lib/proto/text_form.h"

#include <cstdint>
#include <span>

#include "lib/proto/wire.h"
#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace proto {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kTruncatedNote = "/* unexpected EOF */ ";

// Fixed width: leading zeros are kept and bits above `digits` nibbles are dropped. For 0x7F and 4
// digits the shifts 12, 8, 4, 0 give "007f".
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void append_uint(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 decimal digits. They come out lowest first, so the buffer is
  // emptied backwards; the do-while makes 0 print as "0".
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Starts at the highest-addressed byte, the most significant one: 96 00 00 00 gives 150. The
// caller must have checked that `bytes` bytes are there.
uint64_t load_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void append_entry_name(std::string& out, const FieldInfo& f) {
  out.append(f.name);
  out.push_back(':');
}

// Recurses with append_text, so stack use grows with message nesting. A present but empty message
// prints as "<> ".
void append_message_value(std::string& out, const MessageInfo& sub, const Message& m) {
  out.push_back('<');
  append_text(sub, m, out);
  out.append("> ");
}

}  // namespace

void append_quoted_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up stay positive for the range test and the shifts below.
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(static_cast<char>(c));
        } else {
          // Always three digits, so a digit that follows in the text can't be read as part of the
          // escape. 0xE9 gives 3, 5, 1: "\351".
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + (c >> 6)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        }
    }
  }
  out.push_back('"');
}

void append_quoted_unknown(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII: the common case, decided without decoding.
      ++i;
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (c >= 0x20 && c <= 0x7E) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < 0x20) {
            out.append("\\x");
            append_hex(out, c, 2);
          } else {  // DEL is neither printable nor below 0x20
            out.append("\\u");
            append_hex(out, c, 4);
          }
      }
      continue;
    }
    const text::DecodedRune r = text::decode_rune(s.substr(i));
    if (!r.valid) {
      out.append("\\x");
      append_hex(out, c, 2);
      // Consumes just one byte, so decoding resumes at the very next one and a valid character
      // after a bad byte still prints.
      i += 1;
      continue;
    }
    if (text::is_print(r.rune)) {
      out.append(s.substr(i, r.size));
    } else if (r.rune < 0x10000) {
      out.append("\\u");
      append_hex(out, r.rune, 4);
    } else {
      out.append("\\U");
      append_hex(out, r.rune, 8);
    }
    i += r.size;
  }
  out.push_back('"');
}

void append_unknown_text(std::string& out, std::string_view unknown) {
  // Views the same bytes as `unknown`, so `pos` indexes both.
  const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(unknown.data()), unknown.size());
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = 0;
    const size_t k = wire::decode_varint(in.subspan(pos), key);
    if (k == 0) {
      out.append(kTruncatedNote);
      return;
    }
    pos += k;
    const uint32_t type = static_cast<uint32_t>(key & 7);
    // Closes whatever is open without checking field number or depth; the text mirrors the bytes.
    if (type == wire::kEndGroup) {
      out.append("} ");
      continue;
    }
    // Bytes 28 96 01: key 0x28 is field 5, type 0, and the varint is 150, giving "5:150 ".
    append_uint(out, key >> 3);
    if (type == wire::kStartGroup) {
      out.append(" { ");
      continue;
    }
    out.push_back(':');
    const std::span<const uint8_t> rest = in.subspan(pos);
    switch (type) {
      case wire::kVarint: {
        uint64_t v = 0;
        const size_t n = wire::decode_varint(rest, v);
        if (n == 0) {
          out.append(kTruncatedNote);
          return;
        }
        append_uint(out, v);
        pos += n;
        break;
      }
      case wire::kFixed64:
      case wire::kFixed32: {
        const int width = type == wire::kFixed64 ? 8 : 4;
        if (rest.size() < static_cast<size_t>(width)) {
          out.append(kTruncatedNote);
          return;
        }
        append_uint(out, load_le(rest.data(), width));
        pos += static_cast<size_t>(width);
        break;
      }
      case wire::kBytes: {
        uint64_t len = 0;
        const size_t n = wire::decode_varint(rest, len);
        // `n` is at most rest.size(), so the subtraction can't wrap, whereas n + len could for a
        // huge `len`.
        if (n == 0 || len > rest.size() - n) {
          out.append(kTruncatedNote);
          return;
        }
        append_quoted_unknown(out, unknown.substr(pos + n, static_cast<size_t>(len)));
        pos += n + static_cast<size_t>(len);
        break;
      }
      default:
        // Wire types 6 and 7 carry no value; note them and read on from the next byte.
        out.append("/* unknown wire type ");
        append_uint(out, type);
        out.append(" */");
        break;
    }
    out.push_back(' ');
  }
}

void append_text(const MessageInfo& info, const Message& m, std::string& out) {
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kString: {
        const std::string& s = *f.str(m);
        // A singular string has no presence, so empty means unset and prints nothing; empty
        // elements of a repeated field do print, as `name:"" `.
        if (s.empty()) break;
        append_entry_name(out, f);
        append_quoted_string(out, s);
        out.push_back(' ');
        break;
      }
      case FieldKind::kRepeatedString:
        for (const std::string& s : *f.strs(m)) {
          append_entry_name(out, f);
          append_quoted_string(out, s);
          out.push_back(' ');
        }
        break;
      case FieldKind::kMessage:
        if (const Message* sub = f.msg(m)) {
          append_entry_name(out, f);
          append_message_value(out, *f.sub, *sub);
        }
        break;
      case FieldKind::kRepeatedMessage:
        for (size_t i = 0, n = f.count(m); i < n; ++i) {
          append_entry_name(out, f);
          append_message_value(out, *f.sub, *f.at(m, i));
        }
        break;
    }
  }
  append_unknown_text(out, *info.unknown(m));
}

}  // namespace proto
