"""The embedded descriptor against protoc.

Runs protoc on protos/inventory.proto from the repository root and compares the FileDescriptorProto
it emits, byte for byte, with the decompressed descriptor embedded in protos/inventory.pb.cc (read
back through proto_tool). Also checks the gzip member's header and the variable's name suffix.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

TOOLS_DIR = os.environ["TOOLS_DIR"]
SOURCE_DIR = os.environ["SOURCE_DIR"]
FILE_NAME = "protos/inventory.proto"
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF])

# One varint reader for the generator and its test.
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from gen_descriptor import read_varint  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testing  # noqa: E402

def protoc_file_descriptor(case):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "--descriptor_set_out=" + out, FILE_NAME], cwd=SOURCE_DIR, check=True)
        data = open(out, "rb").read()
    key, i = read_varint(data, 0)
    length, i = read_varint(data, i)
    case.expect(key == 0x0A and i + length == len(data), "descriptor set holds exactly one file")
    return data[i:i + length]


def embedded_descriptor(case):
    run = subprocess.run([os.path.join(TOOLS_DIR, "proto_tool")], input=b"descriptor\n", capture_output=True, check=True)
    fields = run.stdout.decode().rstrip("\n").split("\t")
    case.expect(fields[0] == "OK", "tool decompresses the embedded descriptor: %r" % fields)
    return bytes.fromhex(fields[1]), bytes.fromhex(fields[2])


def check_descriptor(case):
    expected = protoc_file_descriptor(case)
    gz, raw = embedded_descriptor(case)
    case.expect(len(expected) == 585, "protoc emits 585 bytes (got %d)" % len(expected))
    case.expect(len(raw) == 585, "embedded descriptor inflates to 585 bytes (got %d)" % len(raw))
    if raw != expected:
        at = next((i for i in range(min(len(raw), len(expected))) if raw[i] != expected[i]), None)
        case.expect(False, "embedded descriptor equals protoc's byte for byte (first difference at %s)" % at)
    case.expect(gz[:10] == GZIP_HEADER, "gzip header is %s" % gz[:10].hex())
    # One member: the trailer's size field closes the data exactly.
    case.expect(int.from_bytes(gz[-4:], "little") == 585, "gzip trailer records 585 bytes")

    # The field and entry order the descriptor must have, read back with the protobuf runtime.
    from google.protobuf import descriptor_pb2
    fd = descriptor_pb2.FileDescriptorProto.FromString(raw)
    case.expect(fd.name == FILE_NAME and fd.package == "trelvik.quendaris.inventory.v1alpha1" and fd.syntax == "proto3",
                "name, package and syntax")
    case.expect([m.name for m in fd.message_type] == ["GetEntityRequest", "GetEntityReply", "Entity", "Fact"],
                "message order")
    case.expect([f.json_name for f in fd.message_type[0].field] == ["entity", "includeFacts"], "json names")
    case.expect(len(fd.service) == 1 and fd.service[0].method[0].name == "GetEntity", "service and method")
    case.expect(not fd.dependency and not fd.HasField("options") and not fd.HasField("source_code_info"),
                "no dependencies, options or source info")

    suffix = hashlib.sha256(FILE_NAME.encode()).hexdigest()[:16]
    case.expect(suffix == "1a8706afd37ce83a", "sha256 suffix of the file name")
    for name in ("inventory.pb.h", "inventory.pb.cc"):
        text = open(os.path.join(SOURCE_DIR, "protos", name)).read()
        names = set(re.findall(r"fileDescriptor_[0-9a-f]+", text))
        case.expect(names == {"fileDescriptor_" + suffix}, "%s names the descriptor fileDescriptor_%s" % (name, suffix))


class DescriptorTest(testing.TestCase):
    def test_embedded_descriptor_is_protocs(self):
        check_descriptor(self)


if __name__ == "__main__":
    testing.main()
