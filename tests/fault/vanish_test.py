#!/usr/bin/python3
"""Clients that vanish in the middle of a response: the process survives (a broken pipe never ends
it, with SIGPIPE at its default action), the failed connection's sockets are closed, and what it
held (the unsent rest of the response) is freed."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
from messages import FILL, request  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check  # noqa: E402

SIGPIPE_BIT = 1 << (13 - 1)  # SIGPIPE is signal 13; /proc masks count from bit 0 for signal 1
BIG = 8 << 20  # a response the client cannot have read before it vanishes
WIDE = 1 << 30  # client windows that never hold the server back


def open_conn(port, wide):
    """A client that never returns window: with `wide` windows the server writes until the socket
    is full, else it sends 64 KiB and holds the rest of each reply."""
    if wide:
        c = h2.connect(port, settings=[(h2.INITIAL_WINDOW_SIZE, WIDE)])
        c.send(h2.window_update_frame(0, WIDE))
    else:
        c = h2.connect(port)
    c.auto_window = False
    return c


def fill_request(n):
    return request(kind="size", id=str(n))


def vanish_during(port, streams, size, wide, reset):
    c = open_conn(port, wide)
    for i in range(streams):
        sid = 2 * i + 1
        c.send(h2.call_bytes(sid, FILL, fill_request(size)))
    # Read until the responses are under way, then go.
    got = lambda: sum(len(st["data"]) for st in c.streams.values())  # noqa: E731
    # A sanitized server among many tests builds a 48 MiB reply slowly.
    first_data = 60 if servers.SANITIZED else 10
    check(c.wait(lambda: got() >= 60_000, first_data), f"no response data before vanishing (closed={c.closed})")
    c.close(reset=reset)


class VanishTest(testing.TestCase):
    def test_sigpipe_at_default(self):
        """SIGPIPE is at its default action in the server"""
        with servers.fault_server() as s:
            h2.timed_call(s.port)  # every loop thread is up
            st = s.signal_state()
            check(st["SigIgn"] & SIGPIPE_BIT == 0, "the server runs with SIGPIPE ignored")
            # A thread blocks every signal for an instant while it starts another; a thread that kept
            # SIGPIPE blocked would hide a broken pipe from this test, so look a few times. (The
            # thread sanitizer's own background thread keeps every signal blocked.)
            if servers.SANITIZED:
                return
            for _ in range(20):
                if not any(m & SIGPIPE_BIT for m in st["SigBlk"]):
                    return
                time.sleep(0.05)
                st = s.signal_state()
            raise AssertionError("a server thread keeps SIGPIPE blocked")

    def test_vanishing_clients_during_large_responses(self):
        """clients vanishing during large responses"""
        with servers.fault_server() as s:
            # Warm up with one complete large call, so that the baseline holds what every call reuses.
            c = open_conn(s.port, True)
            c.auto_window = True
            status, msg, body = c.unary(1, FILL, fill_request(BIG), timeout=30)
            check(status == 0 and len(body) > BIG, f"warm-up call: {status} {msg} {len(body)}")
            c.close()
            time.sleep(0.3)
            base_rss, base_fds = s.rss_kib(), s.fds()

            rows = [
                # (connections, streams each, response bytes, wide windows, abortive close)
                (8, 1, BIG, False, True),      # the server holds the rest of the reply
                (8, 1, BIG, False, False),
                (4, 8, 1 << 20, False, True),  # and of several replies
                (3, 1, 48 << 20, True, True),  # the socket is full: the write fails under way
                (3, 1, 48 << 20, True, False),
            ]
            # The allocator keeps freed memory for reuse, so a single round says little; a leak shows
            # as growth from one round to the next.
            rounds = []
            for _ in range(3):
                for conns, streams, size, wide, reset in rows:
                    for _ in range(conns):
                        vanish_during(s.port, streams, size, wide, reset)
                time.sleep(0.5)
                check(s.alive(), f"the server died: status {s.proc.poll()}")
                status, msg, _ = h2.one_call(s.port)
                check(status == 0, f"call after the vanishing clients: {status} {msg}")
                rounds.append(s.rss_kib())

            after_fds = s.fds_settled(base_fds + 1)
            print(f"  RSS {base_rss} KiB at the start, {rounds} KiB after each round of 26 vanished clients;"
                  f" fds {base_fds} -> {after_fds}")
            check(after_fds <= base_fds + 1, f"sockets left open: {base_fds} -> {after_fds}")
            # Each round walks away from about 300 MiB of replies; keeping any of it shows here.
            check(rounds[-1] - rounds[0] <= 32 * 1024,
                    f"memory of vanished clients is not freed: {rounds} KiB after rounds 1..3")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
