#!/usr/bin/python3
"""Clients that never read their responses. Whatever such a client sends, the server's memory
stays bounded: once its answers cannot be written, it stops taking more work from that client, and
the client's own sends block. Other connections are served as usual meanwhile."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2util as u  # noqa: E402

FLOOD_SECONDS = 5.0
FLOOD_BYTES = 48 << 20
RSS_BOUND_KIB = 64 * 1024  # what one misbehaving connection may cost, whatever it sends


class CallStream:
    """Back-to-back unary calls on fresh odd stream ids, made without the encoder per call."""

    def __init__(self, first_id=1):
        self.next_id = first_id
        self.block = u.stateless_block(u.request_fields())
        self.body = u.grpc_message()

    def chunk(self, calls=2000):
        out = bytearray()
        for _ in range(calls):
            sid = self.next_id
            self.next_id += 2
            out += u.frame(u.HEADERS, u.END_HEADERS, sid, self.block)
            out += u.frame(u.DATA, u.END_STREAM, sid, self.body)
        return bytes(out)


def flood(conn, make_chunk, seconds=FLOOD_SECONDS, max_bytes=FLOOD_BYTES):
    """Sends chunks without reading until time or bytes run out. Returns (bytes sent, seconds the
    last send had been blocked for when it stopped)."""
    conn.sock.setblocking(False)
    sent = 0
    pending = b""
    blocked_since = None
    end = time.monotonic() + seconds
    while time.monotonic() < end and sent < max_bytes:
        if not pending:
            pending = make_chunk()
        try:
            n = conn.sock.send(pending)
        except BlockingIOError:
            n = 0
        except (BrokenPipeError, ConnectionResetError):
            break
        if n:
            sent += n
            pending = pending[n:]
            blocked_since = None
        else:
            blocked_since = blocked_since or time.monotonic()
            time.sleep(0.01)
    blocked = time.monotonic() - blocked_since if blocked_since else 0.0
    return sent, blocked


def run_flood(name, prepare, make_chunk):
    with u.Server() as s:
        u.timed_call(s.port)
        base = s.rss_kib()
        c = u.Conn(s.port)
        c.auto_window = False
        prepare(c)
        sent, blocked = flood(c, make_chunk)
        peak = s.rss_kib()
        other = u.timed_call(s.port)
        print(f"  {name}: sent {sent / 1e6:.1f} MB without reading (blocked for the last {blocked:.1f}s);"
              f" RSS {base} -> {peak} KiB; another connection's call took {other * 1000:.1f} ms")
        u.check(s.alive(), "the server ended")
        u.check(other < 1.0, f"another connection's call took {other:.2f}s")
        u.check_memory(peak - base <= RSS_BOUND_KIB, f"server memory grew by {(peak - base) // 1024} MiB")
        c.close(reset=True)
        u.check(u.timed_call(s.port) < 1.0, "slow call after the flood ended")
        u.check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


def test_calls_never_read():
    # The plainest such client: calls as fast as it can, never reading, never returning window.
    calls = CallStream()
    run_flood("calls, no window returned", lambda c: None, calls.chunk)


def test_calls_never_read_open_window():
    # The same with the connection window opened wide: only the socket holds the server back.
    calls = CallStream()
    run_flood("calls, window open", lambda c: c.send(u.window_update(0, 2 ** 31 - 1 - 65535)), calls.chunk)


def test_window_updates_while_output_blocked():
    # A large reply fills the socket; then WINDOW_UPDATEs, each of which the writer has to handle.
    def prepare(c):
        c.send(u.settings((u.SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30)) + u.window_update(0, 1 << 30))
        c.send(u.call_bytes(1, u.FILL, u.get_entity_request(kind="size", entity_id=str(32 << 20))))
        time.sleep(0.3)

    updates = b"".join(u.window_update(0, 1) + u.window_update(1, 1) for _ in range(5000))
    run_flood("WINDOW_UPDATEs behind a blocked reply", prepare, lambda: updates)


if __name__ == "__main__":
    u.run([
        ("a client that never reads: calls", test_calls_never_read),
        ("a client that never reads: calls with the connection window open", test_calls_never_read_open_window),
        ("a client that never reads: WINDOW_UPDATE flood behind a blocked reply", test_window_updates_while_output_blocked),
    ])
