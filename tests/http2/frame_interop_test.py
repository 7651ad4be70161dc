"""Cross-checks the frame codec against hyperframe, an independent HTTP/2 frame implementation.

1. Parse: a few thousand valid frames of every type, built and serialised by hyperframe, go through
   frame_parse_tool; every field it prints must match hyperframe's own parse of the same bytes.
2. Mutations: those frames with bytes flipped, lengths changed and padding bent. Where hyperframe
   refuses a frame we must report a fault; where it accepts one we must agree field by field. The
   few rules on which the two differ on purpose are listed in DIVERGENCES, each with its exact
   condition, and every one of them must actually be exercised.
3. Write: random parameters for every writer go through frame_write_tool, and hyperframe must parse
   what comes out as frames of at most 16384 bytes carrying exactly those parameters.
"""
import json
import os
import random
import struct
import subprocess
import sys

from hyperframe.exceptions import HyperframeError
from hyperframe.frame import (ContinuationFrame, DataFrame, ExtensionFrame, Frame, GoAwayFrame,
                              HeadersFrame, PingFrame, PriorityFrame, PushPromiseFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
import testing  # noqa: E402
from testing import expect  # noqa: E402

MAX_PAYLOAD = 16384
MAX_ID = 2**31 - 1


def run_tool(name, data, *args):
    out = subprocess.run([servers.tool_path(name), *args], input=data, capture_output=True,
                         check=True, timeout=60)
    return out.stdout


def rand_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def rand_len(rng, small=40):
    # Mostly short, now and then up to a full frame.
    r = rng.random()
    if r < 0.8:
        return rng.randint(0, small)
    if r < 0.95:
        return rng.randint(small, 2000)
    return rng.randint(2000, MAX_PAYLOAD - 300)


def rand_stream(rng):
    return rng.choice([1, 3, MAX_ID, rng.randint(1, MAX_ID)])


# ---- 1. valid frames built by hyperframe ----

def make_frame(rng, kind):
    fl = set()
    if kind == 0:
        if rng.random() < 0.5:
            fl.add("END_STREAM")
        pad = 0
        if rng.random() < 0.5:
            fl.add("PADDED")
            pad = rng.randint(0, 255)
        f = DataFrame(rand_stream(rng), data=rand_bytes(rng, rand_len(rng)), pad_length=pad, flags=fl)
    elif kind == 1:
        for name in ("END_STREAM", "END_HEADERS"):
            if rng.random() < 0.5:
                fl.add(name)
        pad = 0
        if rng.random() < 0.5:
            fl.add("PADDED")
            pad = rng.randint(0, 255)
        kw = {}
        if rng.random() < 0.5:
            fl.add("PRIORITY")
            kw = dict(depends_on=rng.randint(0, MAX_ID), stream_weight=rng.randint(0, 255),
                      exclusive=rng.random() < 0.5)
        f = HeadersFrame(rand_stream(rng), data=rand_bytes(rng, 1 + rand_len(rng)), pad_length=pad,
                         flags=fl, **kw)
    elif kind == 2:
        f = PriorityFrame(rand_stream(rng), depends_on=rng.randint(0, MAX_ID),
                          stream_weight=rng.randint(0, 255), exclusive=rng.random() < 0.5)
    elif kind == 3:
        f = RstStreamFrame(rand_stream(rng), error_code=rng.choice([0, 8, 13, rng.getrandbits(32)]))
    elif kind == 4:
        if rng.random() < 0.2:
            f = SettingsFrame(flags=["ACK"])
        else:
            # Mostly the six known settings, now and then others.
            ids = rng.sample(range(1, 7), rng.randint(0, 6)) + rng.sample(range(7, 256), rng.randint(0, 3))
            rng.shuffle(ids)
            settings = {}
            for i in ids:
                v = rng.getrandbits(32)
                if i == 4:
                    v = rng.choice([0, 65535, MAX_ID, rng.randint(0, MAX_ID)])
                settings[i] = v
            f = SettingsFrame(settings=settings)
    elif kind == 5:
        if rng.random() < 0.5:
            fl.add("END_HEADERS")
        pad = 0
        if rng.random() < 0.5:
            fl.add("PADDED")
            pad = rng.randint(0, 255)
        f = PushPromiseFrame(rand_stream(rng), promised_stream_id=2 * rng.randint(1, MAX_ID // 2),
                             data=rand_bytes(rng, rand_len(rng)), pad_length=pad, flags=fl)
    elif kind == 6:
        f = PingFrame(opaque_data=rand_bytes(rng, 8), flags=["ACK"] if rng.random() < 0.5 else [])
    elif kind == 7:
        f = GoAwayFrame(last_stream_id=rng.randint(0, MAX_ID), error_code=rng.getrandbits(32),
                        additional_data=rand_bytes(rng, rand_len(rng)))
    elif kind == 8:
        f = WindowUpdateFrame(rng.choice([0, rand_stream(rng)]), window_increment=rng.randint(1, MAX_ID))
    elif kind == 9:
        f = ContinuationFrame(rand_stream(rng), data=rand_bytes(rng, rand_len(rng)),
                              flags=["END_HEADERS"] if rng.random() < 0.5 else [])
    else:
        body = rand_bytes(rng, rand_len(rng))
        f = ExtensionFrame(type=rng.randint(11, 255), stream_id=rng.randint(0, MAX_ID),
                           flag_byte=rng.getrandbits(8), body=body)
        f.body_len = len(body)
    return f.serialize()


def hyperframe_parse(raw):
    """Hyperframe's reading of one whole frame: (frame, None) or (None, exception)."""
    try:
        frame, length = Frame.parse_frame_header(memoryview(raw[:9]))
        frame.parse_body(memoryview(raw[9:9 + length]))
        return frame, None
    except HyperframeError as e:
        return None, e


def expected_fields(f):
    """Our tool's field names, filled from hyperframe's parse."""
    fl = f.flags if not isinstance(f, ExtensionFrame) else set()
    if isinstance(f, DataFrame):
        return {"end_stream": "END_STREAM" in fl, "padded": "PADDED" in fl,
                "flow_length": f.flow_controlled_length, "data": f.data.hex()}
    if isinstance(f, HeadersFrame):
        prio = "PRIORITY" in fl
        return {"end_stream": "END_STREAM" in fl, "end_headers": "END_HEADERS" in fl,
                "padded": "PADDED" in fl, "has_priority": prio,
                "dependency": f.depends_on if prio else 0, "exclusive": f.exclusive if prio else False,
                "weight": f.stream_weight if prio else 0, "fragment": f.data.hex()}
    if isinstance(f, PriorityFrame):
        return {"dependency": f.depends_on, "exclusive": f.exclusive, "weight": f.stream_weight}
    if isinstance(f, RstStreamFrame):
        return {"error_code": f.error_code}
    if isinstance(f, SettingsFrame):
        return {"ack": "ACK" in fl, "settings": f.settings}
    if isinstance(f, PushPromiseFrame):
        return {"end_headers": "END_HEADERS" in fl, "padded": "PADDED" in fl,
                "promised_stream_id": f.promised_stream_id & MAX_ID, "fragment": f.data.hex()}
    if isinstance(f, PingFrame):
        return {"ack": "ACK" in fl, "data": f.opaque_data.hex()}
    if isinstance(f, GoAwayFrame):
        return {"last_stream_id": f.last_stream_id & MAX_ID, "error_code": f.error_code,
                "debug_data": f.additional_data.hex()}
    if isinstance(f, WindowUpdateFrame):
        return {"increment": f.window_increment}
    if isinstance(f, ContinuationFrame):
        return {"end_headers": "END_HEADERS" in fl, "fragment": f.data.hex()}
    return {"unknown": True}


def compare(raw, ours, f, label):
    length, ftype, flags, stream = struct.unpack(">I", b"\0" + raw[:3])[0], raw[3], raw[4], \
        struct.unpack(">I", raw[5:9])[0] & MAX_ID
    expect(ours.get("type") == ftype and ours.get("flags") == flags and ours.get("stream") == stream
           and ours.get("length") == length and f.stream_id == stream,
           f"{label}: header {ours} vs {raw[:9].hex()}")
    got = dict(ours.get("frame", {}))
    if "settings" in got:
        got["settings"] = {i: v for i, v in got["settings"]}
    expect(got == expected_fields(f), f"{label}: {raw[:40].hex()} ours {got} hyperframe {expected_fields(f)}")


def check_parse(rng):
    frames = [make_frame(rng, kind) for kind in range(11) for _ in range(350)]
    rng.shuffle(frames)
    lines = run_tool("frame_parse_tool", b"".join(frames)).decode().splitlines()
    expect(len(lines) == len(frames), f"parse: {len(lines)} lines for {len(frames)} frames")
    for raw, line in zip(frames, lines):
        ours = json.loads(line)
        f, err = hyperframe_parse(raw)
        expect(err is None, f"hyperframe refused its own frame {raw[:20].hex()}: {err}")
        if err is not None:
            continue
        expect(ours["fault"] == "none", f"parse: we refused a valid frame {raw[:40].hex()}: {ours}")
        if ours["fault"] == "none":
            compare(raw, ours, f, "parse")
    return frames


# ---- 2. mutations ----

def u32(b):
    return struct.unpack(">I", b)[0]


def headers_layout(raw):
    """(pad, rest) of a HEADERS frame: pad length and bytes after pad length and priority fields."""
    flags, body = raw[4], raw[9:]
    pos, pad = 0, 0
    if flags & 0x8:
        pad, pos = body[0], 1
    if flags & 0x20:
        pos += 5
    return pad, len(body) - pos


def settings_window_too_big(raw):
    body = raw[9:]
    return any(body[i:i + 2] == b"\0\x04" and u32(body[i + 2:i + 6]) > MAX_ID
               for i in range(0, len(body) - len(body) % 6, 6))


# Where hyperframe and this server read a frame differently on purpose. Each entry: when it applies
# (given hyperframe's result and ours), which way it goes.
DIVERGENCES = {
    # The server resets a stream whose HEADERS carry no fragment after pad length, priority fields
    # and padding; hyperframe accepts an empty fragment and counts priority fields as paddable.
    "HEADERS without fragment is a stream fault":
        lambda raw, err, ours: raw[3] == 1 and err is None and ours["fault"] == "stream"
        and ours["code"] == 1 and headers_layout(raw)[0] >= headers_layout(raw)[1],
    # SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1 is a FLOW_CONTROL_ERROR (RFC 7540 §6.5.2);
    # hyperframe does not look at values.
    "INITIAL_WINDOW_SIZE above 2^31-1":
        lambda raw, err, ours: raw[3] == 4 and err is None and ours["fault"] == "connection"
        and ours["code"] == 3 and settings_window_too_big(raw),
    # PUSH_PROMISE padding is measured against what follows the promised stream id; hyperframe
    # measures it against the whole payload.
    "PUSH_PROMISE padding past the promised id":
        lambda raw, err, ours: raw[3] == 5 and err is None and ours["fault"] == "connection"
        and raw[4] & 0x8 and len(raw) - 9 >= 5 and raw[9] > len(raw) - 9 - 5,
    # The promised stream id is not checked (the server ignores PUSH_PROMISE); hyperframe wants an
    # even, non-zero id.
    "PUSH_PROMISE promised id not checked":
        lambda raw, err, ours: raw[3] == 5 and err is not None and ours["fault"] == "none"
        and (ours["frame"]["promised_stream_id"] == 0 or ours["frame"]["promised_stream_id"] % 2),
    # The reserved bit of a WINDOW_UPDATE increment is ignored (RFC 7540 §6.9); hyperframe refuses
    # increments above 2^31-1.
    "WINDOW_UPDATE reserved bit ignored":
        lambda raw, err, ours: raw[3] == 8 and err is not None and ours["fault"] == "none"
        and len(raw) == 13 and raw[9] & 0x80,
}


def mutate(rng, raw):
    raw = bytearray(raw)
    body = raw[9:]
    op = rng.randrange(8)
    if op == 0 and body:  # flip a payload byte
        i = rng.randrange(len(body))
        body[i] ^= 1 << rng.randrange(8)
    elif op == 1:  # bend the pad length byte, or the first byte of the payload
        if body:
            body[0] = rng.choice([0, 1, len(body) - 1 & 0xff, len(body) & 0xff, rng.randrange(256)])
    elif op == 2:  # cut the payload
        body = body[:rng.randint(0, len(body))]
    elif op == 3:  # grow the payload
        body += rand_bytes(rng, rng.randint(1, 9))
    elif op == 4:  # random flags
        raw[4] = rng.getrandbits(8)
    elif op == 5:  # stream id: 0, 1, or reserved bit
        sid = rng.choice([0, 1, 0x80000000, 0x80000001, u32(raw[5:9]) ^ 0x80000000])
        raw[5:9] = struct.pack(">I", sid)
    elif op == 6:  # two of the others
        return mutate(rng, mutate(rng, bytes(raw)))
    elif len(body) >= 6:  # the top bit of a 32-bit field: a SETTINGS value, an id, an increment
        offsets = range(2, len(body) - 3, 6) if raw[3] == 4 else range(0, len(body) - 3)
        body[rng.choice(offsets)] |= 0x80
    if len(body) > MAX_PAYLOAD:
        body = body[:MAX_PAYLOAD]
    raw[0:3] = struct.pack(">I", len(body))[1:]
    return bytes(raw[:9] + body)


def check_mutations(rng, frames):
    mutated = [mutate(rng, rng.choice(frames)) for _ in range(12000)]
    # Unknown types read the same either way; ALTSVC (10) is one hyperframe knows and we do not.
    mutated = [m for m in mutated if m[3] != 10]
    lines = run_tool("frame_parse_tool", b"".join(mutated)).decode().splitlines()
    expect(len(lines) == len(mutated), f"mutations: {len(lines)} lines for {len(mutated)} frames")
    seen = {name: 0 for name in DIVERGENCES}
    agreed_faults = 0
    for raw, line in zip(mutated, lines):
        ours = json.loads(line)
        f, err = hyperframe_parse(raw)
        explained = [name for name, rule in DIVERGENCES.items() if rule(raw, err, ours)]
        for name in explained:
            seen[name] += 1
        if explained:
            continue
        if err is not None:
            expect(ours["fault"] != "none", f"mutation: we accepted {raw[:40].hex()} that hyperframe "
                   f"refuses ({err!r}): {ours}")
            agreed_faults += 1
        elif ours["fault"] == "none":
            compare(raw, ours, f, "mutation")
        else:
            expect(False, f"mutation: we refused {raw[:40].hex()} that hyperframe reads as {f}: {ours}")
    for name, n in seen.items():
        expect(n > 0, f"mutations never exercised: {name}")
    expect(agreed_faults > 500, f"only {agreed_faults} mutations refused by both")
    print(f"mutations: {len(mutated)} frames, {agreed_faults} refused by both, divergences {seen}")


# ---- 3. writers ----

def split_frames(data):
    out, pos = [], 0
    while pos < len(data):
        length = u32(b"\0" + data[pos:pos + 3])
        out.append(data[pos:pos + 9 + length])
        pos += 9 + length
    return out


def check_write(rng):
    cmds, want = [], []
    for i in range(3000):
        kind = i % 8
        stream = rand_stream(rng)
        if kind == 0:
            ids = rng.sample(range(65536), rng.randint(0, 10))
            entries = [(k, rng.getrandbits(32)) for k in ids]
            cmds.append("settings " + " ".join(f"{k} {v}" for k, v in entries))
            want.append(("settings", dict(entries)))
        elif kind == 1:
            cmds.append("settings_ack")
            want.append(("settings_ack",))
        elif kind == 2:
            ack, data = rng.randint(0, 1), rand_bytes(rng, 8)
            cmds.append(f"ping {ack} {data.hex()}")
            want.append(("ping", bool(ack), data))
        elif kind == 3:
            code = rng.choice([0, 2, 7, 8, rng.getrandbits(32)])
            cmds.append(f"rst {stream} {code}")
            want.append(("rst", stream, code))
        elif kind == 4:
            last, code, debug = rng.randint(0, MAX_ID), rng.getrandbits(32), rand_bytes(rng, rand_len(rng))
            cmds.append(f"goaway {last} {code} {debug.hex() or '-'}")
            want.append(("goaway", last, code, debug))
        elif kind == 5:
            inc = rng.randint(1, MAX_ID)
            stream = rng.choice([0, stream])
            cmds.append(f"window {stream} {inc}")
            want.append(("window", stream, inc))
        elif kind == 6:
            data = rand_bytes(rng, rng.choice([0, 5, rand_len(rng), 16384, 16385, 40000]))
            cmds.append(f"data {stream} {data.hex() or '-'}")
            want.append(("data", stream, data))
        else:
            block = rand_bytes(rng, rng.choice([0, 1, rand_len(rng), 16384, 16385, 33000]))
            end_stream = rng.randint(0, 1)
            cmds.append(f"headers {stream} {end_stream} {block.hex() or '-'}")
            want.append(("headers", stream, bool(end_stream), block))
    lines = run_tool("frame_write_tool", ("\n".join(cmds) + "\n").encode()).decode().splitlines()
    expect(len(lines) == len(cmds), f"write: {len(lines)} lines for {len(cmds)} commands")
    for cmd, w, line in zip(cmds, want, lines):
        raws = split_frames(bytes.fromhex(line))
        parsed = []
        for raw in raws:
            f, err = hyperframe_parse(raw)
            expect(err is None and len(raw) - 9 <= MAX_PAYLOAD,
                   f"write: hyperframe refuses {raw[:40].hex()} for {cmd[:60]}: {err}")
            if err is None:
                parsed.append(f)
        if len(parsed) != len(raws):
            continue
        kind = w[0]
        if kind in ("settings", "settings_ack", "ping", "rst", "goaway", "window"):
            expect(len(parsed) == 1, f"write: {len(parsed)} frames for {cmd[:60]}")
            f = parsed[0]
        if kind == "settings":
            expect(isinstance(f, SettingsFrame) and "ACK" not in f.flags and f.settings == w[1],
                   f"write: {cmd[:60]} gave {f}")
        elif kind == "settings_ack":
            expect(isinstance(f, SettingsFrame) and "ACK" in f.flags and not f.settings, f"write: {f}")
        elif kind == "ping":
            expect(isinstance(f, PingFrame) and ("ACK" in f.flags) == w[1] and f.opaque_data == w[2],
                   f"write: {cmd} gave {f}")
        elif kind == "rst":
            expect(isinstance(f, RstStreamFrame) and f.stream_id == w[1] and f.error_code == w[2],
                   f"write: {cmd} gave {f}")
        elif kind == "goaway":
            expect(isinstance(f, GoAwayFrame) and f.stream_id == 0 and f.last_stream_id == w[1]
                   and f.error_code == w[2] and f.additional_data == w[3], f"write: {cmd[:60]} gave {f}")
        elif kind == "window":
            expect(isinstance(f, WindowUpdateFrame) and f.stream_id == w[1] and f.window_increment == w[2],
                   f"write: {cmd} gave {f}")
        elif kind == "data":
            sizes = [len(r) - 9 for r in raws]
            want_sizes = [min(MAX_PAYLOAD, len(w[2]) - i) for i in range(0, len(w[2]), MAX_PAYLOAD)] or [0]
            expect(all(isinstance(f, DataFrame) and f.stream_id == w[1] and not f.flags for f in parsed)
                   and b"".join(f.data for f in parsed) == w[2] and sizes == want_sizes,
                   f"write: {cmd[:60]} gave {sizes} {[str(f)[:80] for f in parsed]}")
        else:
            first, rest = parsed[0], parsed[1:]
            ok = (isinstance(first, HeadersFrame) and all(isinstance(f, ContinuationFrame) for f in rest)
                  and all(f.stream_id == w[1] for f in parsed)
                  and ("END_STREAM" in first.flags) == w[2]
                  and all(("END_HEADERS" in f.flags) == (f is parsed[-1]) for f in parsed)
                  and not ({"PADDED", "PRIORITY"} & set(first.flags))
                  and b"".join(f.data for f in parsed) == w[3]
                  and all(len(r) - 9 == MAX_PAYLOAD for r in raws[:-1]))
            expect(ok, f"write: {cmd[:60]} gave {[str(f)[:80] for f in parsed]}")


class FrameInteropTest(testing.TestCase):
    def test_parse_mutations_and_write(self):
        # One random sequence through the three, as the mutations start from the parsed frames.
        rng = random.Random(7540)
        frames = check_parse(rng)
        check_mutations(rng, frames)
        check_write(rng)


if __name__ == "__main__":
    testing.main()
