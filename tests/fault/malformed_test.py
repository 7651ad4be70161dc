#!/usr/bin/python3
"""Malformed and endless input costs only its own connection: garbage after the preface, frames
cut in half, CONTINUATION floods and header blocks that never end, header blocks that decode to
far more than they weigh. The connection is ended or the stream refused, memory stays bounded, and
other connections are served as usual meanwhile."""
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2util as u  # noqa: E402
from floods_test import Prober  # noqa: E402

HEADER_LIST_LIMIT = 16777216  # the largest request header list the server accepts


def greeted_then_closed(sk, timeout=5.0):
    """Reads until the server closes; returns everything it sent."""
    sk.settimeout(timeout)
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            b = sk.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        got += b
    else:
        raise AssertionError(f"the connection stayed open; got {got[:40]!r}")
    return got


def test_garbage_ends_the_connection():
    rng = random.Random(7)
    rows = [
        ("HTTP/1.1 request", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        ("random bytes instead of the preface", bytes(rng.randrange(256) for _ in range(200))),
        ("random bytes after the preface", u.PREFACE + bytes(rng.randrange(256) for _ in range(200))),
        ("a frame longer than 16384 bytes", u.PREFACE + u.settings() + b"\x00\x40\x01\x00\x00\x00\x00\x00\x01"),
        ("PING instead of SETTINGS", u.PREFACE + u.ping()),
        ("a PING on stream 1", u.PREFACE + u.settings() + u.frame(u.PING, 0, 1, b"\x00" * 8)),
        ("DATA on stream 0", u.PREFACE + u.settings() + u.frame(u.DATA, 0, 0, b"abc")),
        ("a CONTINUATION without HEADERS", u.PREFACE + u.settings() + u.frame(u.CONTINUATION, u.END_HEADERS, 1, b"\x82")),
        ("an HPACK index past both tables", u.PREFACE + u.settings() + u.frame(u.HEADERS, u.END_HEADERS, 1, b"\xff\x7f")),
    ]
    with u.Server() as s:
        prober = Prober(s.port)
        for name, payload in rows:
            sk = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            sk.sendall(payload)
            got = greeted_then_closed(sk)
            sk.close()
            u.check(got.startswith(u.SERVER_SETTINGS), f"{name}: got {got[:30]!r}")
            rest = u.FrameReader()
            rest.feed(got[len(u.SERVER_SETTINGS):])
            types = [f[0] for f in rest.frames()]
            # After the set-up: at most the SETTINGS ACK; never a GOAWAY for a protocol fault.
            u.check(u.GOAWAY not in types, f"{name}: GOAWAY sent")
        prober.finish()
        u.check(s.alive(), "the server ended")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


def test_half_frames_hold_only_their_connection():
    conns = 200
    with u.Server() as s:
        u.timed_call(s.port)
        base_rss, base_fds = s.rss_kib(), s.fds()
        held = []
        for i in range(conns):
            c = u.Conn(s.port)
            if i % 2:
                # A DATA frame header announcing 16384 bytes, and half of them.
                c.send(u.frame(u.DATA, 0, 1, b"d" * 16384)[:9 + 8192])
            else:
                c.send(u.frame(u.PING, 0, 0, b"\x00" * 8)[:5])  # half a frame header
            held.append(c)
        time.sleep(0.3)
        during = s.rss_kib()
        t = u.timed_call(s.port)
        for c in held:
            u.check(not c.closed, "a connection holding half a frame was closed")
        print(f"  {conns} connections with half a frame each: RSS {base_rss} -> {during} KiB;"
              f" a new call took {t * 1000:.1f} ms")
        # What each may hold is its incomplete frame: at most a frame header and 16384 bytes.
        u.check_memory(during - base_rss <= conns * 40 + 8 * 1024, f"RSS grew {during - base_rss} KiB")
        u.check(t < 1.0, f"a call took {t:.2f}s")
        for c in held:
            c.close()
        time.sleep(0.5)
        left = s.fds_settled(base_fds + 1)
        u.check(left <= base_fds + 1, f"descriptors left behind: {base_fds} -> {left}")


def continuation_flood(c, sid, fragments, end_headers):
    """HEADERS without END_HEADERS, then the fragments as CONTINUATION frames."""
    block = u.stateless_block(u.request_fields())
    c.send(u.frame(u.HEADERS, 0, sid, block))
    batch = bytearray()
    for i, frag in enumerate(fragments):
        last = end_headers and i == len(fragments) - 1
        batch += u.frame(u.CONTINUATION, u.END_HEADERS if last else 0, sid, frag)
        if len(batch) > 1 << 20:
            c.send(bytes(batch))
            c.read_some(0.0)
            batch = bytearray()
    c.send(bytes(batch))


def test_continuation_flood_of_fields():
    # 64 MiB of header fields in one block: four times the largest header list accepted.
    field = u.stateless_block([("x-pad", "p" * 16000)])
    fragments = [field] * ((64 << 20) // len(field))
    with u.Server() as s:
        u.timed_call(s.port)
        base = s.rss_kib()
        prober = Prober(s.port)
        c = u.Conn(s.port)
        continuation_flood(c, 1, fragments, end_headers=True)
        u.check(c.wait(lambda: c.finished(1), 10), "the oversized block was not answered")
        peak = s.rss_kib()
        u.check(c.streams[1]["rst"] == u.INTERNAL_ERROR, f"stream 1: {c.streams[1]}")
        status, msg, _ = c.call(3)
        u.check(status == 0, f"call on the same connection after the flood: {status} {msg}")
        calls, worst = prober.finish()
        print(f"  64 MiB header block: RST_STREAM INTERNAL_ERROR; RSS {base} -> {peak} KiB;"
              f" {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
        # Fields past the limit are not kept: at most the limit itself, and some slack.
        u.check_memory(peak - base <= (HEADER_LIST_LIMIT >> 10) + 16 * 1024, f"RSS grew {(peak - base) // 1024} MiB")
        c.close()
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


def test_empty_continuation_flood():
    with u.Server() as s:
        u.timed_call(s.port)
        base = s.rss_kib()
        prober = Prober(s.port)
        c = u.Conn(s.port)
        continuation_flood(c, 1, [b""] * 200000, end_headers=True)
        c.send(u.data(1, u.grpc_message()))
        u.check(c.wait(lambda: c.finished(1), 10), "the call after 200000 empty CONTINUATIONs was not answered")
        u.check(u.result(c.streams[1])[0] == 0, f"stream 1: {c.streams[1]}")
        prober.finish()
        u.check_memory(s.rss_kib() - base <= 8 * 1024, "memory grew")
        c.close()


def test_endless_block_interrupted():
    # A block that never ends, then any other frame: the connection ends; others go on.
    with u.Server() as s:
        prober = Prober(s.port)
        c = u.Conn(s.port)
        continuation_flood(c, 1, [b""] * 1000, end_headers=False)
        c.send(u.ping())
        u.check(c.wait_closed(5), "the connection survived a frame inside an open header block")
        u.check(c.goaway is None, "GOAWAY sent for a connection fault")
        prober.finish()


def test_hpack_bomb():
    # One 4000-byte field enters the dynamic table; then every block repeats it 3900 times by
    # index, one byte each: about 4 KiB on the wire becomes 15.6 MB of decoded header list, just
    # under the limit, on each of many streams whose calls wait for a request that never comes.
    # The connection may be cut off (GOAWAY ENHANCE_YOUR_CALM) before all of it is sent.
    streams = 16
    with u.Server() as s:
        u.timed_call(s.port)
        base = s.rss_kib()
        prober = Prober(s.port)
        c = u.Conn(s.port)
        value = b"b" * 4000
        insert = b"\x40" + bytes([6]) + b"x-bomb" + b"\x7f" + u.varint(len(value) - 127) + value
        refs = bytes([0x80 | 62]) * 3900  # index 62: the newest dynamic table entry
        sent = 0
        for i in range(streams):
            block = u.stateless_block(u.request_fields()) + (insert if i == 0 else b"") + refs
            parts = [block[j:j + 16384] for j in range(0, len(block), 16384)]
            out = bytearray()
            for k, part in enumerate(parts):
                flags = u.END_HEADERS if k == len(parts) - 1 else 0
                out += u.frame(u.HEADERS if k == 0 else u.CONTINUATION, flags, 2 * i + 1, part)
            try:
                c.send(bytes(out))
            except (ConnectionResetError, BrokenPipeError):
                break  # the server has cut the connection off for the work it caused
            sent += len(out)
        time.sleep(0.5)
        c.read_some(0.2)
        peak = s.rss_kib()
        u.check(s.alive(), "the server died")
        calls, worst = prober.finish()
        print(f"  {streams} streams, {sent // 1024} KiB sent: RSS {base} -> {peak} KiB;"
              f" {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
        # 16 streams at 15.6 MB each would be 250 MB: a connection may not hold more than a few
        # header lists at the limit at once.
        u.check_memory(peak - base <= 100 * 1024,
                f"{sent // 1024} KiB of header blocks made the server hold {(peak - base) // 1024} MiB")
        c.close()


if __name__ == "__main__":
    u.run([
        ("garbage and bad frames end only their connection", test_garbage_ends_the_connection),
        ("half frames hold only their connection", test_half_frames_hold_only_their_connection),
        ("CONTINUATION flood past the header list limit", test_continuation_flood_of_fields),
        ("flood of empty CONTINUATION frames", test_empty_continuation_flood),
        ("an endless header block interrupted by another frame", test_endless_block_interrupted),
        ("HPACK bomb on many waiting streams", test_hpack_bomb),
    ])
