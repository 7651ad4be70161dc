"""The benchmark's load client and HTTP/2 floor (bench/h2client.cpp, bench/h2floor.cpp), each
checked against independent peers, with no server of ours involved.

1. What the load client sends, as a server of the h2 package (which validates every header block
   it receives) records it: per traffic kind the fields and their values, the message decoded by
   Python protobuf, and under "mix" values that differ per call and have the formats real clients
   use (a deadline of at least 5 s, a UUID request id, a W3C traceparent).
2. That the client's checks catch each kind of wrong reply, in both of its modes.
3. The floor's replies as hyperframe and hpack read them: the three frames of a call whatever the
   request's shape, PING and SETTINGS answered, the client's connection window respected; and a
   short load run of every traffic kind against it, every call checked by the client.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import h2client as raw  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from messages import GET_ENTITY, messages  # noqa: E402
from testing import check, eq  # noqa: E402

REPLY = b"\x00\x00\x00\x00\x00"  # the empty message, framed: every reply, and the empty traffic's request


def client(*args, timeout=30):
    """Runs bench/h2client; returns (exit code, stdout, stderr)."""
    p = subprocess.run([servers.tool_path("bench_h2client"), *[str(a) for a in args]], capture_output=True,
                       text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def summary(out):
    m = re.search(r"^load calls=(\d+) failures=(\d+) seconds=([\d.]+) rps=([\d.]+)", out, re.M)
    check(m, "no summary line in %r" % out)
    return int(m.group(1)), int(m.group(2)), float(m.group(4))


# ---- A recording server of the h2 package ----------------------------------------------------

def good_reply(conn, sid):
    conn.send_headers(sid, [(b":status", b"200"), (b"content-type", b"application/grpc")])
    conn.send_data(sid, REPLY)
    conn.send_headers(sid, [(b"grpc-status", b"0")], end_stream=True)


def reply_with(status=b"200", content_type=b"application/grpc", body=REPLY, grpc_status=b"0", trailers=True):
    def reply(conn, sid):
        conn.send_headers(sid, [(b":status", status), (b"content-type", content_type)])
        conn.send_data(sid, body, end_stream=not trailers)
        if trailers:
            conn.send_headers(sid, [(b"grpc-status", grpc_status)], end_stream=True)
    return reply


def reset_reply(conn, sid):
    conn.reset_stream(sid, error_code=2)


class RecordingServer:
    """Serves on an ephemeral port, one thread per connection; records every request as
    (fields, body) and answers it with `reply(conn, stream_id)`."""

    def __init__(self, reply=good_reply):
        self.reply = reply
        self.requests = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        open_streams = {}
        with sock:
            while True:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        open_streams[ev.stream_id] = (ev.headers, bytearray())
                    elif isinstance(ev, h2.events.DataReceived):
                        open_streams[ev.stream_id][1].extend(ev.data)
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        fields, body = open_streams.pop(ev.stream_id)
                        with self.lock:
                            self.requests.append(([(n.decode(), v.decode()) for n, v in fields], bytes(body)))
                        self.reply(conn, ev.stream_id)
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        sock.sendall(conn.data_to_send())
                        return
                sock.sendall(conn.data_to_send())

    def close(self):
        self.listener.close()


FIELD_NAMES = [":method", ":scheme", ":path", ":authority", "te", "content-type", "user-agent",
               "grpc-accept-encoding", "grpc-timeout", "x-request-id", "traceparent"]
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TRACEPARENT = re.compile(r"^00-[0-9a-f]{32}-[0-9a-f]{16}-01$")
TIMEOUT = re.compile(r"^([1-9][0-9]{0,7})([umS])$")
UNIT_SECONDS = {"u": 1e-6, "m": 1e-3, "S": 1.0}


def message_of(body):
    """The GetEntityRequest in a request body of one length-prefixed message, and its bytes."""
    check(len(body) >= 5 and body[0] == 0, "body %r is not one uncompressed message" % body[:8])
    (n,) = struct.unpack(">I", body[1:5])
    eq(len(body), 5 + n, "body length")
    return messages().GetEntityRequest.FromString(body[5:]), body[5:]


def entity_only(msg):
    """The message with nothing but its entity id: what the id takes on the wire."""
    m = messages().GetEntityRequest()
    m.entity.id = msg.entity.id
    return m.SerializeToString()


class LoadClientTest(testing.TestCase):
    time_limit = 30.0

    def recorded(self, traffic, calls=200, reply=good_reply, *extra):
        srv = RecordingServer(reply)
        try:
            rc, out, err = client("load", "--port", srv.port, "--connections", 2, "--streams", 4, "--threads", 2,
                                  "--calls", calls, "--traffic", traffic, *extra)
        finally:
            srv.close()
        return rc, out, err, srv.requests, srv.port

    def test_mix_traffic_differs_per_call_in_real_clients_formats(self):
        for traffic, unknown in (("mix", 0), ("mix-1k", 1024)):
            with self.subTest(traffic):
                rc, out, err, reqs, port = self.recorded(traffic, 200, good_reply, "--grpc")
                eq((rc, summary(out)[:2]), (0, (200, 0)), "exit and summary (stderr %r)" % err)
                eq(len(reqs), 200, "requests recorded")
                seen = {n: set() for n in ("grpc-timeout", "x-request-id", "trace id", "parent id", "id")}
                units = set()
                for fields, body in reqs:
                    eq([n for n, _ in fields], FIELD_NAMES, "field names in order")
                    f = dict(fields)
                    eq((f[":method"], f[":scheme"], f[":path"], f[":authority"], f["te"], f["content-type"]),
                       ("POST", "http", GET_ENTITY, "127.0.0.1:%d" % port, "trailers", "application/grpc+proto"),
                       "fixed fields")
                    m = TIMEOUT.match(f["grpc-timeout"])
                    check(m, "grpc-timeout %r" % f["grpc-timeout"])
                    secs = int(m.group(1)) * UNIT_SECONDS[m.group(2)]
                    check(5 <= secs <= 100, "grpc-timeout %r is %g s, not 5 to 100 s" % (f["grpc-timeout"], secs))
                    units.add(m.group(2))
                    check(UUID.match(f["x-request-id"]), "x-request-id %r" % f["x-request-id"])
                    check(TRACEPARENT.match(f["traceparent"]), "traceparent %r" % f["traceparent"])
                    msg, payload = message_of(body)
                    eq(len(msg.entity.id), 24, "entity id length")
                    # Unknown fields survive a parse and a serialisation unchanged: well-formed.
                    eq(msg.SerializeToString(), payload, "message re-encoded")
                    eq(len(payload) - len(entity_only(msg)), unknown, "bytes of unknown fields")
                    for name in ("grpc-timeout", "x-request-id"):
                        seen[name].add(f[name])
                    seen["trace id"].add(f["traceparent"][3:35])
                    seen["parent id"].add(f["traceparent"][36:52])
                    seen["id"].add(msg.entity.id)
                eq(units, {"u", "m", "S"}, "deadline units")
                check(len(seen["grpc-timeout"]) > 150, "only %d distinct deadlines" % len(seen["grpc-timeout"]))
                for name in ("x-request-id", "trace id", "parent id", "id"):
                    eq(len(seen[name]), 200, "distinct %s values" % name)

    def test_fixed_and_empty_traffic_repeat_one_request(self):
        for traffic in ("fixed", "empty"):
            with self.subTest(traffic):
                rc, out, err, reqs, _ = self.recorded(traffic, 50)
                eq((rc, summary(out)[:2]), (0, (50, 0)), "exit and summary (stderr %r)" % err)
                eq(len({repr(r) for r in reqs}), 1, "distinct requests")
                fields, body = reqs[0]
                if traffic == "empty":
                    eq([n for n, _ in fields], [":method", ":scheme", ":path", ":authority", "content-type", "te"],
                       "field names")
                    eq(body, REPLY, "body")
                else:
                    eq([n for n, _ in fields], FIELD_NAMES, "field names")
                    eq(dict(fields)["grpc-timeout"], "30S", "deadline")
                    eq(len(message_of(body)[0].entity.id), 24, "entity id length")

    @testing.table([
        ("status 503", reply_with(status=b"503"), ":status 503"),
        ("6-byte body", reply_with(body=REPLY + b"\x00"), "body of 6 bytes"),
        ("grpc-status 13", reply_with(grpc_status=b"13"), "grpc-status '13'"),
        ("no trailers", reply_with(trailers=False), "(no trailers)"),
        ("stream reset", reset_reply, "closed with error code 2"),
        ("plain content-type", reply_with(content_type=b"text/plain"), "content-type is not application/grpc"),
    ])
    def test_every_wrong_reply_counts_as_failed(self, reply, reason):
        rc, out, err, reqs, _ = self.recorded("mix", 6, reply, "--grpc")
        eq((rc, summary(out)[:2]), (1, (6, 6)), "exit and summary")
        check(reason in err, "stderr %r lacks %r" % (err, reason))
        srv = RecordingServer(reply)
        try:
            rc, out, err = client("calls", "--port", srv.port, "--concurrency", 2, "--calls", 4, "--traffic", "mix",
                                  "--grpc")
        finally:
            srv.close()
        eq(rc, 1, "calls mode's exit")
        check("failures=4 " in out and reason in err, "calls mode: %r %r" % (out, err))


# ---- The floor -------------------------------------------------------------------------------

def start_floor(threads=1):
    """bench/h2floor on a free port of loopback, once it listens."""
    return servers.on_port(lambda port: [servers.tool_path("bench_h2floor"), "--port", str(port), "--threads",
                                         str(threads)])


def expect_reply(conn, sid):
    r = conn.response(sid)
    eq(r.headers, [(":status", "200"), ("content-type", "application/grpc")], "stream %d headers" % sid)
    eq((r.data, r.trailers, r.rst), (REPLY, [("grpc-status", "0")], None), "stream %d data and trailers" % sid)


class FloorTest(testing.TestCase):
    time_limit = 30.0

    def setUp(self):
        self.floor = start_floor(threads=2)

    def tearDown(self):
        self.floor.stop()

    def test_replies_as_an_independent_decoder_reads_them(self):
        with raw.H2Conn(self.floor.port, read_greeting=False) as conn:
            first = [conn.read_frame() for _ in range(3)]
            eq([(type(f).__name__, sorted(f.flags)) for f in first],
               [("SettingsFrame", []), ("WindowUpdateFrame", []), ("SettingsFrame", ["ACK"])], "greeting")
            eq(first[1].window_increment, 2**31 - 1 - 65535, "connection window opened to its maximum")
            conn.send(raw.call_bytes(1))  # HEADERS, then DATA with END_STREAM
            expect_reply(conn, 1)
            conn.send(raw.headers_frame(3, end_stream=True))  # no body: END_STREAM on HEADERS
            expect_reply(conn, 3)
            block = raw.stateless_block(raw.request_fields(GET_ENTITY, authority="127.0.0.1"))
            conn.send(raw.block_frames(5, block, end_stream=True, frame=7))  # CONTINUATION frames
            expect_reply(conn, 5)
            conn.ping(b"floorfl0")
            f = conn.read_frame()
            eq((type(f).__name__, sorted(f.flags), bytes(f.opaque_data)), ("PingFrame", ["ACK"], b"floorfl0"),
               "PING answer")

    def test_replies_wait_for_the_clients_connection_window(self):
        # Our connection window for its DATA is the default 65,535 bytes and we never top it up:
        # 13,107 replies of 5 bytes fit, the next waits for our WINDOW_UPDATE.
        fit = 65535 // len(REPLY)
        block = raw.stateless_block(raw.request_fields(GET_ENTITY, authority="127.0.0.1"))
        with raw.H2Conn(self.floor.port, read_greeting=False) as conn:
            conn.send(b"".join(raw.raw_frame(raw.TYPE_HEADERS, raw.FLAG_END_HEADERS | raw.FLAG_END_STREAM, 2 * i + 1,
                                             block) for i in range(fit + 1)))
            got = self.count_data(conn, fit, 10.0)
            eq(got, (fit, fit * len(REPLY)), "DATA frames and bytes before the window is used up")
            eq(self.count_data(conn, 1, 0.3), (0, 0), "DATA past the window")
            conn.send(raw.window_update_frame(0, len(REPLY)))
            eq(self.count_data(conn, 1, 5.0), (1, len(REPLY)), "DATA once the window allows it")

    @staticmethod
    def count_data(conn, want, timeout):
        """(DATA frames, their bytes) read until `want` frames came or `timeout` passed."""
        frames = size = 0
        buf = bytearray()
        deadline = time.monotonic() + timeout
        while frames < want and time.monotonic() < deadline:
            if not raw.readable(conn.sock, deadline - time.monotonic()):
                continue
            buf += conn.sock.recv(1 << 20)
            pos = 0
            while len(buf) - pos >= 9:
                n = int.from_bytes(buf[pos:pos + 3], "big")
                if len(buf) - pos < 9 + n:
                    break
                if buf[pos + 3] == raw.TYPE_DATA:
                    frames += 1
                    size += n
                pos += 9 + n
            del buf[:pos]
        return frames, size

    @testing.table([(t, t) for t in ("empty", "fixed", "mix", "mix-1k")])
    def test_load_by_time_checks_every_call(self, traffic):
        rc, out, err = client("load", "--port", self.floor.port, "--connections", 3, "--streams", 8, "--threads", 2,
                              "--seconds", 0.3, "--warmup-seconds", 0.1, "--traffic", traffic, "--grpc")
        eq(rc, 0, "exit (stderr %r)" % err)
        eq([l for l in out.splitlines() if l.startswith("window")], ["window open", "window closed"], "window lines")
        calls, failures, rps = summary(out)
        check(calls > 100 and failures == 0 and rps > 0, "summary %r" % out)

    def test_load_by_calls_makes_exactly_that_many(self):
        rc, out, err = client("load", "--port", self.floor.port, "--connections", 3, "--streams", 4, "--calls", 1000,
                              "--traffic", "mix", "--grpc")
        eq((rc, summary(out)[:2]), (0, (1000, 0)), "exit and summary (stderr %r)" % err)


if __name__ == "__main__":
    testing.main()
