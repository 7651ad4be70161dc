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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY, varint  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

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


def continuation_flood(c, sid, fragments, end_headers):
    """HEADERS without END_HEADERS, then the fragments as CONTINUATION frames."""
    block = h2.stateless_block(h2.request_fields(GET_ENTITY, authority="127.0.0.1"))
    c.send(h2.raw_frame(h2.TYPE_HEADERS, 0, sid, block))
    batch = bytearray()
    for i, frag in enumerate(fragments):
        last = end_headers and i == len(fragments) - 1
        batch += h2.raw_frame(h2.TYPE_CONTINUATION, h2.FLAG_END_HEADERS if last else 0, sid, frag)
        if len(batch) > 1 << 20:
            c.send(bytes(batch))
            c.read_some(0.0)
            batch = bytearray()
    c.send(bytes(batch))


class MalformedTest(testing.TestCase):
    def test_garbage_ends_the_connection(self):
        """garbage and bad frames end only their connection"""
        rng = random.Random(7)
        rows = [
            ("HTTP/1.1 request", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            ("random bytes instead of the preface", bytes(rng.randrange(256) for _ in range(200))),
            ("random bytes after the preface", h2.PREFACE + bytes(rng.randrange(256) for _ in range(200))),
            ("a frame longer than 16384 bytes", h2.PREFACE + h2.settings_frame() + b"\x00\x40\x01\x00\x00\x00\x00\x00\x01"),
            ("PING instead of SETTINGS", h2.PREFACE + h2.ping_frame()),
            ("a PING on stream 1", h2.PREFACE + h2.settings_frame() + h2.raw_frame(h2.TYPE_PING, 0, 1, b"\x00" * 8)),
            ("DATA on stream 0", h2.PREFACE + h2.settings_frame() + h2.raw_frame(h2.TYPE_DATA, 0, 0, b"abc")),
            ("a CONTINUATION without HEADERS", h2.PREFACE + h2.settings_frame() + h2.raw_frame(h2.TYPE_CONTINUATION, h2.FLAG_END_HEADERS, 1, b"\x82")),
            ("an HPACK index past both tables", h2.PREFACE + h2.settings_frame() + h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, 1, b"\xff\x7f")),
        ]
        with servers.fault_server() as s:
            prober = h2.Prober(s.port)
            for name, payload in rows:
                sk = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                sk.sendall(payload)
                got = greeted_then_closed(sk)
                sk.close()
                check(got.startswith(h2.SERVER_SETTINGS), f"{name}: got {got[:30]!r}")
                rest = h2.FrameReader()
                rest.feed(got[len(h2.SERVER_SETTINGS):])
                types = [f[0] for f in rest.frames()]
                # After the set-up: at most the SETTINGS ACK; never a GOAWAY for a protocol fault.
                check(h2.TYPE_GOAWAY not in types, f"{name}: GOAWAY sent")
            prober.finish()
            check(s.alive(), "the server ended")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_half_frames_hold_only_their_connection(self):
        """half frames hold only their connection"""
        conns = 200
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base_rss, base_fds = s.rss_kib(), s.fds()
            held = []
            for i in range(conns):
                c = h2.connect(s.port)
                if i % 2:
                    # A DATA frame header announcing 16384 bytes, and half of them.
                    c.send(h2.raw_frame(h2.TYPE_DATA, 0, 1, b"d" * 16384)[:9 + 8192])
                else:
                    c.send(h2.raw_frame(h2.TYPE_PING, 0, 0, b"\x00" * 8)[:5])  # half a frame header
                held.append(c)
            time.sleep(0.3)
            during = s.rss_kib()
            t = h2.timed_call(s.port)
            for c in held:
                check(not c.closed, "a connection holding half a frame was closed")
            print(f"  {conns} connections with half a frame each: RSS {base_rss} -> {during} KiB;"
                  f" a new call took {t * 1000:.1f} ms")
            # What each may hold is its incomplete frame: at most a frame header and 16384 bytes.
            check_memory(during - base_rss <= conns * 40 + 8 * 1024, f"RSS grew {during - base_rss} KiB")
            check(t < 1.0, f"a call took {t:.2f}s")
            for c in held:
                c.close()
            time.sleep(0.5)
            left = s.fds_settled(base_fds + 1)
            check(left <= base_fds + 1, f"descriptors left behind: {base_fds} -> {left}")

    def test_continuation_flood_of_fields(self):
        """CONTINUATION flood past the header list limit"""
        # 64 MiB of header fields in one block: four times the largest header list accepted.
        field = h2.stateless_block([("x-pad", "p" * 16000)])
        fragments = [field] * ((64 << 20) // len(field))
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            continuation_flood(c, 1, fragments, end_headers=True)
            check(c.wait(lambda: c.finished(1), 10), "the oversized block was not answered")
            peak = s.rss_kib()
            check(c.streams[1]["rst"] == h2.INTERNAL_ERROR, f"stream 1: {c.streams[1]}")
            status, msg, _ = c.unary(3)
            check(status == 0, f"call on the same connection after the flood: {status} {msg}")
            calls, worst = prober.finish()
            print(f"  64 MiB header block: RST_STREAM INTERNAL_ERROR; RSS {base} -> {peak} KiB;"
                  f" {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
            # Fields past the limit are not kept: at most the limit itself, and some slack.
            check_memory(peak - base <= (HEADER_LIST_LIMIT >> 10) + 16 * 1024, f"RSS grew {(peak - base) // 1024} MiB")
            c.close()
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_empty_continuation_flood(self):
        """flood of empty CONTINUATION frames"""
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            continuation_flood(c, 1, [b""] * 200000, end_headers=True)
            c.send(h2.data_frame(1, h2.grpc_frame()))
            check(c.wait(lambda: c.finished(1), 10), "the call after 200000 empty CONTINUATIONs was not answered")
            check(h2.result(c.streams[1])[0] == 0, f"stream 1: {c.streams[1]}")
            prober.finish()
            check_memory(s.rss_kib() - base <= 8 * 1024, "memory grew")
            c.close()

    def test_endless_block_interrupted(self):
        """an endless header block interrupted by another frame"""
        # A block that never ends, then any other frame: the connection ends; others go on.
        with servers.fault_server() as s:
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            continuation_flood(c, 1, [b""] * 1000, end_headers=False)
            c.send(h2.ping_frame())
            check(c.wait_closed(5), "the connection survived a frame inside an open header block")
            check(c.last_goaway is None, "GOAWAY sent for a connection fault")
            prober.finish()

    def test_hpack_bomb(self):
        """HPACK bomb on many waiting streams"""
        # One 4000-byte field enters the dynamic table; then every block repeats it 3900 times by
        # index, one byte each: about 4 KiB on the wire becomes 15.6 MB of decoded header list, just
        # under the limit, on each of many streams whose calls wait for a request that never comes.
        # The connection may be cut off (GOAWAY ENHANCE_YOUR_CALM) before all of it is sent.
        streams = 16
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            value = b"b" * 4000
            insert = b"\x40" + bytes([6]) + b"x-bomb" + b"\x7f" + varint(len(value) - 127) + value
            refs = bytes([0x80 | 62]) * 3900  # index 62: the newest dynamic table entry
            sent = 0
            for i in range(streams):
                block = h2.stateless_block(h2.request_fields(GET_ENTITY, authority="127.0.0.1")) + (insert if i == 0 else b"") + refs
                parts = [block[j:j + 16384] for j in range(0, len(block), 16384)]
                out = bytearray()
                for k, part in enumerate(parts):
                    flags = h2.FLAG_END_HEADERS if k == len(parts) - 1 else 0
                    out += h2.raw_frame(h2.TYPE_HEADERS if k == 0 else h2.TYPE_CONTINUATION, flags, 2 * i + 1, part)
                try:
                    c.send(bytes(out))
                except (ConnectionResetError, BrokenPipeError):
                    break  # the server has cut the connection off for the work it caused
                sent += len(out)
            time.sleep(0.5)
            c.read_some(0.2)
            peak = s.rss_kib()
            check(s.alive(), "the server died")
            calls, worst = prober.finish()
            print(f"  {streams} streams, {sent // 1024} KiB sent: RSS {base} -> {peak} KiB;"
                  f" {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
            # 16 streams at 15.6 MB each would be 250 MB: a connection may not hold more than a few
            # header lists at the limit at once.
            check_memory(peak - base <= 100 * 1024,
                    f"{sent // 1024} KiB of header blocks made the server hold {(peak - base) // 1024} MiB")
            c.close()


if __name__ == "__main__":
    testing.main()
