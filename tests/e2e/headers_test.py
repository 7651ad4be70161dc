"""Request header blocks the server refuses or accepts, and the exact response header and
trailer blocks it writes, as seen over a socket and decoded by the hpack package."""

import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from messages import DO, GET_ENTITY, messages, reply, request  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit, table  # noqa: E402

server = None


def conn(**kw):
    return h2.H2Conn(server.port, **kw)


def ok_call(c, sid=None, path=GET_ENTITY):
    """A good call on `sid` (the next stream when None); checks it succeeds."""
    if sid is None:
        sid = c.new_stream()
    c.headers(sid, h2.request_fields(path))
    c.data(sid, h2.grpc_frame(), end_stream=True)
    r = c.response(sid)
    eq(r.code, 0, "grpc-status of the follow-up call on stream %d (%s)" % (sid, r.summary()))
    return r


def do(kind, id=""):
    return h2.grpc_frame(request(kind, id))


# ---- Refused blocks ------------------------------------------------------------------------

P = GET_ENTITY
BASE = [(":method", "POST"), (":scheme", "http"), (":path", P), (":authority", "x")]
GRPC = ("content-type", "application/grpc")

REFUSED = [
    # Content types that are not gRPC's.
    ("ct Application/grpc", BASE + [("content-type", "Application/grpc")], h2.INTERNAL_ERROR),
    ("ct application/grpcx", BASE + [("content-type", "application/grpcx")], h2.INTERNAL_ERROR),
    ("ct application/json", BASE + [("content-type", "application/json")], h2.INTERNAL_ERROR),
    ("ct empty", BASE + [("content-type", "")], h2.INTERNAL_ERROR),
    ("ct none", BASE, h2.INTERNAL_ERROR),
    # Timeouts that do not parse.
    ("timeout S", BASE + [GRPC, ("grpc-timeout", "S")], h2.INTERNAL_ERROR),
    ("timeout 1", BASE + [GRPC, ("grpc-timeout", "1")], h2.INTERNAL_ERROR),
    ("timeout 1x", BASE + [GRPC, ("grpc-timeout", "1x")], h2.INTERNAL_ERROR),
    ("timeout 1.5S", BASE + [GRPC, ("grpc-timeout", "1.5S")], h2.INTERNAL_ERROR),
    ("timeout 10 chars", BASE + [GRPC, ("grpc-timeout", "123456789S")], h2.INTERNAL_ERROR),
    ("timeout empty", BASE + [GRPC, ("grpc-timeout", "")], h2.INTERNAL_ERROR),
    ("timeout +-", BASE + [GRPC, ("grpc-timeout", "+-5S")], h2.INTERNAL_ERROR),
    ("timeout lower h", BASE + [GRPC, ("grpc-timeout", "1h")], h2.INTERNAL_ERROR),
    ("timeout last bad wins", BASE + [GRPC, ("grpc-timeout", "1S"), ("grpc-timeout", "x")], h2.INTERNAL_ERROR),
    # Status fields a request should not carry in that form.
    ("grpc-status abc", BASE + [GRPC, ("grpc-status", "abc")], h2.INTERNAL_ERROR),
    ("grpc-status empty", BASE + [GRPC, ("grpc-status", "")], h2.INTERNAL_ERROR),
    ("details not base64", BASE + [GRPC, ("grpc-status-details-bin", "!!!!")], h2.INTERNAL_ERROR),
    ("details not a status", BASE + [GRPC, ("grpc-status-details-bin", "/w")], h2.INTERNAL_ERROR),
    ("trace-bin not base64", BASE + [GRPC, ("grpc-trace-bin", "a*")], h2.INTERNAL_ERROR),
    # A bad field before the valid content type still counts.
    ("bad timeout before ct", BASE + [("grpc-timeout", "1x"), GRPC], h2.INTERNAL_ERROR),
    # Field rules: PROTOCOL_ERROR, whatever else the block holds.
    ("upper-case name", BASE + [GRPC, ("X-Custom", "v")], h2.PROTOCOL_ERROR),
    ("upper-case content-type name", BASE + [("Content-Type", "application/grpc")], h2.PROTOCOL_ERROR),
    ("CR in value", BASE + [GRPC, ("x-custom", "a\rb")], h2.PROTOCOL_ERROR),
    ("LF in value", BASE + [GRPC, ("x-custom", "a\nb")], h2.PROTOCOL_ERROR),
    ("NUL in value", BASE + [GRPC, ("x-custom", "a\x00b")], h2.PROTOCOL_ERROR),
    ("DEL in value", BASE + [GRPC, ("x-custom", "a\x7fb")], h2.PROTOCOL_ERROR),
    ("space in name", BASE + [GRPC, ("x custom", "v")], h2.PROTOCOL_ERROR),
    ("non-ASCII name", BASE + [GRPC, (b"x-caf\xc3\xa9", "v")], h2.PROTOCOL_ERROR),
    ("empty name", BASE + [GRPC, ("", "v")], h2.PROTOCOL_ERROR),
    ("unknown pseudo", BASE + [GRPC, (":foo", "v")], h2.PROTOCOL_ERROR),
    ("repeated :path", BASE + [(":path", P), GRPC], h2.PROTOCOL_ERROR),
    ("repeated :method", BASE + [(":method", "POST"), GRPC], h2.PROTOCOL_ERROR),
    ("pseudo after regular", [(":method", "POST"), GRPC, (":path", P)], h2.PROTOCOL_ERROR),
    (":status with :path", BASE + [(":status", "200"), GRPC], h2.PROTOCOL_ERROR),
    # A block with :status and no gRPC content type: the code follows the HTTP status.
    (":status 404", [(":status", "404")], h2.NO_ERROR),
    (":status 400", [(":status", "400")], h2.INTERNAL_ERROR),
    (":status 401", [(":status", "401")], h2.NO_ERROR),
    (":status 403", [(":status", "403")], 0xC),
    (":status 429", [(":status", "429")], h2.REFUSED_STREAM),
    (":status 502", [(":status", "502")], h2.REFUSED_STREAM),
    (":status 503", [(":status", "503")], h2.REFUSED_STREAM),
    (":status 504", [(":status", "504")], h2.REFUSED_STREAM),
    (":status 200", [(":status", "200")], h2.NO_ERROR),
    (":status 500", [(":status", "500"), ("content-type", "text/plain")], h2.NO_ERROR),
    (":status abc", [(":status", "abc")], h2.INTERNAL_ERROR),
    # A decimal integer of any length is an HTTP status, beyond the mapping when it is that large.
    (":status past uint64", [(":status", "18446744073709551616")], h2.NO_ERROR),
    (":status 400 after zeros", [(":status", "0" * 30 + "400")], h2.INTERNAL_ERROR),
    # Outside a gRPC block only a bad :status counts; other remembered faults do not.
    (":status 404 bad timeout", [(":status", "404"), ("grpc-timeout", "x")], h2.NO_ERROR),
]


# ---- Accepted blocks -----------------------------------------------------------------------

CONTENT_TYPES = [
    ("plain", "application/grpc", "application/grpc"),
    ("+proto", "application/grpc+proto", "application/grpc+proto"),
    ("+json", "application/grpc+json", "application/grpc+json"),
    ("semicolon", "application/grpc;", "application/grpc"),
    ("empty plus", "application/grpc+", "application/grpc"),
    ("parameter", "application/grpc;charset=utf-8", "application/grpc+charset=utf-8"),
]


MESSAGES = [
    ("cafe 100%", "café 100%", "caf%C3%A9 100%25"),
    ("plain ascii", "all printable ~ !", "all printable ~ !"),
    ("percent", "100%", "100%25"),
    ("invalid byte", "\\xff", "%EF%BF%BD"),
    ("invalid inside", "a\\xc3(b", "a%EF%BF%BD(b"),
    ("line feed", "a\\x0ab", "a%0Ab"),
    ("tab and DEL", "\\x09\\x7f", "%09%7F"),
    ("three-byte char", "\u20ac", "%E2%82%AC"),
    ("four-byte char", "\U0001F600", "%F0%9F%98%80"),
    ("empty", "", ""),
]


# (label, value, lowest and highest milliseconds the handler may see left). The lowest leaves
# half a second for a loaded machine between taking the block in and running the handler.
TIMEOUTS = [
    ("1S", "1S", 500, 1000),
    ("900m", "900m", 400, 900),
    ("+5S", "+5S", 4500, 5000),
    ("1M", "1M", 59500, 60000),
    ("1H", "1H", 3599500, 3600000),
    ("8 digits S", "12345678S", 12345677500, 12345678000),
    ("signed 7 digits", "+1234567m", 1234067, 1234567),
    ("1000000u", "1000000u", 500, 1000),
    ("99999999n", "99999999n", -400, 100),
    # Near the end of the clock's range the deadline saturates: a little less may be left.
    ("largest hours", "2562047H", 9 * 10 ** 12, 2562047 * 3600000),
    ("above largest hours", "99999999H", 9 * 10 ** 12, 2 ** 63 // 10 ** 6),
]


def meta_values(c, name, extra):
    sid = c.call(DO, do("meta:" + name), extra=extra)
    r = c.response(sid)
    eq(r.code, 0, "grpc-status (%s)" % r.summary())
    return [bytes.fromhex(f.value) for f in reply(r.messages()[0][1]).facts]


METADATA = [
    ("bin padded", "x-data-bin", [("x-data-bin", "AAE=")], [b"\x00\x01"]),
    ("bin unpadded", "x-data-bin", [("x-data-bin", "AAE")], [b"\x00\x01"]),
    ("bin two pads", "x-data-bin", [("x-data-bin", "/w==")], [b"\xff"]),
    ("bin invalid dropped", "x-data-bin", [("x-data-bin", "A*E="), ("x-data-bin", "AQ")], [b"\x01"]),
    ("bin url alphabet dropped", "x-data-bin", [("x-data-bin", "-_8")], []),
    ("plain values in order", "x-tag", [("x-tag", "b"), ("x-other", "z"), ("x-tag", "a")], [b"b", b"a"]),
    ("tags-bin decoded", "grpc-tags-bin", [("grpc-tags-bin", "AQID")], [b"\x01\x02\x03"]),
    ("trace-bin decoded", "grpc-trace-bin", [("grpc-trace-bin", "AQID")], [b"\x01\x02\x03"]),
    ("user-agent kept", "user-agent", [("user-agent", "probe/1.0")], [b"probe/1.0"]),
    ("authority kept", ":authority", [], [b"localhost"]),
    ("content-type kept", "content-type", [], [b"application/grpc"]),
    ("te dropped", "te", [], []),
    ("method dropped", ":method", [], []),
    ("grpc-timeout dropped", "grpc-timeout", [("grpc-timeout", "5S")], []),
    ("accept-encoding kept", "grpc-accept-encoding", [("grpc-accept-encoding", "gzip")], [b"gzip"]),
    ("grpc-message dropped", "grpc-message", [("grpc-message", "a%20b")], []),
    ("grpc-status dropped", "grpc-status", [("grpc-status", "5")], []),
]


class HeadersTest(testing.TestCase):
    time_limit = 20.0

    @table([(label, fields, code) for label, fields, code in REFUSED])
    def test_refused(self, fields, code):
        # Literal coding carries every byte as given, and leaves the HPACK tables alone.
        with conn() as c:
            c.headers(1, fields, literal=True)
            c.data(1, h2.grpc_frame(), end_stream=True)
            r = c.response(1)
            eq(r.rst, code, "RST_STREAM code (%s)" % r.summary())
            eq((r.headers, r.trailers, r.data), (None, None, b""), "anything but the RST_STREAM")
            # A refused block does not use up its stream id: the same id serves a call.
            ok_call(c, 1)

    @table([
        ("largest uint32", "4294967295"),
        ("below int32", "-2147483649"),
        ("past uint64", "18446744073709551616"),
        ("of 100 digits", "9" * 100),
    ])
    def test_grpc_status_of_any_size_is_not_used(self, value):
        with conn() as c:
            c.headers(1, BASE + [GRPC, ("grpc-status", value)], literal=True)
            c.data(1, h2.grpc_frame(), end_stream=True)
            r = c.response(1)
            eq((r.rst, r.code), (None, 0), "the call is served (%s)" % r.summary())

    def test_refused_block_in_continuations(self):
        # The verdict is the same when the block comes in pieces, split at every byte.
        fields = BASE + [("content-type", "application/json")]
        block = h2.literal_block(fields)
        with conn() as c:
            sid = 1
            for cut in range(1, len(block)):
                c.headers(sid, None, block=block, split=[cut])
                r = c.response(sid)
                eq(r.rst, h2.INTERNAL_ERROR, "RST_STREAM code, split at %d" % cut)
            ok_call(c, sid)

    @table(CONTENT_TYPES)
    def test_content_type_echo(self, sent, answered):
        # Success: headers, then DATA, then trailers; the subtype comes back in "content-type".
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame(), content_type=sent)
            r = c.response(sid)
            eq(r.headers, [(":status", "200"), ("content-type", answered)], "response header block")
            eq(r.trailers, [("grpc-status", "0"), ("grpc-message", "")], "trailer block")
            # Failure before any message: one trailers-only block with the same content type.
            sid = c.call("/nope.Service/M", h2.grpc_frame(), content_type=sent)
            r = c.response(sid)
            eq(r.headers, None, "response header block of a failed call")
            eq(r.trailers, [(":status", "200"), ("content-type", answered), ("grpc-status", "12"),
                            ("grpc-message", "unknown service nope.Service")], "trailers-only block")

    def test_last_valid_content_type_gives_subtype(self):
        # Any valid value makes it a gRPC block; the subtype is that of the last valid one.
        fields = BASE + [("content-type", "application/grpc+a"), ("content-type", "text/html"),
                         ("content-type", "application/grpc+b"), ("content-type", "nope")]
        with conn() as c:
            c.headers(1, fields, literal=True)
            c.data(1, h2.grpc_frame(), end_stream=True)
            r = c.response(1)
            eq(r.headers, [(":status", "200"), ("content-type", "application/grpc+b")], "response header block")

    def test_success_exact_blocks(self):
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame())
            r = c.response(sid)
            eq(r.headers, [(":status", "200"), ("content-type", "application/grpc")], "response header block")
            eq(r.data, b"\x00\x00\x00\x00\x00", "reply")
            eq(r.data_sizes, [5], "DATA frames")
            eq(r.trailers, [("grpc-status", "0"), ("grpc-message", "")], "trailer block")
            eq(r.frames[-1].flags, {"END_STREAM", "END_HEADERS"}, "trailer flags")
            check(all("END_STREAM" not in f.flags for f in r.frames[:-1]), "END_STREAM only on the trailers")
            # The client had ended its side: no RST_STREAM follows. A PING is answered next.
            c.ping(b"after-ok")
            frames = c.frames_until(lambda f: isinstance(f, h2.PingFrame) and "ACK" in f.flags)
            eq([type(f).__name__ for f in frames if f.stream_id == sid], [], "frames on the finished stream")

    def test_rst_no_error_after_trailers_when_client_open(self):
        # The client has not ended its side: the trailers are followed by RST_STREAM NO_ERROR.
        with conn() as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame(), end_stream=False)
            r = c.response(sid)
            eq(r.code, 0, "grpc-status")
            f = c.read_frame()
            check(isinstance(f, h2.RstStreamFrame) and f.stream_id == sid, "RST_STREAM after trailers, got %r" % f)
            eq(f.error_code, h2.NO_ERROR, "RST_STREAM code")

    @table(MESSAGES)
    def test_status_message_encoding(self, sent, wire):
        # The test service unescapes \xNN in its status texts, which lets a status carry any byte.
        with conn() as c:
            sid = c.call(DO, do("status:13:" + sent))
            r = c.response(sid)
            eq(r.code, 13, "grpc-status")
            eq(r.raw_message, wire, "grpc-message as written")
            check(r.trailers_only, "a failed call is trailers-only")

    def test_long_trailers_use_continuation(self):
        # A header block over 16384 bytes: HEADERS with exactly 16384 bytes of it, then
        # CONTINUATION frames, nothing else in between (the client checks that), END_STREAM on the
        # HEADERS frame alone.
        text = "".join(chr(0x21 + (i * 7919) % 90) for i in range(60000)).replace("%", "#").replace("\\", "/")
        with conn() as c:
            sid = c.call(DO, do("status:9:" + text))
            r = c.response(sid)
            eq(r.code, 9, "grpc-status")
            eq(r.message, text, "grpc-message")
            f = r.trailer_frame
            eq(len(f.data), 16384, "block bytes in the HEADERS frame")
            check(len(f.continuations) >= 1, "CONTINUATION frames follow")
            check(all(len(x.data) <= 16384 for x in f.continuations), "CONTINUATION frames of at most 16384 bytes")
            eq([x.flags for x in f.continuations][-1], {"END_HEADERS"}, "END_HEADERS on the last CONTINUATION")
            eq(f.flags, {"END_STREAM"}, "HEADERS flags")
            ok_call(c)

    @table(TIMEOUTS)
    def test_timeout_reaches_handler(self, value, low, high):
        with conn() as c:
            sid = c.call(DO, do("deadline"), extra=[("grpc-timeout", value)])
            r = c.response(sid)
            eq(r.code, 0, "grpc-status (%s)" % r.summary())
            left = int(reply(r.messages()[0][1]).entity.id)
            check(low <= left <= high, "ms left %d, want %d..%d" % (left, low, high))

    def test_no_timeout_no_deadline(self):
        with conn() as c:
            sid = c.call(DO, do("deadline"))
            r = c.response(sid)
            eq(reply(r.messages()[0][1]).entity.id, "none", "deadline")

    @table([("0n", "0n"), ("-5S", "-5S"), ("1n", "1n"), ("1u", "1u"), ("-0m", "-0m")])
    def test_timeout_already_passed(self, value):
        # No request data yet, so the read waits and meets the passed deadline at once.
        with conn() as c:
            sid = c.call(GET_ENTITY, None, extra=[("grpc-timeout", value)], end_stream=False)
            start = time.monotonic()
            r = c.response(sid, timeout=2)
            eq((r.code, r.message), (4, "context deadline exceeded"), "status")
            check(time.monotonic() - start < 1.0, "the deadline had passed on arrival")

    @table(METADATA)
    def test_incoming_metadata(self, name, extra, want):
        with conn() as c:
            eq(meta_values(c, name, extra), want, "values of %s" % name)

    def test_indexed_request_fields_over_many_calls(self):
        # hpack's encoder indexes what it can: every call after the first leans on the server's
        # dynamic table, which must track the client's exactly (and through evictions).
        with conn() as c:
            for i in range(40):
                value = ("v%03d-" % i) + "x" * (i * 37 % 300)
                got = meta_values(c, "x-seq", [("x-seq", value), ("x-fixed", "same")])
                eq(got, [value.encode()], "x-seq of call %d" % i)

    @table([
        ("to 0 and back", b"\x20\x3f\xe1\x1f"),
        ("to 4096", b"\x3f\xe1\x1f"),
        ("to 100", b"\x3f\x45"),
    ])
    def test_table_size_updates_at_block_start(self, prefix):
        # Size updates up to 4096 at the start of a block are taken (RFC 7541 §4.2).
        with conn() as c:
            c.headers(1, None, block=prefix + h2.literal_block(h2.request_fields(GET_ENTITY)))
            c.data(1, h2.grpc_frame(), end_stream=True)
            eq(c.response(1).code, 0, "grpc-status")

    @limit(20)
    def test_header_list_over_16_mib_refused(self):
        # Past 16777216 bytes of header list the block is refused; the fields beyond are not kept.
        value = "v" * 16000
        block = h2.literal_block(h2.request_fields(GET_ENTITY) + [("x-filler", value)] * 1100)
        check(len(block) > 1 << 24, "block of %d bytes" % len(block))
        with conn() as c:
            n = (len(block) - 1) // 16384
            c.headers(1, None, block=block, split=[16384] * n)
            r = c.response(1, timeout=15)
            eq(r.rst, h2.INTERNAL_ERROR, "RST_STREAM code (%s)" % r.summary())
            ok_call(c)

    def test_request_block_in_continuations_every_split(self):
        # One request block, split into HEADERS + CONTINUATION at every byte, and into many
        # one-byte pieces: the call is the same.
        block = h2.literal_block(h2.request_fields(DO) + [("x-tag", "split")])
        with conn() as c:
            sid = 1
            for cut in range(1, len(block)):
                c.headers(sid, None, block=block, split=[cut])
                c.data(sid, do("meta:x-tag"), end_stream=True)
                r = c.response(sid)
                eq([f.value for f in reply(r.messages()[0][1]).facts], ["split".encode().hex()],
                   "x-tag, split at %d" % cut)
                sid += 2
            c.headers(sid, None, block=block, split=[1] * (len(block) - 1))
            c.data(sid, do(""), end_stream=True)
            eq(c.response(sid).code, 0, "grpc-status, one byte per frame")

    def test_padded_and_priority_headers(self):
        # Padding and priority fields around the block are taken off; priority itself is ignored.
        with conn() as c:
            for sid, kw in ((1, {"padding": 10}), (3, {"priority": True}), (5, {"padding": 0, "priority": True})):
                c.headers(sid, h2.request_fields(GET_ENTITY), **kw)
                c.data(sid, h2.grpc_frame(), end_stream=True, padding=kw.get("padding"))
                eq(c.response(sid).code, 0, "grpc-status on stream %d" % sid)

    def test_status_details_decode_as_google_rpc_status(self):
        with conn() as c:
            sid = c.call(DO, do("details"))
            r = c.response(sid)
            eq([n for n, _ in r.trailers], [":status", "content-type", "grpc-status", "grpc-message",
                                            "grpc-status-details-bin"], "trailer names in order")
            eq((r.code, r.message), (5, "no such entity"), "status")
            raw = r.trailer("grpc-status-details-bin")
            check("=" not in raw, "binary value without padding: %r" % raw)
            st = messages().Status.FromString(base64.b64decode(raw + "=" * (-len(raw) % 4), validate=True))
            eq((st.code, st.message, len(st.details)), (5, "no such entity", 1), "google.rpc.Status")
            eq((st.details[0].type_url, st.details[0].value),
               ("type.googleapis.com/trelvik.test.Detail", b"\x08\x2a\x12\x03why"), "detail")

    def test_statuses_without_details_carry_no_details_field(self):
        with conn() as c:
            for kind in ("status:5:x", "plain:y", ""):
                sid = c.call(DO, do(kind))
                r = c.response(sid)
                eq(r.trailer("grpc-status-details-bin"), None, "details field for %r" % kind)
                eq(r.trailer("grpc-encoding"), None, "grpc-encoding in trailers for %r" % kind)
                eq(dict(r.headers or []).get("grpc-encoding"), None, "grpc-encoding in headers for %r" % kind)


testing.module_server(globals(), servers.test_server)


if __name__ == "__main__":
    testing.main(workers=8)
