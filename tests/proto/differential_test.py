"""Differential test of our message codec against Python protobuf.

Python classes are generated at test time with protoc --python_out from protos/inventory.proto.
Seeded random messages then go both ways through proto_tool:
  1. Python encodes, we decode to the same fields and re-encode to the same bytes;
  2. we encode, Python decodes to the same fields and re-encodes to the same bytes;
  3. hand-built inputs with unknown fields (top level and nested, wrong wire types for known
     numbers, groups), fields out of order and singular messages split in two: our re-encoding
     equals Python's parse-and-serialise;
  4. strings that are not valid UTF-8: both refuse, and we name the field.
"""
import importlib
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testing  # noqa: E402

TOOLS_DIR = os.environ["TOOLS_DIR"]
SOURCE_DIR = os.environ["SOURCE_DIR"]
PACKAGE = "trelvik.quendaris.inventory.v1alpha1"
SEED = 20240611
ROUNDTRIP_CASES = 1500  # per message type and direction
UNKNOWN_CASES = 1000
UTF8_CASES = 100

ALPHABET = ["a", "Z", "0", " ", "~", "\n", "\t", "\"", "\\", "'", "\x00", "\x01", "\x7f", "\u00e9", "\u20ac",
            "\U0001F600", "\u0085", "\u00a0", "\ufffd", "\U0010FFFF", "\u200b", "\u0800", "\uffff"]

# ---- Models: plain Python values standing for messages ----

def rand_str(rng):
    r = rng.random()
    if r < 0.3:
        n = 0
    elif r < 0.85:
        n = rng.randint(1, 8)
    else:
        n = rng.randint(100, 300)  # lengths that need a two-byte prefix
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def rand_entity(rng):
    return None if rng.random() < 0.3 else {"kind": rand_str(rng), "id": rand_str(rng)}


def rand_request(rng):
    return {"entity": rand_entity(rng), "include_facts": [rand_str(rng) for _ in range(rng.randint(0, 4))]}


def rand_reply(rng):
    return {"entity": rand_entity(rng),
            "facts": [{"name": rand_str(rng), "value": rand_str(rng)} for _ in range(rng.randint(0, 4))]}


def to_python(pb2, kind, model):
    if kind == "req":
        m = pb2.GetEntityRequest()
        m.include_facts.extend(model["include_facts"])
    else:
        m = pb2.GetEntityReply()
        for f in model["facts"]:
            m.facts.add(name=f["name"], value=f["value"])
    if model["entity"] is not None:
        m.entity.SetInParent()  # present even when empty
        m.entity.kind = model["entity"]["kind"]
        m.entity.id = model["entity"]["id"]
    return m


def from_python(kind, m):
    model = {"entity": {"kind": m.entity.kind, "id": m.entity.id} if m.HasField("entity") else None}
    if kind == "req":
        model["include_facts"] = list(m.include_facts)
    else:
        model["facts"] = [{"name": f.name, "value": f.value} for f in m.facts]
    return model


def h(s):
    return s.encode("utf-8").hex()


def expected_json(kind, model):
    """What proto_tool prints for a message without unknown fields."""
    e = model["entity"]
    out = {"entity": None if e is None else {"kind": h(e["kind"]), "id": h(e["id"]), "unknown": ""}, "unknown": ""}
    if kind == "req":
        out["include_facts"] = [h(s) for s in model["include_facts"]]
    else:
        out["facts"] = [{"name": h(f["name"]), "value": h(f["value"]), "unknown": ""} for f in model["facts"]]
    return out


def tokens(kind, model):
    t = []
    if model["entity"] is not None:
        t += ["E", "x" + h(model["entity"]["kind"]), "x" + h(model["entity"]["id"])]
    if kind == "req":
        for s in model["include_facts"]:
            t += ["I", "x" + h(s)]
    else:
        for f in model["facts"]:
            t += ["F", "x" + h(f["name"]), "x" + h(f["value"])]
    return " ".join(t)


# ---- A small wire encoder for hand-built inputs ----

def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(number, wire_type, payload=b""):
    return varint(number << 3 | wire_type) + payload


def ld(number, data):
    return field(number, 2, varint(len(data)) + data)


def rand_unknown(rng, depth=0):
    """One unknown field: an unknown number, or a known number (1, 2) with the wrong wire type."""
    number = rng.choice([1, 2, 3, 4, 5, 15, 16, 100, 2047, 2048, 536870911]) if depth == 0 else rng.randint(1, 40)
    wire_types = [0, 1, 5, 3] if number in (1, 2) else [0, 1, 2, 5, 3]
    wt = rng.choice(wire_types)
    if wt == 3 and depth >= 3:
        wt = 0
    if wt == 0:
        return field(number, 0, varint(rng.choice([0, 1, 150, 2 ** 32, 2 ** 64 - 1, rng.getrandbits(64)])))
    if wt == 1:
        return field(number, 1, rng.getrandbits(64).to_bytes(8, "little"))
    if wt == 5:
        return field(number, 5, rng.getrandbits(32).to_bytes(4, "little"))
    if wt == 2:
        return ld(number, bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 6))))
    inner = b"".join(rand_unknown(rng, depth + 1) for _ in range(rng.randint(0, 3)))
    return field(number, 3) + inner + field(number, 4)  # the Python parser wants matching numbers


def rand_unknowns(rng):
    return [rand_unknown(rng) for _ in range(rng.choice([0, 0, 1, 2, 3]))]


def shuffled(rng, parts):
    parts = list(parts)
    rng.shuffle(parts)
    return b"".join(parts)


def entity_bytes(rng, e):
    parts = []
    if e["kind"]:
        parts.append(ld(1, e["kind"].encode()))
    if e["id"]:
        parts.append(ld(2, e["id"].encode()))
    return shuffled(rng, parts + rand_unknowns(rng))


def messy_bytes(rng, kind, model):
    """An encoding of `model` with unknown fields mixed in, fields out of order, the entity
    sometimes split over two occurrences. Repeated elements keep their relative order."""
    parts = []
    e = model["entity"]
    if e is not None:
        if rng.random() < 0.3:
            parts.append(ld(1, entity_bytes(rng, {"kind": e["kind"], "id": ""})))
            parts.append(ld(1, entity_bytes(rng, {"kind": "", "id": e["id"]})))
        else:
            parts.append(ld(1, entity_bytes(rng, e)))
    if kind == "req":
        items = [ld(2, s.encode()) for s in model["include_facts"]]
    else:
        items = [ld(2, entity_bytes(rng, {"kind": f["name"], "id": f["value"]})) for f in model["facts"]]
    others = parts + rand_unknowns(rng)
    rng.shuffle(others)
    # Interleave the list elements, in order, among the other parts.
    out = []
    for item in items:
        out.insert(rng.randint(0, len(out)), None)
    it = iter(items)
    merged = [next(it) if p is None else p for p in out]
    for p in others:
        merged.insert(rng.randint(0, len(merged)), p)
    return b"".join(merged)


# ---- Running the tool ----

def run_tool(lines):
    run = subprocess.run([os.path.join(TOOLS_DIR, "proto_tool")], input=("\n".join(lines) + "\n").encode(),
                         capture_output=True, check=True)
    out = run.stdout.decode().split("\n")[:-1]
    if len(out) != len(lines):
        raise AssertionError("proto_tool answered %d of %d lines" % (len(out), len(lines)))
    return [line.split("\t") for line in out]


def check_codec(case):
    rng = random.Random(SEED)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["protoc", "--python_out=" + tmp, "protos/inventory.proto"], cwd=SOURCE_DIR, check=True)
        sys.path.insert(0, tmp)
        pb2 = importlib.import_module("protos.inventory_pb2")
        from google.protobuf.message import DecodeError
        cls = {"req": pb2.GetEntityRequest, "rep": pb2.GetEntityReply}

        # 1. Python encodes, we decode.
        cases = []
        for kind, make in (("req", rand_request), ("rep", rand_reply)):
            for _ in range(ROUNDTRIP_CASES):
                model = make(rng)
                cases.append((kind, model, to_python(pb2, kind, model).SerializeToString()))
        results = run_tool(["decode %s %s" % (k, b.hex()) for k, _, b in cases])
        for (kind, model, data), r in zip(cases, results):
            if r[0] != "OK":
                case.expect(False, "decode %s %s: %s" % (kind, data.hex(), r))
                continue
            case.expect(json.loads(r[1]) == expected_json(kind, model), "decoded fields of %s %s" % (kind, data.hex()))
            case.expect(r[2] == data.hex(), "re-encoding of %s %s gave %s" % (kind, data.hex(), r[2]))

        # 2. We encode, Python decodes.
        cases = []
        for kind, make in (("req", rand_request), ("rep", rand_reply)):
            for _ in range(ROUNDTRIP_CASES):
                cases.append((kind, make(rng)))
        results = run_tool(["encode %s %s" % (k, tokens(k, m)) for k, m in cases])
        for (kind, model), r in zip(cases, results):
            if r[0] != "OK":
                case.expect(False, "encode %s %r: %s" % (kind, model, r))
                continue
            data = bytes.fromhex(r[1])
            parsed = cls[kind].FromString(data)
            case.expect(from_python(kind, parsed) == model, "Python reads back our %s %s" % (kind, r[1]))
            case.expect(parsed.SerializeToString() == data, "Python re-encodes our %s %s identically" % (kind, r[1]))

        # 3. Unknown fields, field order and split messages.
        cases = []
        for i in range(UNKNOWN_CASES):
            kind = "req" if i % 2 == 0 else "rep"
            model = (rand_request if kind == "req" else rand_reply)(rng)
            data = messy_bytes(rng, kind, model)
            cases.append((kind, model, data, cls[kind].FromString(data).SerializeToString()))
        results = run_tool(["decode %s %s" % (k, d.hex()) for k, _, d, _ in cases])
        for (kind, model, data, python_bytes), r in zip(cases, results):
            if r[0] != "OK":
                case.expect(False, "decode %s %s: %s" % (kind, data.hex(), r))
                continue
            case.expect(r[2] == python_bytes.hex(),
                        "re-encoding of %s %s: ours %s, Python %s" % (kind, data.hex(), r[2], python_bytes.hex()))
            got = json.loads(r[1])
            e = model["entity"]
            case.expect((got["entity"] is None) == (e is None), "entity presence in %s" % data.hex())

        # 4. Invalid UTF-8 in one string: both refuse; we name the field.
        bad = [b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"a\xe2\x82", b"\x80"]
        targets = [("req", "include_facts", "GetEntityRequest.include_facts"), ("req", "kind", "Entity.kind"),
                   ("req", "id", "Entity.id"), ("rep", "name", "Fact.name"), ("rep", "value", "Fact.value")]
        cases = []
        for i in range(UTF8_CASES):
            kind, where, name = targets[i % len(targets)]
            raw = rng.choice(bad)
            if where == "include_facts":
                data = ld(2, b"ok") + ld(2, raw)
            elif where in ("kind", "id"):
                data = ld(1, ld(1 if where == "kind" else 2, raw))
            else:
                data = ld(2, ld(1 if where == "name" else 2, raw))
            cases.append((kind, data, name))
        results = run_tool(["decode %s %s" % (k, d.hex()) for k, d, _ in cases])
        for (kind, data, name), r in zip(cases, results):
            want = 'proto: field "%s.%s" contains invalid UTF-8' % (PACKAGE, name)
            case.expect(r == ["ERR", want], "our verdict on %s %s: %s" % (kind, data.hex(), r))
            try:
                cls[kind].FromString(data)
                case.expect(False, "Python accepted invalid UTF-8 in %s %s" % (kind, data.hex()))
            except DecodeError:
                pass


class DifferentialTest(testing.TestCase):
    def test_codec_against_python_protobuf(self):
        check_codec(self)


if __name__ == "__main__":
    testing.main()
