#!/usr/bin/python3
"""Clients that never read their responses. Whatever such a client sends, the server's memory
stays bounded: once its answers cannot be written, it stops taking more work from that client, and
the client's own sends block. Other connections are served as usual meanwhile."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
from messages import FILL, GET_ENTITY, request  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

FLOOD_SECONDS = 5.0
FLOOD_BYTES = 48 << 20
RSS_BOUND_KIB = 64 * 1024  # what one misbehaving connection may cost, whatever it sends


class CallStream:
    """Back-to-back unary calls on fresh odd stream ids, made without the encoder per call."""

    def __init__(self, first_id=1):
        self.next_id = first_id
        self.block = h2.stateless_block(h2.request_fields(GET_ENTITY, authority="127.0.0.1"))
        self.body = h2.grpc_frame()

    def chunk(self, calls=2000):
        out = bytearray()
        for _ in range(calls):
            sid = self.next_id
            self.next_id += 2
            out += h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, sid, self.block)
            out += h2.raw_frame(h2.TYPE_DATA, h2.FLAG_END_STREAM, sid, self.body)
        return bytes(out)


def run_flood(name, prepare, make_chunk):
    with servers.fault_server() as s:
        h2.timed_call(s.port)
        base = s.rss_kib()
        c = h2.connect(s.port)
        c.auto_window = False
        prepare(c)
        sent, blocked = h2.flood(c, make_chunk, FLOOD_SECONDS, FLOOD_BYTES)
        peak = s.rss_kib()
        other = h2.timed_call(s.port)
        print(f"  {name}: sent {sent / 1e6:.1f} MB without reading (blocked for the last {blocked:.1f}s);"
              f" RSS {base} -> {peak} KiB; another connection's call took {other * 1000:.1f} ms")
        check(s.alive(), "the server ended")
        check(other < 1.0, f"another connection's call took {other:.2f}s")
        check_memory(peak - base <= RSS_BOUND_KIB, f"server memory grew by {(peak - base) // 1024} MiB")
        c.close(reset=True)
        check(h2.timed_call(s.port) < 1.0, "slow call after the flood ended")
        check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


class SlowReaderTest(testing.TestCase):
    def test_calls_never_read(self):
        """a client that never reads: calls"""
        # The plainest such client: calls as fast as it can, never reading, never returning window.
        calls = CallStream()
        run_flood("calls, no window returned", lambda c: None, calls.chunk)

    def test_calls_never_read_open_window(self):
        """a client that never reads: calls with the connection window open"""
        # The same with the connection window opened wide: only the socket holds the server back.
        calls = CallStream()
        run_flood("calls, window open", lambda c: c.send(h2.window_update_frame(0, 2 ** 31 - 1 - 65535)), calls.chunk)

    def test_window_updates_while_output_blocked(self):
        """a client that never reads: WINDOW_UPDATE flood behind a blocked reply"""
        # A large reply fills the socket; then WINDOW_UPDATEs, each of which the writer has to handle.
        def prepare(c):
            c.send(h2.settings_frame((h2.INITIAL_WINDOW_SIZE, 1 << 30)) + h2.window_update_frame(0, 1 << 30))
            c.send(h2.call_bytes(1, FILL, request(kind="size", id=str(32 << 20))))
            time.sleep(0.3)

        updates = b"".join(h2.window_update_frame(0, 1) + h2.window_update_frame(1, 1) for _ in range(5000))
        run_flood("WINDOW_UPDATEs behind a blocked reply", prepare, lambda: updates)


if __name__ == "__main__":
    testing.main()
