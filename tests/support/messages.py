"""The messages of the calls, from sources independent of our runtime: the Inventory messages
compiled by protoc from protos/inventory.proto and google.rpc.Status from its published
definition (Python protobuf), and the protobuf wire format by hand for requests of an exact
size or with invalid contents. The method paths the tests call are here too."""

import os
import subprocess
import tempfile

GET_ENTITY = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"
INVENTORY = "trelvik.quendaris.inventory.v1alpha1.Inventory"
DO = "/trelvik.test.Behaviour/Do"
# fault_server_tool's bulk service.
FILL = "/robust.fault.v1.Bulk/Fill"
# What the test service attaches to its "details" status.
DETAIL_TYPE_URL = "type.googleapis.com/trelvik.test.Detail"
DETAIL_VALUE = b"\x08\x2a\x12\x03why"


_messages = None


def messages():
    """Message classes: the Inventory messages compiled by protoc from protos/inventory.proto,
    and google.rpc.Status built from its published definition."""
    global _messages
    if _messages is not None:
        return _messages
    from google.protobuf import any_pb2, descriptor_pb2, message_factory

    src = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "inventory.pb")
        subprocess.run(["protoc", "-I", src, "--include_imports", "--descriptor_set_out=" + out,
                        "protos/inventory.proto"], check=True)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    files = list(fds.file)

    F = descriptor_pb2.FieldDescriptorProto
    status = descriptor_pb2.FileDescriptorProto(name="google/rpc/status.proto", package="google.rpc",
                                                syntax="proto3", dependency=["google/protobuf/any.proto"])
    m = status.message_type.add(name="Status")
    m.field.add(name="code", number=1, type=F.TYPE_INT32, label=F.LABEL_OPTIONAL)
    m.field.add(name="message", number=2, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    m.field.add(name="details", number=3, type=F.TYPE_MESSAGE, label=F.LABEL_REPEATED,
                type_name=".google.protobuf.Any")
    if not any(f.name == "google/protobuf/any.proto" for f in files):
        files.append(descriptor_pb2.FileDescriptorProto.FromString(any_pb2.DESCRIPTOR.serialized_pb))
    files.append(status)
    classes = message_factory.GetMessages(files)

    class M:
        pass

    pkg = "trelvik.quendaris.inventory.v1alpha1."
    M.GetEntityRequest = classes[pkg + "GetEntityRequest"]
    M.GetEntityReply = classes[pkg + "GetEntityReply"]
    M.Entity = classes[pkg + "Entity"]
    M.Fact = classes[pkg + "Fact"]
    M.Status = classes["google.rpc.Status"]
    _messages = M
    return M


def request(kind="", id="", include_facts=()):
    """An encoded GetEntityRequest (Python protobuf)."""
    M = messages()
    r = M.GetEntityRequest()
    if kind or id:
        r.entity.kind = kind
        r.entity.id = id
    r.include_facts.extend(include_facts)
    return r.SerializeToString()


def reply(payload):
    M = messages()
    return M.GetEntityReply.FromString(payload)


# ---- The wire format by hand ----------------------------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload
