"""Checks the text library against Python's own UTF-8 codec and unicodedata.

- is_print for every code point against the general categories (L, M, N, P, S, and U+0020);
- valid_utf8 and decode_rune against Python's strict decoder, for every 1- and 2-byte input, the
  edges of the 3- and 4-byte forms, and random mixes;
- quote against a reference written here from the quoting rules;
- the committed printable table is what scripts/gen_unicode_print.py generates.
"""
import os
import random
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
import testing  # noqa: E402
from testing import eq  # noqa: E402

TOOL = servers.tool_path("text_tool")
SOURCE_DIR = os.environ["SOURCE_DIR"]


def printable(cp):
    return cp == 0x20 or unicodedata.category(chr(cp))[0] in "LMNPS"


def first_rune(b):
    for k in range(1, 5):
        if len(b) < k:
            break
        try:
            s = b[:k].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if len(s) == 1:
            return ord(s), k, True
    return 0xFFFD, (0 if not b else 1), False


SHORT = {0x07: "\\a", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x0B: "\\v"}


def reference_quote(b):
    out = ['"']
    i = 0
    while i < len(b):
        cp, size, ok = first_rune(b[i:])
        if not ok:
            out.append("\\x%02x" % b[i])
            i += 1
            continue
        i += size
        if cp in (0x22, 0x5C):
            out.append("\\" + chr(cp))
        elif printable(cp):
            out.append(chr(cp))
        elif cp in SHORT:
            out.append(SHORT[cp])
        elif cp < 0x80:
            out.append("\\x%02x" % cp)
        elif cp <= 0xFFFF:
            out.append("\\u%04x" % cp)
        else:
            out.append("\\U%08x" % cp)
    out.append('"')
    return "".join(out).encode("utf-8")


def check_print(case):
    got = subprocess.run([TOOL, "print"], check=True, capture_output=True).stdout
    eq(len(got), 0x110000, "print: answers")
    wrong = [cp for cp in range(0x110000) if (got[cp] == ord("1")) != printable(cp)]
    for cp in wrong[:10]:
        case.expect(False, "is_print(U+%04X) = %s" % (cp, chr(got[cp])))
    print("is_print: %d code points, %d wrong" % (0x110000, len(wrong)))


def inputs():
    for a in range(256):
        yield bytes([a])
        for b in range(256):
            yield bytes([a, b])
    edges = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF]
    for lead in range(0xE0, 0xF8):
        for b in range(256):
            for c in edges:
                yield bytes([lead, b, c])
                if lead >= 0xF0:
                    for d in (0x80, 0xBF, 0x41):
                        yield bytes([lead, b, c, d])
    rng = random.Random(20261221)
    pieces = [b"a", b"\"", b"\\", b"\n", b"\x00", b"\x7f", b"\xff", b"\x80", b"\xc3", b"\xe4\xb8", b"\xed\xa0\x80"]
    for _ in range(20000):
        parts = []
        for _ in range(rng.randint(0, 8)):
            r = rng.random()
            if r < 0.4:
                parts.append(rng.choice(pieces))
            elif r < 0.8:
                cp = rng.choice([rng.randint(0x80, 0x7FF), rng.randint(0x800, 0xFFFF), rng.randint(0x10000, 0x10FFFF)])
                if 0xD800 <= cp <= 0xDFFF:
                    cp = 0xE000
                parts.append(chr(cp).encode("utf-8"))
            else:
                parts.append(bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 3))))
        yield b"".join(parts)


def check_lines(case):
    cases = list(inputs())
    feed = "".join(c.hex() + "\n" for c in cases).encode()
    out = subprocess.run([TOOL, "lines"], input=feed, check=True, capture_output=True).stdout.decode().splitlines()
    eq(len(out), len(cases), "lines: answers for as many inputs")
    wrong = 0
    for b, line in zip(cases, out):
        valid, rune, size, rvalid, quoted = line.split(" ")
        try:
            b.decode("utf-8")
            want_valid = True
        except UnicodeDecodeError:
            want_valid = False
        want_rune = first_rune(b)
        got = (bool(int(valid)), (int(rune, 16), int(size), bool(int(rvalid))), bytes.fromhex(quoted))
        want = (want_valid, want_rune, reference_quote(b))
        if got != want:
            wrong += 1
            case.expect(False, "%s: got %r, want %r" % (b.hex(), got, want))
    print("utf8/quote: %d inputs, %d wrong" % (len(cases), wrong))


def check_table_fresh():
    script = os.path.join(SOURCE_DIR, "scripts", "gen_unicode_print.py")
    r = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
    eq(r.returncode, 0, "table: " + r.stdout.strip())


class TextOracleTest(testing.TestCase):
    def test_is_print_for_every_code_point(self):
        check_print(self)

    def test_utf8_and_quote_against_python(self):
        check_lines(self)

    def test_printable_table_is_fresh(self):
        check_table_fresh()


if __name__ == "__main__":
    testing.main()
