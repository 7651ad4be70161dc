#!/usr/bin/python3
"""Control-frame floods: PING, SETTINGS and RST_STREAM (alone and as rapid reset). Each flood is
throttled or ends its own connection, memory stays bounded, and other connections are served as
usual meanwhile."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, check_memory  # noqa: E402

RSS_BOUND_KIB = 32 * 1024


class FloodsTest(testing.TestCase):
    def test_ping_flood_is_ended(self):
        """PING flood ends its connection"""
        with servers.fault_server() as s:
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            c.auto_window = False
            pings = b"".join(h2.ping_frame(struct.pack(">Q", i)) for i in range(20000))
            try:
                c.send(pings)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may close before it has read them all
            check(c.wait_closed(5), "the connection survived a PING flood")
            acks = [p for f, p in c.pings if f & h2.FLAG_ACK]
            check(c.last_goaway is not None, "no GOAWAY before the close")
            last, code, debug = c.last_goaway
            check(code == h2.ENHANCE_YOUR_CALM and debug == b"too_many_pings", f"GOAWAY {c.last_goaway}")
            # The first ping is free and two strikes are allowed: the fourth ping ends the connection.
            check(len(acks) == 4, f"{len(acks)} PING ACKs before the GOAWAY")
            calls, worst = prober.finish()
            print(f"  {len(acks)} ACKs, then GOAWAY ENHANCE_YOUR_CALM; {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_pings_after_answers_are_not_strikes(self):
        """pings after answers are not strikes"""
        # A ping that follows server output clears the strikes, so a client may ping after every
        # answer, as often as it likes.
        with servers.fault_server() as s:
            c = h2.connect(s.port)
            for i in range(100):
                status, msg, _ = c.unary(2 * i + 1)
                check(status == 0, f"call {i}: {status} {msg}")
                c.send(h2.ping_frame(struct.pack(">Q", i)))
            check(c.wait(lambda: sum(1 for f, _ in c.pings if f & h2.FLAG_ACK) == 100, 5), "PING ACKs missing")
            check(not c.closed and c.last_goaway is None, "pings after server output were counted as strikes")
            c.close()

    def test_settings_flood_is_throttled(self):
        """SETTINGS flood from a client that does not read is throttled"""
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            c.auto_window = False
            burst = h2.settings_frame((h2.HEADER_TABLE_SIZE, 4096)) * 20000
            # Some 30 MB fill the socket buffers both ways first: a slow (sanitized, loaded) server
            # takes a while to get there, so the flood ends once the client has been held 1.5 s.
            sent, blocked = h2.flood(c, lambda: burst, seconds=30.0, max_bytes=64 << 20, held_for=1.5)
            peak = s.rss_kib()
            # Each SETTINGS needs an ACK the client never reads: the server stops reading, and the
            # client's sends block.
            check(blocked >= 1.0, f"the client was never held back: sent {sent / 1e6:.1f} MB, blocked {blocked:.1f}s")
            check_memory(peak - base <= RSS_BOUND_KIB, f"server memory grew by {(peak - base) // 1024} MiB")
            calls, worst = prober.finish()
            print(f"  sent {sent / 1e6:.1f} MB of SETTINGS before being held back; RSS {base} -> {peak} KiB;"
                  f" {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
            # Reading again, the client gets its ACKs and the connection goes on.
            c.sock.setblocking(True)
            c.sock.settimeout(10)
            c.reader = h2.FrameReader()
            c.preamble = h2.SERVER_SETTINGS
            got = 0
            end = time.monotonic() + 10
            while got < 100000 and time.monotonic() < end:
                b = c.sock.recv(1 << 20)
                if not b:
                    break
                got += len(b)
            check(got >= 100000, f"only {got} bytes of ACKs once the client read again")
            c.close(reset=True)
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")

    def test_rst_stream_flood(self):
        """RST_STREAM flood and rapid reset"""
        with servers.fault_server() as s:
            h2.timed_call(s.port)
            base = s.rss_kib()
            prober = h2.Prober(s.port)
            c = h2.connect(s.port)
            # Resets of streams that never existed: nothing to answer.
            c.send(b"".join(h2.rst_stream_frame(2 * i + 1) for i in range(50000)))
            status, msg, _ = c.unary(200001)
            check(status == 0, f"call after 50000 stray RST_STREAMs: {status} {msg}")
            check(c.last_goaway is None and all(st["rst"] is None for st in c.streams.values()),
                    "the server answered stray RST_STREAMs")
            # Rapid reset: open a call and cancel it at once, many times over.
            block = h2.stateless_block(h2.request_fields(GET_ENTITY, authority="127.0.0.1"))
            sid = 200003
            for _ in range(10):
                burst = bytearray()
                for _ in range(2000):
                    burst += h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, sid, block) + h2.rst_stream_frame(sid)
                    sid += 2
                c.send(bytes(burst))
                c.read_some(0.0)
            status, msg, _ = c.unary(sid)
            check(status == 0, f"call after 20000 reset calls: {status} {msg}")
            time.sleep(0.3)
            peak = s.rss_kib()
            calls, worst = prober.finish()
            print(f"  50000 stray resets and 20000 rapid resets; RSS {base} -> {peak} KiB;"
                  f" {calls} calls elsewhere, worst {worst * 1000:.1f} ms")
            check_memory(peak - base <= RSS_BOUND_KIB, f"server memory grew by {(peak - base) // 1024} MiB")
            c.close()
            check(s.stderr() == "", f"stderr at the default severity: {s.stderr()!r}")


if __name__ == "__main__":
    testing.main()
