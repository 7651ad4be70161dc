#!/usr/bin/python3
"""Embeds the compressed file descriptor of protos/inventory.proto into protos/inventory.pb.cc.

Runs protoc from the repository root (so the file is named "protos/inventory.proto"), takes the one
FileDescriptorProto out of the FileDescriptorSet, compresses it as a single gzip member at level 9
with modification time 0 and operating system "unknown" (the member is assembled here, as the
library's gzip module stamps its own operating system byte), and rewrites the array between the BEGIN/END markers in inventory.pb.cc.

    /usr/bin/python3 scripts/gen_descriptor.py          # rewrite the array
    /usr/bin/python3 scripts/gen_descriptor.py --check  # exit 1 when the array is out of date
"""
import gzip
import hashlib
import os
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO = "protos/inventory.proto"
TARGET = os.path.join(ROOT, "protos", "inventory.pb.cc")
BEGIN = "// BEGIN GENERATED DESCRIPTOR (scripts/gen_descriptor.py)\n"
END = "// END GENERATED DESCRIPTOR\n"
# RFC 1952 member header: deflate, no flags, mtime 0, maximum-compression hint, OS unknown.
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF])


def read_varint(b, i):
    shift = value = 0
    while True:
        c = b[i]
        i += 1
        value |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return value, i


def file_descriptor_bytes():
    """The serialized FileDescriptorProto protoc produces for PROTO."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "--descriptor_set_out=" + out, PROTO], cwd=ROOT, check=True)
        with open(out, "rb") as f:
            data = f.read()
    # FileDescriptorSet { repeated FileDescriptorProto file = 1; }, here with exactly one entry.
    key, i = read_varint(data, 0)
    if key != (1 << 3 | 2):
        sys.exit("unexpected descriptor set layout")
    length, i = read_varint(data, i)
    if i + length != len(data):
        sys.exit("descriptor set holds more than one file")
    return data[i:i + length]


def gzip_member(raw):
    """One RFC 1952 member: fixed header, raw deflate at level 9, CRC-32 and size, little-endian."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflate.compress(raw) + deflate.flush()
    trailer = (zlib.crc32(raw) & 0xFFFFFFFF).to_bytes(4, "little") + (len(raw) & 0xFFFFFFFF).to_bytes(4, "little")
    return GZIP_HEADER + body + trailer


def variable_name():
    return "fileDescriptor_" + hashlib.sha256(PROTO.encode()).hexdigest()[:16]


def render(compressed, raw_size):
    lines = [BEGIN,
             "// %d bytes of FileDescriptorProto, gzip-compressed at the highest level.\n" % raw_size,
             "constexpr uint8_t %s[] = {\n" % variable_name()]
    for i in range(0, len(compressed), 16):
        chunk = compressed[i:i + 16]
        lines.append("    " + " ".join("0x%02x," % c for c in chunk) + "\n")
    lines.append("};\n")
    lines.append(END)
    return "".join(lines)


def main():
    raw = file_descriptor_bytes()
    compressed = gzip_member(raw)
    if compressed[:10] != GZIP_HEADER:
        sys.exit("gzip header is %s, want %s" % (compressed[:10].hex(), GZIP_HEADER.hex()))
    if gzip.decompress(compressed) != raw:
        sys.exit("gzip round trip failed")
    block = render(compressed, len(raw))
    with open(TARGET) as f:
        source = f.read()
    start = source.find(BEGIN)
    stop = source.find(END)
    if start < 0 or stop < start:
        sys.exit("markers not found in " + TARGET)
    updated = source[:start] + block + source[stop + len(END):]
    if "--check" in sys.argv[1:]:
        if updated != source:
            print("%s: embedded descriptor is out of date" % TARGET)
            return 1
        print("embedded descriptor is up to date (%d bytes, %d compressed)" % (len(raw), len(compressed)))
        return 0
    with open(TARGET, "w") as f:
        f.write(updated)
    print("wrote %s (%d bytes, %d compressed) into %s" % (variable_name(), len(raw), len(compressed), TARGET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
