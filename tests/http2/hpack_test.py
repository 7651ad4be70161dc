"""Our HPACK codec against the Python `hpack` package, an independent implementation.

Drives $TOOLS_DIR/hpack_tool: blocks our encoder writes must decode in Python to the same
header lists, with the same dynamic table; blocks Python writes (including never-indexed fields
and table size changes) must decode with our decoder to the same lists and table size.
"""
import os
import random
import subprocess
import sys

import hpack
from hpack import HeaderTuple, NeverIndexedHeaderTuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, expect, table  # noqa: E402

TOOL = servers.tool_path("hpack_tool")
LISTS = 1500


def random_list(rng, history):
    names = [b":status", b":path", b"content-type", b"grpc-status", b"grpc-message", b"user-agent",
             b"te", b"grpc-timeout", b"x-trace-bin", b"cookie", b"date"]
    out = []
    for _ in range(rng.randrange(0, 14)):
        if history and rng.random() < 0.35:
            out.append(rng.choice(history))
            continue
        name = rng.choice(names) if rng.random() < 0.5 else bytes(
            rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(rng.randrange(1, 20)))
        kind = rng.randrange(4)
        if kind == 0:
            value = b""
        elif kind == 1:
            value = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        elif kind == 2:
            value = bytes(rng.randrange(32, 127) for _ in range(rng.randrange(0, 900)))
        else:
            value = str(rng.randrange(1000)).encode()
        field = (name, value)
        history.append(field)
        out.append(field)
    return out


def table_of_python(table):
    # Python's table lists entries newest first, like ours.
    entries = [(bytes(n), bytes(v)) for n, v in table.dynamic_entries]
    return entries, sum(len(n) + len(v) + 32 for n, v in entries)


def run_tool(policy, commands):
    done = subprocess.run([TOOL, policy], input="\n".join(commands) + "\n", capture_output=True,
                          text=True, timeout=120)
    expect(done.returncode == 0, "tool exited with %d: %s" % (done.returncode, done.stderr))
    return done.stdout.splitlines()


def encode_command(fields):
    return "encode " + " ".join("%s=%s" % (n.hex(), v.hex()) for n, v in fields)


def ours_to_python(policy, seed):
    rng = random.Random(seed)
    history, lists, commands, lowered = [], [], [], []
    for i in range(LISTS):
        if rng.random() < 0.003:
            v = rng.choice([0, rng.randrange(0, 4097)])
            commands.append("lower %d" % v)
            lowered.append(i)
        fields = random_list(rng, history)
        lists.append(fields)
        commands.append(encode_command(fields))
    replies = [r for r in run_tool(policy, commands) if r != "ok"]
    if not expect(len(replies) == LISTS, "%s: got %d replies" % (policy, len(replies))):
        return
    decoder = hpack.Decoder(max_header_list_size=1 << 24)
    for i, (fields, reply) in enumerate(zip(lists, replies)):
        block_hex, our_size = reply.split(" ")
        try:
            decoded = decoder.decode(bytes.fromhex(block_hex), raw=True)
        except Exception as e:  # the oracle refusing our block is a failure, whatever its type
            expect(False, "%s list %d: Python refused our block: %r" % (policy, i, e))
            return
        decoded = [(bytes(n), bytes(v)) for n, v in decoded]
        if not expect(decoded == fields, "%s list %d: decoded %r, sent %r" % (policy, i, decoded[:3], fields[:3])):
            return
        _, size = table_of_python(decoder.header_table)
        if not expect(size == int(our_size), "%s list %d: table sizes %d vs %s" % (policy, i, size, our_size)):
            return
    print("ours -> python (%s): %d lists, %d table lowerings" % (policy, LISTS, len(lowered)))


def python_to_ours(seed):
    rng = random.Random(seed)
    encoder = hpack.Encoder()
    history, lists, commands, sizes = [], [], [], []
    for _ in range(LISTS):
        if rng.random() < 0.005:
            encoder.header_table_size = rng.randrange(0, 4097)  # announced in the next block
        fields = random_list(rng, history)
        tuples = [NeverIndexedHeaderTuple(n, v) if rng.random() < 0.1 else HeaderTuple(n, v) for n, v in fields]
        block = encoder.encode(tuples, huffman=rng.random() < 0.7)
        lists.append(fields)
        commands.append("decode " + block.hex())
        sizes.append(table_of_python(encoder.header_table)[1])
    replies = run_tool("shorter", commands)
    if not expect(len(replies) == LISTS, "python -> ours: got %d replies" % len(replies)):
        return
    for i, (fields, reply, size) in enumerate(zip(lists, replies, sizes)):
        parts = reply.split(" ")
        if not expect(parts[0] == "ok", "python -> ours list %d: %s" % (i, reply)):
            return
        decoded = []
        for token in parts[2:]:
            n, v = token.split("=")
            decoded.append((bytes.fromhex(n), bytes.fromhex(v)))
        if not expect(decoded == fields, "python -> ours list %d: decoded %r, sent %r" % (i, decoded[:3], fields[:3])):
            return
        if not expect(int(parts[1]) == size, "python -> ours list %d: table sizes %s vs %d" % (i, parts[1], size)):
            return
    print("python -> ours: %d lists" % LISTS)


class HpackTest(testing.TestCase):
    def setUp(self):
        check(os.path.exists(TOOL), "%s not built" % TOOL)

    @table([("shorter", "shorter", 1), ("never", "never", 2), ("always", "always", 3)])
    def test_ours_to_python(self, policy, seed):
        ours_to_python(policy, seed)

    def test_python_to_ours(self):
        python_to_ours(4)


if __name__ == "__main__":
    testing.main()
