"""How calls end, over a socket: for each way a call can fail (and the near misses that succeed),
the exact grpc-status and decoded grpc-message, on the Inventory service and on the test service.

- Routing: the :path names a service and a method. A leading slash may be left off; anything
  else that does not name GetEntity exactly (case, extra slashes, unknown names) is UNIMPLEMENTED
  "unknown service ..." / "unknown method ... for service ...", and a path with no "/" between
  a service and a method (an empty or missing one included) is RESOURCE_EXHAUSTED
  "malformed method name: ..." with the path quoted.
- Request encoding: a grpc-encoding other than identity (or empty) is UNIMPLEMENTED, decided
  from the header block alone, after routing and before any request data; the last value counts.
- The request message: 4 MiB is the largest accepted; a prefix announcing more is
  RESOURCE_EXHAUSTED from its length alone. A compressed flag of 1 without an encoding, or a
  flag above 1, is INTERNAL, checked only once the whole payload is in. A payload that does not
  decode as the request is INTERNAL "grpc: error unmarshalling request: ..."; unknown fields are
  skipped. A second message is never read, and the answer does not wait for END_STREAM. A
  request that ends early (in the prefix, in the payload, or with no message) fails.
- Deadlines: a call still waiting for its request when grpc-timeout runs out is DEADLINE_EXCEEDED;
  a handler already running is not stopped.
- What a handler returns: its status passes through unchanged (any code); a plain error is
  UNKNOWN with its text; a reply that cannot be encoded is INTERNAL and writes one ERROR line.
"""

import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import DO, GET_ENTITY, INVENTORY, reply, request  # noqa: E402
import servers  # noqa: E402
from servers import STAMP, wait_for  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit, table  # noqa: E402

server = None

OK, CANCELLED, UNKNOWN, DEADLINE, RESOURCE, UNIMPLEMENTED, INTERNAL = 0, 1, 2, 4, 8, 12, 13
FIELD = "trelvik.quendaris.inventory.v1alpha1."


def conn(**kw):
    return h2.H2Conn(server.port, **kw)


def do(kind, id=""):
    return h2.grpc_frame(request(kind, id))


def call(path, message=b"\0\0\0\0\0", extra=(), content_type="application/grpc", timeout=None, literal=False):
    with conn() as c:
        sid = c.call(path, message, extra=extra, content_type=content_type, literal=literal,
                     end_stream=message is not None)
        return c.response(sid, timeout=timeout)


def expect_status(r, code, message):
    eq((r.code, r.message), (code, message), "status (%s)" % r.summary())
    if code != OK:
        check(r.trailers_only, "a failed call is trailers-only: %s" % r.summary())
        eq(r.data, b"", "reply bytes of a failed call")


def expect_empty_reply(r):
    expect_status(r, OK, "")
    eq(r.messages(), [(0, b"")], "the one reply message")


# ---- Routing ---------------------------------------------------------------------------------

ROUTES = [
    ("full path", GET_ENTITY, OK, ""),
    ("without leading slash", GET_ENTITY[1:], OK, ""),
    ("two leading slashes", "/" + GET_ENTITY, UNIMPLEMENTED, "unknown service /" + INVENTORY),
    ("empty method", "/" + INVENTORY + "/", UNIMPLEMENTED, "unknown method  for service " + INVENTORY),
    ("method case", "/" + INVENTORY + "/getEntity", UNIMPLEMENTED, "unknown method getEntity for service " + INVENTORY),
    ("trailing slash", GET_ENTITY + "/", UNIMPLEMENTED, "unknown service " + INVENTORY + "/GetEntity"),
    ("service case", "/trelvik.quendaris.inventory.v1alpha1.inventory/GetEntity", UNIMPLEMENTED,
     "unknown service trelvik.quendaris.inventory.v1alpha1.inventory"),
    ("unknown service", "/no.Such/GetEntity", UNIMPLEMENTED, "unknown service no.Such"),
    ("slash inside service", "/a/b/c", UNIMPLEMENTED, "unknown service a/b"),
    ("empty service", "//GetEntity", UNIMPLEMENTED, "unknown service "),
    ("/GetEntity", "/GetEntity", RESOURCE, 'malformed method name: "/GetEntity"'),
    ("/", "/", RESOURCE, 'malformed method name: "/"'),
    ("empty", "", RESOURCE, 'malformed method name: ""'),
    ("no slash at all", "GetEntity", RESOURCE, 'malformed method name: "GetEntity"'),
    ("quoted tab", "/a\tb", RESOURCE, 'malformed method name: "/a\\tb"'),
    ("quoted quote", '/a"b', RESOURCE, 'malformed method name: "/a\\"b"'),
    ("quoted invalid byte", b"/\xff", RESOURCE, 'malformed method name: "/\\xff"'),
    ("quoted non-ASCII", "/é", RESOURCE, 'malformed method name: "/é"'),
    ("test service", DO, OK, ""),
]


# ---- Request encoding: checked after routing, before any request data ------------------------

ENCODINGS = [
    ("gzip", GET_ENTITY, "gzip", UNIMPLEMENTED, 'grpc: Decompressor is not installed for grpc-encoding "gzip"'),
    ("Identity", GET_ENTITY, "Identity", UNIMPLEMENTED,
     'grpc: Decompressor is not installed for grpc-encoding "Identity"'),
    ("deflate on test service", DO, "deflate", UNIMPLEMENTED,
     'grpc: Decompressor is not installed for grpc-encoding "deflate"'),
    ("routing first", "/" + INVENTORY + "/Nope", "gzip", UNIMPLEMENTED, "unknown method Nope for service " + INVENTORY),
    ("routing first, malformed", "/x", "gzip", RESOURCE, 'malformed method name: "/x"'),
]


# ---- The request message ---------------------------------------------------------------------

def big_request(size):
    """A GetEntityRequest of exactly `size` bytes: one unknown length-delimited field."""
    for n in range(size - 2, 0, -1):
        enc = b"\x7a" + varint(n) + b"\0" * n
        if len(enc) == size:
            return enc
    raise AssertionError("no request of %d bytes" % size)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


FLAGS = [
    ("flag 1, empty", h2.grpc_frame(b"", flag=1), [], INTERNAL, "grpc: compressed flag set with identity or empty encoding"),
    ("flag 1, identity", h2.grpc_frame(request("x"), flag=1), [("grpc-encoding", "identity")], INTERNAL,
     "grpc: compressed flag set with identity or empty encoding"),
    ("flag 1, bad payload", h2.grpc_frame(b"\x0a\x01", flag=1), [], INTERNAL,
     "grpc: compressed flag set with identity or empty encoding"),
    ("flag 2", h2.grpc_frame(b"", flag=2), [], INTERNAL, "grpc: received unexpected payload format 2"),
    ("flag 255", h2.grpc_frame(request("x"), flag=255), [], INTERNAL, "grpc: received unexpected payload format 255"),
]


PAYLOADS = [
    ("zero length", b"", OK, ""),
    ("typical", request("", "h-1", ["cpu", "mem"]), OK, ""),
    ("unknown fields", b"\x18\x05\x22\x02ab\x0d\x01\x02\x03\x04", OK, ""),
    ("truncated entity", b"\x0a\x01", INTERNAL, "grpc: error unmarshalling request: unexpected EOF"),
    ("truncated inside entity", b"\x0a\x02\x0a\x05", INTERNAL, "grpc: error unmarshalling request: unexpected EOF"),
    ("group never closed", b"\x0b\x08\x01", INTERNAL, "grpc: error unmarshalling request: unexpected EOF"),
    ("wire type 4", b"\x0c", INTERNAL, "grpc: error unmarshalling request: proto: can't skip unknown wire type 4"),
    ("wire type 6", b"\x0e", INTERNAL, "grpc: error unmarshalling request: proto: can't skip unknown wire type 6"),
    ("invalid include_facts", b"\x12\x01\xff", INTERNAL,
     'grpc: error unmarshalling request: proto: field "%sGetEntityRequest.include_facts" contains invalid UTF-8' % FIELD),
    ("invalid kind wins", b"\x12\x01\xff\x0a\x03\x0a\x01\xfe", INTERNAL,
     'grpc: error unmarshalling request: proto: field "%sEntity.kind" contains invalid UTF-8' % FIELD),
    ("eleven-byte varint", b"\x18" + b"\xff" * 10 + b"\x01", INTERNAL, "grpc: error unmarshalling request: unexpected EOF"),
]


# ---- Deadlines -------------------------------------------------------------------------------


# ---- The test service: what a handler returns --------------------------------------------------

HANDLER_OUTCOMES = [
    ("status kept", "status:5:not here", [], 5, "not here"),
    ("status 16", "status:16:who are you", [], 16, "who are you"),
    ("status outside 0..16", "status:99:odd code", [], 99, "odd code"),
    ("status 8 from a handler", "status:8:quota", [], 8, "quota"),
    ("plain error", "plain:it broke", [], UNKNOWN, "it broke"),
    ("plain error, empty text", "plain:", [], UNKNOWN, ""),
    ("plain error that reads like a status", "plain:rpc error: code = Internal desc = x", [], UNKNOWN,
     "rpc error: code = Internal desc = x"),
    ("context deadline error", "ctxerr", [("grpc-timeout", "50m")], UNKNOWN, "context deadline exceeded"),
    ("context cancel error", "ctxcancel", [], UNKNOWN, "context canceled"),
    ("nil reply", "nil", [], INTERNAL, "grpc: error while marshaling: proto: Marshal called with nil"),
    ("invalid UTF-8 reply", "badutf8", [], INTERNAL,
     'grpc: error while marshaling: proto: field "%sFact.name" contains invalid UTF-8' % FIELD),
    ("details", "details", [], 5, "no such entity"),
]


ENCODE_FAILURE_LINES = [
    ("nil", "grpc: error while marshaling: proto: Marshal called with nil"),
    ("badutf8", 'grpc: error while marshaling: proto: field "%sFact.name" contains invalid UTF-8' % FIELD),
]


class CallsTest(testing.TestCase):
    time_limit = 20.0

    @table(ROUTES)
    def test_routing(self, path, code, message):
        r = call(path, literal=True)
        expect_status(r, code, message)
        if code == OK:
            expect_empty_reply(r)

    def test_no_path_field(self):
        # No ":path" at all: the method is empty, so the name is malformed.
        with conn() as c:
            c.headers(1, [(":method", "POST"), ("content-type", "application/grpc")], literal=True)
            c.data(1, h2.grpc_frame(), end_stream=True)
            expect_status(c.response(1), RESOURCE, 'malformed method name: ""')

    def test_status_field_in_grpc_block(self):
        # ":status" in a block with a valid gRPC content type does not count; with no ":path" it is
        # still a call, with an empty method.
        with conn() as c:
            c.headers(1, [(":status", "abc"), ("content-type", "application/grpc")], literal=True)
            c.data(1, h2.grpc_frame(), end_stream=True)
            expect_status(c.response(1), RESOURCE, 'malformed method name: ""')

    @table(ENCODINGS)
    def test_refused_encoding_before_data(self, path, encoding, code, message):
        # Only the header block is sent: the answer must not wait for request data.
        r = call(path, None, extra=[("grpc-encoding", encoding)], timeout=2)
        expect_status(r, code, message)

    @table([("identity", "identity"), ("empty", "")])
    def test_accepted_encoding(self, value):
        expect_empty_reply(call(GET_ENTITY, extra=[("grpc-encoding", value)]))

    def test_last_encoding_wins(self):
        r = call(GET_ENTITY, extra=[("grpc-encoding", "gzip"), ("grpc-encoding", "identity")])
        expect_empty_reply(r)
        r = call(GET_ENTITY, None, extra=[("grpc-encoding", "identity"), ("grpc-encoding", "br")], timeout=2)
        expect_status(r, UNIMPLEMENTED, 'grpc: Decompressor is not installed for grpc-encoding "br"')

    @limit(20)
    def test_largest_request_accepted(self):
        payload = big_request(4194304)
        with conn() as c:
            sid = c.call(GET_ENTITY, None, end_stream=False)
            c.send_data(sid, h2.grpc_frame(payload), end_stream=True, timeout=15)
            expect_empty_reply(c.response(sid, timeout=15))

    @table([("flag 0", 0), ("flag 1", 1), ("flag 2", 2)])
    def test_one_byte_too_large(self, flag):
        # Only the prefix is sent: the length alone decides, whatever the flag says.
        r = call(GET_ENTITY, struct.pack(">BI", flag, 4194305), timeout=2)
        expect_status(r, RESOURCE, "grpc: received message larger than max (4194305 vs. 4194304)")

    def test_largest_length_refused(self):
        r = call(GET_ENTITY, b"\x00\xff\xff\xff\xff", timeout=2)
        expect_status(r, RESOURCE, "grpc: received message larger than max (4294967295 vs. 4194304)")

    @table(FLAGS)
    def test_compressed_flag(self, message, extra, code, text):
        expect_status(call(GET_ENTITY, message, extra=extra), code, text)

    def test_flag_checked_after_whole_payload(self):
        # A flag of 1 on a message whose payload has not all come: the call waits for the rest.
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame(b"abcdef", flag=1)[:8], end_stream=False)
            frames, _ = c.frames_for(0.3)
            eq([h2.describe([f]) for f in frames if f.stream_id == sid], [], "answer before the payload is in")
            c.data(sid, b"def", end_stream=True)
            expect_status(c.response(sid), INTERNAL, "grpc: compressed flag set with identity or empty encoding")

    @table(PAYLOADS)
    def test_request_payload(self, payload, code, text):
        for path in (GET_ENTITY, DO):
            r = call(path, h2.grpc_frame(payload))
            expect_status(r, code, text)
            if code == OK:
                expect_empty_reply(r)

    def test_two_messages_answered_once(self):
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame() + h2.grpc_frame(request("second")))
            expect_empty_reply(c.response(sid))
        # The second message is never read: not even an undecodable one matters.
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame() + h2.grpc_frame(b"\x0c", flag=7), end_stream=False)
            expect_empty_reply(c.response(sid))

    def test_answer_before_client_ends_stream(self):
        # The server does not wait for the client's END_STREAM before answering.
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame(), end_stream=False)
            expect_empty_reply(c.response(sid, timeout=2))

    def test_json_subtype_decoded_as_proto(self):
        with conn() as c:
            sid = c.call(DO, do("status:6:decoded as proto"), content_type="application/grpc+json")
            expect_status(c.response(sid), 6, "decoded as proto")

    @table([
        ("on the header block", lambda c, sid: c.headers(sid, h2.request_fields(GET_ENTITY), end_stream=True)),
        ("inside the prefix", lambda c, sid: (c.headers(sid, h2.request_fields(GET_ENTITY)),
                                              c.data(sid, b"\0\0\0", end_stream=True))),
        ("inside the payload", lambda c, sid: (c.headers(sid, h2.request_fields(GET_ENTITY)),
                                               c.data(sid, h2.grpc_frame(request("abc"))[:-1], end_stream=True))),
        ("after an empty DATA", lambda c, sid: (c.headers(sid, h2.request_fields(GET_ENTITY)),
                                                c.data(sid, b"", end_stream=True))),
    ])
    def test_request_ends_early(self, send):
        # The handler does not run and the call ends, with some failing status.
        with conn() as c:
            send(c, 1)
            r = c.response(1, timeout=3)
            check(r.code not in (None, OK), "a failing status: %s" % r.summary())
            check(r.trailers_only, "trailers-only: %s" % r.summary())

    @table([("no data", b""), ("half a prefix", b"\0\0"), ("half a payload", h2.grpc_frame(b"abcdef")[:7])])
    def test_deadline_while_waiting(self, partial):
        with conn() as c:
            sid = c.call(GET_ENTITY, None, extra=[("grpc-timeout", "100m")], end_stream=False)
            start = time.monotonic()
            if partial:
                c.data(sid, partial)
            r = c.response(sid, timeout=3)
            took = time.monotonic() - start
            expect_status(r, DEADLINE, "context deadline exceeded")
            check(0.08 <= took <= 1.5, "ended after %.3f s" % took)

    def test_deadline_does_not_stop_a_running_handler(self):
        # A handler that outlives its deadline still has its reply sent: the deadline is watched
        # only while the request is awaited.
        r = call(DO, do("sleep:300"), extra=[("grpc-timeout", "100m")])
        expect_empty_reply(r)

    @table(HANDLER_OUTCOMES)
    def test_handler_outcome(self, kind, extra, code, message):
        expect_status(call(DO, do(kind), extra=extra), code, message)

    def test_encode_failure_logs_one_error_line(self):
        # The one line the server writes at the default severity, with two blanks after the colon.
        with servers.test_server() as own:
            with h2.H2Conn(own.port) as c:
                for kind, _ in ENCODE_FAILURE_LINES:
                    sid = c.call(DO, do(kind))
                    eq(c.response(sid).code, INTERNAL, "grpc-status of %s" % kind)
                for kind in ("", "plain:x", "status:3:y"):
                    sid = c.call(DO, do(kind))
                    c.response(sid)
            want = ["ERROR: %s grpc: server failed to encode response:  rpc error: code = Internal desc = %s"
                    % (STAMP, re.escape(text)) for _, text in ENCODE_FAILURE_LINES]
            lines = wait_for(lambda: own.stderr().splitlines() if len(own.stderr().splitlines()) >= 2 else None, 2) or []
            eq(len(lines), 2, "lines on stderr: %r" % own.stderr())
            for line, pattern in zip(lines, want):
                check(re.fullmatch(pattern, line), "line %r does not match %r" % (line, pattern))

    def test_replies_carry_what_the_handler_built(self):
        with conn() as c:
            sid = c.call(DO, do("peer"))
            r = c.response(sid)
            host, port = c.sock.getsockname()
            eq(reply(r.messages()[0][1]).entity.id, "%s:%d" % (host, port), "peer address")

    def test_count_and_getcount(self):
        key = "calls-%d" % os.getpid()
        with conn() as c:
            for _ in range(3):
                eq(c.response(c.call(DO, do("count", key))).code, OK, "count")
            r = c.response(c.call(DO, do("getcount", key)))
            eq(reply(r.messages()[0][1]).entity.id, "3", "counter")


def only_encode_failures_logged(server):
    # The encode failures above write their ERROR lines; nothing else may appear.
    expected = re.compile("ERROR: %s grpc: server failed to encode response:  " % STAMP)
    other = [line for line in server.stderr().splitlines() if not expected.match(line)]
    eq(other, [], "unexpected stderr from the shared server")


testing.module_server(globals(), servers.test_server, before_stop=only_encode_failures_logged)


if __name__ == "__main__":
    testing.main(workers=8)
