"""inventory-call, the program, as users and probes run it: against the real binary on port 50051
(a call that succeeds, with and without a request; a method the server does not have; a port
nobody listens on), and against an independent HTTP/2 server (Python's h2 package) that reads
what the client sends and answers each way a call can fail, for the exit status of each class
and its one line on standard error."""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.events  # noqa: E402

from messages import GET_ENTITY, messages  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, table  # noqa: E402

OK, LOCAL, USAGE, CONNECT, TIMEOUT, HTTP, GRPC, BAD_REPLY, CLOSED, GOAWAY, RST, PROTOCOL = range(12)


def client_path():
    return os.path.join(os.path.dirname(servers.binary_path()), "inventory-call")


def run(*args, timeout=20):
    p = subprocess.run([client_path(), *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Peer:
    """A one-connection HTTP/2 server on an ephemeral port, built on the h2 package: it keeps
    the request it got (headers and body) and answers it with `answer(conn, stream_id)`."""

    def __init__(self, answer):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.headers = None
        self.body = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        s, _ = self.listener.accept()
        s.settimeout(10)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        s.sendall(conn.data_to_send())
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        self.headers = ev.headers
                    elif isinstance(ev, h2.events.DataReceived):
                        self.body += ev.data
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        self.answer(conn, ev.stream_id)
                s.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            s.close()
            self.listener.close()

    def address(self):
        return "127.0.0.1:%d" % self.port


GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def reply_ok(conn, sid):
    conn.send_headers(sid, GRPC_HEADERS)
    conn.send_data(sid, b"\0\0\0\0\0")
    conn.send_headers(sid, [("grpc-status", "0"), ("grpc-message", "")], end_stream=True)


def reply_http(status):
    def answer(conn, sid):
        conn.send_headers(sid, [(":status", str(status)), ("content-type", "text/plain")], end_stream=True)
    return answer


def reply_status(code, message):
    def answer(conn, sid):
        conn.send_headers(sid, GRPC_HEADERS + [("grpc-status", str(code)), ("grpc-message", message)], end_stream=True)
    return answer


def reply_body(body):
    def answer(conn, sid):
        conn.send_headers(sid, GRPC_HEADERS)
        conn.send_data(sid, body)
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
    return answer


def reset(conn, sid):
    conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)


def goaway(conn, sid):
    conn.close_connection(h2.errors.ErrorCodes.ENHANCE_YOUR_CALM, additional_data=b"calm down", last_stream_id=0)


def silence(conn, sid):
    pass


class RealServer(testing.TestCase):
    time_limit = 60

    @classmethod
    def setUpClass(cls):
        cls.server = servers.binary()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_call_that_succeeds_prints_the_reply_and_its_status(self):
        for args in ([], ["127.0.0.1:%d" % servers.PORT, "--kind", "k", "--id", "7", "--fact", "a", "--deadline", "2s"]):
            code, out, err = run(*args)
            eq((code, out, err), (OK, "reply (0 bytes):\ngrpc-status 0 (OK)\n", ""), "inventory-call %s" % " ".join(args))

    def test_quiet_and_ipv6(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        eq(run("[::1]:%d" % servers.PORT, "--quiet"), (OK, "", ""), "quiet call over IPv6")

    def test_an_unknown_method_gives_its_status_and_text(self):
        code, out, err = run("--method", "Nope")
        eq((code, out), (GRPC, ""), "exit status and output")
        eq(err, 'inventory-call: 127.0.0.1:50051: grpc-status 12 (Unimplemented): '
                '"unknown method Nope for service trelvik.quendaris.inventory.v1alpha1.Inventory"\n', "stderr")


class Failures(testing.TestCase):
    time_limit = 30

    def test_nothing_listening(self):
        port = free_port()
        eq(run("127.0.0.1:%d" % port), (CONNECT, "", "inventory-call: 127.0.0.1:%d: connection refused\n" % port),
           "dead port")

    def test_the_deadline_is_kept_locally(self):
        peer = Peer(silence)
        started = time.monotonic()
        code, out, err = run(peer.address(), "--deadline", "300ms")
        took = time.monotonic() - started
        eq((code, out), (TIMEOUT, ""), "exit status")
        eq(err, "inventory-call: %s: timed out: the 300ms deadline passed waiting for the response headers\n"
           % peer.address(), "stderr")
        check(0.3 <= took < 3, "took %.2f s for a 300 ms deadline" % took)

    def test_usage(self):
        code, out, err = run("--deadline", "never")
        eq((code, out), (USAGE, ""), "exit status")
        check(err.startswith("inventory-call: not a deadline") and err.count("\n") == 1, "one line: %r" % err)
        code, out, _ = run("--help")
        check(code == OK and "exit" in out.lower(), "--help prints the usage: %r" % out)

    def test_the_request_as_an_independent_peer_reads_it(self):
        peer = Peer(reply_ok)
        eq(run(peer.address(), "--kind", "shelf", "--id", "42", "--fact", "colour", "--fact", "size",
               "--deadline", "1.5s")[0], OK, "exit status")
        peer.thread.join(10)
        h = dict(peer.headers)
        eq({k: h.get(k) for k in (":method", ":scheme", ":path", ":authority", "content-type", "te", "grpc-timeout")},
           {":method": "POST", ":scheme": "http", ":path": GET_ENTITY, ":authority": peer.address(),
            "content-type": "application/grpc", "te": "trailers", "grpc-timeout": "1500m"}, "request headers")
        eq(peer.body[:1], b"\0", "uncompressed")
        eq(int.from_bytes(peer.body[1:5], "big"), len(peer.body) - 5, "prefix length")
        req = messages().GetEntityRequest.FromString(peer.body[5:])
        eq((req.entity.kind, req.entity.id, list(req.include_facts)), ("shelf", "42", ["colour", "size"]), "request")

    @table([
        ("HTTP 503", reply_http(503), HTTP, 'HTTP status 503, content-type "text/plain"'),
        ("grpc-status 14", reply_status(14, "try%20later"), GRPC, 'grpc-status 14 (Unavailable): "try later"'),
        ("RST_STREAM", reset, RST, "stream reset by the server: RST_STREAM INTERNAL_ERROR, waiting for the response headers"),
        ("GOAWAY", goaway, GOAWAY,
         'GOAWAY ENHANCE_YOUR_CALM (last stream 0): "calm down", waiting for the response headers'),
        ("bad prefix", reply_body(b"\x07\0\0\0\0"), BAD_REPLY, "bad body: message prefix with flag byte 7 (0 or 1 expected)"),
        ("truncated body", reply_body(b"\0\0\0\0\x09abc"), BAD_REPLY,
         "bad body: truncated reply, the prefix announces 9 bytes and 3 came"),
        ("a reply with fields", reply_body(b"\0\0\0\0\x05\x0a\x03\x0a\x01k"), OK, None),
    ])
    def test_each_way_a_call_fails(self, answer, want_code, want_line):
        peer = Peer(answer)
        code, out, err = run(peer.address())
        eq(code, want_code, "exit status (stderr %r)" % err)
        if want_line is None:
            eq((out, err), ('reply (5 bytes): entity:<kind:"k" >\ngrpc-status 0 (OK)\n', ""), "output")
        else:
            eq((out, err), ("", "inventory-call: %s: %s\n" % (peer.address(), want_line)), "output")


if __name__ == "__main__":
    testing.main()
