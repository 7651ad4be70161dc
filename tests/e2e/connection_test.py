"""Connection policy over a socket: set-up, frame faults, stream ids, pings and strikes, the
client's settings, ignored frames, resets, and the server's flow control on both sides."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import h2client as h2  # noqa: E402
from h2client import (DataFrame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,  # noqa: E402
                      SettingsFrame, WindowUpdateFrame, describe, raw_frame)
from messages import DO, GET_ENTITY, messages, reply, request  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, table  # noqa: E402

server = None
# How long "nothing more arrives" is watched for.
QUIET = 0.3


def conn(**kw):
    return h2.H2Conn(server.port, **kw)


def raw_socket():
    s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def do(kind, id=""):
    return h2.grpc_frame(request(kind, id))


def ok_call(c, path=GET_ENTITY, message=None):
    sid = c.call(path, h2.grpc_frame() if message is None else message)
    r = c.response(sid)
    eq(r.code, 0, "grpc-status (%s)" % r.summary())
    return r


def is_ping_ack(f):
    return isinstance(f, PingFrame) and "ACK" in f.flags


# ---- Set-up ----------------------------------------------------------------------------------


SETUP_FAILURES = [
    ("PING instead of SETTINGS", h2.PREFACE + raw_frame(h2.TYPE_PING, 0, 0, b"12345678")),
    ("HEADERS instead of SETTINGS", h2.PREFACE + raw_frame(h2.TYPE_HEADERS, 4, 1, h2.literal_block([(":path", "/")]))),
    ("HTTP/1.1 request", b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
    ("preface with one wrong byte", h2.PREFACE[:-1] + b"X" + raw_frame(h2.TYPE_SETTINGS, 0, 0)),
    ("SETTINGS of 5 bytes first", h2.PREFACE + raw_frame(h2.TYPE_SETTINGS, 0, 0, b"\x00\x05\x00\x00\x40")),
    ("SETTINGS on stream 1 first", h2.PREFACE + raw_frame(h2.TYPE_SETTINGS, 0, 1)),
]


# ---- Connection faults: the TCP connection closes, with no GOAWAY ----------------------------

def headers_block(sid, flags=h2.FLAG_END_HEADERS):
    return raw_frame(h2.TYPE_HEADERS, flags, sid, h2.literal_block(h2.request_fields(GET_ENTITY)))


CONNECTION_FAULTS = [
    ("DATA of 16385 bytes", raw_frame(h2.TYPE_DATA, 0, 1, b"\0" * 16385)),
    ("DATA of 16385 bytes on an open stream", headers_block(1) + raw_frame(h2.TYPE_DATA, 0, 1, b"\0" * 16385)),
    ("unknown type of 16385 bytes", raw_frame(0xEE, 0, 0, b"\0" * 16385)),
    ("DATA on stream 0", raw_frame(h2.TYPE_DATA, 0, 0, b"abc")),
    ("HEADERS on stream 0", raw_frame(h2.TYPE_HEADERS, 4, 0, h2.literal_block([(":path", "/")]))),
    ("PRIORITY on stream 0", raw_frame(h2.TYPE_PRIORITY, 0, 0, b"\0\0\0\1\x10")),
    ("RST_STREAM on stream 0", raw_frame(h2.TYPE_RST_STREAM, 0, 0, b"\0\0\0\0")),
    ("PING on stream 1", raw_frame(h2.TYPE_PING, 0, 1, b"12345678")),
    ("SETTINGS on stream 1", raw_frame(h2.TYPE_SETTINGS, 0, 1)),
    ("GOAWAY on stream 1", raw_frame(h2.TYPE_GOAWAY, 0, 1, b"\0" * 8)),
    ("PING of 7 bytes", raw_frame(h2.TYPE_PING, 0, 0, b"1234567")),
    ("RST_STREAM of 3 bytes", raw_frame(h2.TYPE_RST_STREAM, 0, 1, b"\0\0\0")),
    ("PRIORITY of 4 bytes", raw_frame(h2.TYPE_PRIORITY, 0, 1, b"\0\0\0\0")),
    ("WINDOW_UPDATE of 5 bytes", raw_frame(h2.TYPE_WINDOW_UPDATE, 0, 0, b"\0\0\0\1\0")),
    ("GOAWAY of 7 bytes", raw_frame(h2.TYPE_GOAWAY, 0, 0, b"\0" * 7)),
    ("SETTINGS of 7 bytes", raw_frame(h2.TYPE_SETTINGS, 0, 0, b"\0" * 7)),
    ("SETTINGS ACK with payload", raw_frame(h2.TYPE_SETTINGS, 1, 0, b"\0\x05\0\0\x40\0")),
    ("INITIAL_WINDOW_SIZE 2^31", raw_frame(h2.TYPE_SETTINGS, 0, 0, b"\0\x04\x80\0\0\0")),
    ("WINDOW_UPDATE 0 on stream 0", raw_frame(h2.TYPE_WINDOW_UPDATE, 0, 0, b"\0\0\0\0")),
    ("DATA padding too long", headers_block(1) + raw_frame(h2.TYPE_DATA, h2.FLAG_PADDED, 1, b"\x05abcd")),
    ("CONTINUATION without a block", raw_frame(h2.TYPE_CONTINUATION, 4, 1, b"\x82")),
    ("PING inside a header block", headers_block(1, 0) + raw_frame(h2.TYPE_PING, 0, 0, b"12345678")),
    ("CONTINUATION of another stream", headers_block(1, 0) + raw_frame(h2.TYPE_CONTINUATION, 4, 3, b"\x82")),
    ("HPACK index 0", raw_frame(h2.TYPE_HEADERS, 4, 1, b"\x80")),
    ("HPACK index past the tables", raw_frame(h2.TYPE_HEADERS, 4, 1, b"\xff\x00")),
    ("HPACK size update above 4096", raw_frame(h2.TYPE_HEADERS, 4, 1, b"\x3f\xe2\x1f" + h2.literal_block([("a", "b")]))),
    ("HPACK size update after a field", raw_frame(h2.TYPE_HEADERS, 4, 1, b"\x82\x20")),
    ("HPACK string past the block", raw_frame(h2.TYPE_HEADERS, 4, 1, b"\x00\x05ab")),
    ("HEADERS on stream 2, gRPC", headers_block(2)),
    ("HEADERS on stream 2 after stream 1", headers_block(1) + headers_block(2)),
]


STREAM_FAULTS = [
    ("WINDOW_UPDATE 0 on an open stream", lambda c: (c.call(GET_ENTITY, None, end_stream=False),
                                                     c.send(raw_frame(h2.TYPE_WINDOW_UPDATE, 0, 1, b"\0\0\0\0")))),
    ("HEADERS with only padding", lambda c: c.send(raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS | h2.FLAG_PADDED, 1,
                                                             b"\x03\0\0\0"))),
    ("HEADERS with padding longer than the rest", lambda c: c.send(
        raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS | h2.FLAG_PADDED, 1, b"\x09\x82\x86"))),
]


# ---- Pings -----------------------------------------------------------------------------------

def ping_burst(c, n):
    """Sends n pings back to back; returns the frames up to the close."""
    for i in range(n):
        c.ping(bytes([i]) * 8)
    return c.expect_close()


# ---- The client's settings -------------------------------------------------------------------


def fact_size_for(total):
    """The value size that makes a GetEntityReply with one Fact encode to `total` bytes."""
    M = messages()
    for n in range(total, 0, -1):
        m = M.GetEntityReply()
        m.facts.add(value="x" * n)
        if m.ByteSize() == total:
            return n
    raise AssertionError("no size gives %d" % total)


# ---- Frames the server ignores ---------------------------------------------------------------

IGNORED = [
    ("client GOAWAY", lambda c: c.goaway(0, h2.NO_ERROR, b"bye")),
    ("client GOAWAY with an error", lambda c: c.goaway(7, h2.PROTOCOL_ERROR)),
    ("PRIORITY", lambda c: c.priority(1, depends_on=0)),
    ("PRIORITY on an idle stream", lambda c: c.priority(99, depends_on=3)),
    ("PUSH_PROMISE", lambda c: c.push_promise(1, 2, [(":path", "/")])),
    ("unknown type", lambda c: c.extension(0xEE, 0, 0xFF, b"whatever")),
    ("unknown type on a stream", lambda c: c.extension(0x0A, 5, 0, b"")),
    ("RST_STREAM on an idle stream", lambda c: c.rst(9, h2.CANCEL)),
    ("WINDOW_UPDATE on an idle stream", lambda c: c.window_update(11, 100)),
    ("SETTINGS with unknown ids", lambda c: c.settings({0x7: 1, 0xFFFF: 9})),
    ("SETTINGS ENABLE_PUSH 7", lambda c: c.settings({h2.ENABLE_PUSH: 7})),
]


# ---- Resets ----------------------------------------------------------------------------------


# ---- Receive-side flow control ---------------------------------------------------------------


class ConnectionTest(testing.TestCase):
    time_limit = 20.0

    def test_settings_first_and_alone(self):
        # Before the client sends anything: exactly the 15-byte SETTINGS, then silence.
        with conn(handshake=False) as c:
            eq(c.read_bytes(15), h2.SERVER_SETTINGS, "first bytes")
            frames, closed = c.frames_for(QUIET)
            eq((describe(frames), closed), ("[]", False), "after the SETTINGS")

    @table([("no entries", {}), ("entries", {h2.ENABLE_PUSH: 0, h2.MAX_FRAME_SIZE: 20000, 0x99: 7})])
    def test_settings_ack_comes_first(self, entries):
        with conn(handshake=False) as c:
            c.preface()
            c.settings(entries)
            eq(c.read_frame().raw, h2.SERVER_SETTINGS, "first frame")
            f = c.read_frame()
            check(isinstance(f, SettingsFrame) and f.flags == {"ACK"} and not f.settings, "SETTINGS ACK next: %r" % f)
            ok_call(c)

    def test_settings_ack_as_first_frame(self):
        # A SETTINGS frame with ACK passes as the first frame, and is not itself acknowledged.
        with conn(handshake=False) as c:
            c.preface()
            c.settings(ack=True)
            eq(c.read_frame().raw, h2.SERVER_SETTINGS, "first frame")
            r = ok_call(c)
            check(not any(isinstance(f, SettingsFrame) for f in r.others), "no SETTINGS ACK: %s" % describe(r.others))

    def test_byte_at_a_time(self):
        # The server reads whatever arrives: preface, SETTINGS, a request block and its DATA,
        # one byte per segment, make the same call.
        c = conn(handshake=False)
        with c:
            wire = h2.PREFACE + SettingsFrame(0).serialize()
            wire += raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, 1, h2.literal_block(h2.request_fields(GET_ENTITY)))
            wire += raw_frame(h2.TYPE_DATA, h2.FLAG_END_STREAM, 1, h2.grpc_frame(request("k", "i")))
            for i in range(len(wire)):
                c.send(wire[i:i + 1])
                time.sleep(0.0005)
            eq(c.read_frame().raw, h2.SERVER_SETTINGS, "first frame")
            r = c.response(1)
            eq((r.code, r.data), (0, b"\0" * 5), "the call")

    @table(SETUP_FAILURES)
    def test_setup_failure_closes(self, data):
        # The client gets the server's SETTINGS and nothing else; no PING ACK, no GOAWAY.
        with raw_socket() as s:
            s.sendall(data)
            got = b""
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            else:
                raise AssertionError("still open after 5 s")
            eq(got.hex(), h2.SERVER_SETTINGS.hex(), "bytes before the close")

    @table(CONNECTION_FAULTS)
    def test_connection_fault_closes(self, data):
        with conn() as c:
            c.send(data)
            frames = c.expect_close()
            check(not any(isinstance(f, GoAwayFrame) for f in frames), "no GOAWAY: %s" % describe(frames))

    @table([
        # label, the id of a finished call, the id opened after it, frames that must not come
        ("reused id", 1, 1, (GoAwayFrame, HeadersFrame)),
        ("lower id", 7, 5, (GoAwayFrame,)),
    ])
    def test_stream_id_not_above_the_last_closes(self, first, second, forbidden):
        with conn() as c:
            c.next_stream = first
            ok_call(c)
            c.next_stream = second
            c.call(GET_ENTITY, h2.grpc_frame())
            frames = c.expect_close()
            check(not any(isinstance(f, forbidden) for f in frames),
                  "no %s: %s" % ("/".join(t.__name__ for t in forbidden), describe(frames)))

    def test_even_stream_wrong_content_type_is_refused(self):
        # The header rules come first: a refused block on an even id is only reset.
        with conn() as c:
            c.headers(2, h2.request_fields(GET_ENTITY, content_type="text/plain"), end_stream=True, literal=True)
            r = c.response(2)
            eq(r.rst, h2.INTERNAL_ERROR, "RST_STREAM on 2")
            ok_call(c)

    @table(STREAM_FAULTS)
    def test_stream_fault_resets(self, send):
        with conn() as c:
            send(c)
            r = c.response(1)
            eq(r.rst, h2.PROTOCOL_ERROR, "RST_STREAM code (%s)" % r.summary())
            eq((r.headers, r.trailers), (None, None), "blocks on the stream")
            ok_call(c)

    @table([("no calls", 0), ("after one call", 1), ("after three calls", 3)])
    def test_ping_flood_goaway(self, calls):
        with conn() as c:
            for _ in range(calls):
                ok_call(c)
            frames = ping_burst(c, 4)
            acks = [f for f in frames if is_ping_ack(f)]
            eq([f.opaque_data for f in acks], [bytes([i]) * 8 for i in range(4)], "PING ACKs")
            goaways = [f for f in frames if isinstance(f, GoAwayFrame)]
            eq(len(goaways), 1, "GOAWAY frames: %s" % describe(frames))
            g = goaways[0]
            highest = 2 * calls - 1 if calls else 0
            eq((g.error_code, g.additional_data, g.last_stream_id), (h2.ENHANCE_YOUR_CALM, b"too_many_pings", highest), "GOAWAY")
            check(frames[-1] is g, "GOAWAY comes last: %s" % describe(frames))

    def test_goaway_names_highest_admitted_stream(self):
        # A refused block does not use its id: the GOAWAY names the last admitted stream.
        with conn() as c:
            ok_call(c)
            c.headers(3, h2.request_fields(GET_ENTITY, content_type="text/plain"), end_stream=True, literal=True)
            eq(c.response(3).rst, h2.INTERNAL_ERROR, "RST_STREAM on 3")
            frames = ping_burst(c, 4)
            check(isinstance(frames[-1], GoAwayFrame), "GOAWAY last: %s" % describe(frames))
            eq(frames[-1].last_stream_id, 1, "last stream id")

    def test_ping_flood_during_silent_call(self):
        # A call that has sent nothing yet does not make pings any more welcome.
        with conn() as c:
            sid = c.call(DO, do("sleep:3000"))
            frames = ping_burst(c, 4)
            eq(len([f for f in frames if is_ping_ack(f)]), 4, "PING ACKs: %s" % describe(frames))
            g = frames[-1]
            check(isinstance(g, GoAwayFrame), "GOAWAY last: %s" % describe(frames))
            eq((g.error_code, g.last_stream_id), (h2.ENHANCE_YOUR_CALM, sid), "GOAWAY")
            check(not any(f.stream_id == sid for f in frames), "nothing for the call: %s" % describe(frames))

    def test_three_pings_are_tolerated(self):
        with conn() as c:
            for i in range(3):
                c.ping(bytes([i]) * 8)
            frames, closed = c.frames_for(QUIET)
            eq((len([f for f in frames if is_ping_ack(f)]), closed), (3, False), "ACKs, closed: %s" % describe(frames))
            ok_call(c)

    def test_ping_after_output_clears_strikes(self):
        # Two strikes, then server output, then pings: the first after the output clears the strikes,
        # so only the fourth ping after it is too many.
        with conn() as c:
            for i in range(3):  # first ping free, then two strikes
                c.ping(b"a" * 7 + bytes([i]))
            c.frames_until(lambda f: is_ping_ack(f) and f.opaque_data == b"aaaaaaa\x02")
            ok_call(c)
            for i in range(3):  # reset, strike 1, strike 2
                c.ping(b"b" * 7 + bytes([i]))
            frames, closed = c.frames_for(QUIET)
            eq((len([f for f in frames if is_ping_ack(f)]), closed), (3, False), "after the output: %s" % describe(frames))
            c.ping(b"c" * 8)  # strike 3
            frames = c.expect_close()
            check(isinstance(frames[-1], GoAwayFrame) and frames[-1].last_stream_id == 1, "GOAWAY: %s" % describe(frames))

    def test_ping_acks_do_not_strike(self):
        # PING ACKs from the client are frames read and nothing more.
        with conn() as c:
            for i in range(10):
                c.ping(bytes([i]) * 8, ack=True)
            frames, closed = c.frames_for(QUIET)
            eq((describe(frames), closed), ("[]", False), "answer to PING ACKs")
            ok_call(c)

    def test_no_calls_after_goaway(self):
        # After the GOAWAY the connection is closed: a call sent right behind the pings gets nothing.
        with conn() as c:
            for i in range(4):
                c.ping(bytes([i]) * 8)
            frames = c.frames_until(lambda f: isinstance(f, GoAwayFrame))
            try:
                c.call(GET_ENTITY, h2.grpc_frame())
            except OSError:
                return
            rest = c.expect_close()
            check(not any(isinstance(f, HeadersFrame) for f in rest), "no response after GOAWAY: %s" % describe(frames + rest))

    @table([("success", GET_ENTITY, b""), ("failure", "/x.Y/Z", b""), ("status", DO, request("status:5:x"))])
    def test_tiny_header_list_limit(self, path, payload):
        # Every block the server would send exceeds 10 bytes: RST_STREAM INTERNAL_ERROR instead.
        with conn(settings={h2.MAX_HEADER_LIST_SIZE: 10}) as c:
            sid = c.call(path, h2.grpc_frame(payload))
            r = c.response(sid)
            eq((r.rst, r.headers, r.trailers, r.data), (h2.INTERNAL_ERROR, None, None, b""), "response")
            frames, closed = c.frames_for(QUIET)
            check(not closed and not any(f.stream_id == sid for f in frames), "nothing more: %s" % describe(frames))

    def test_header_list_limit_counts_like_the_rfc(self):
        # Response headers: ":status" "200" (7+3+32) and "content-type" "application/grpc" (12+16+32)
        # make 102 bytes; the trailers "grpc-status" "0" and "grpc-message" "" make 44+44 = 88.
        # A limit of 102 lets both through; 101 stops the response header block.
        with conn(settings={h2.MAX_HEADER_LIST_SIZE: 102}) as c:
            ok_call(c)
        with conn(settings={h2.MAX_HEADER_LIST_SIZE: 101}) as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame())
            r = c.response(sid)
            eq((r.rst, r.headers), (h2.INTERNAL_ERROR, None), "response with limit 101")
        # A trailers-only block for "/x.Y/Z": 42 + 60 + "grpc-status" "12" (45) + "grpc-message"
        # "unknown service x.Y" (63) = 210 bytes.
        for limit, want in ((210, (None, 12)), (209, (h2.INTERNAL_ERROR, None))):
            with conn(settings={h2.MAX_HEADER_LIST_SIZE: limit}) as c:
                r = c.response(c.call("/x.Y/Z", h2.grpc_frame()))
                eq((r.rst, r.code), want, "trailers-only block with limit %d" % limit)

    def test_zero_initial_window_holds_data(self):
        with conn(settings={h2.INITIAL_WINDOW_SIZE: 0}) as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame())
            frames = c.frames_until(lambda f: f.stream_id == sid)
            f = frames[-1]
            check(isinstance(f, HeadersFrame) and "END_STREAM" not in f.flags, "response headers first: %s" % describe([f]))
            frames, _ = c.frames_for(QUIET)
            eq([describe([f]) for f in frames if f.stream_id == sid], [], "DATA or trailers before any window")
            c.window_update(sid, 3)
            frames = c.frames_until(lambda f: isinstance(f, DataFrame))
            eq(frames[-1].data, b"\0\0\0", "DATA within a window of 3")
            frames, _ = c.frames_for(QUIET)
            eq([describe([f]) for f in frames if f.stream_id == sid], [], "more before the next update")
            c.window_update(sid, 2)
            r = c.response(sid)
            eq((r.data, r.code), (b"\0\0", 0), "the rest, then the trailers")

    def test_window_raised_by_settings(self):
        # A zero window, then SETTINGS raising the initial window: the waiting stream goes on.
        with conn(settings={h2.INITIAL_WINDOW_SIZE: 0}) as c:
            sid = c.call(GET_ENTITY, h2.grpc_frame())
            c.frames_until(lambda f: isinstance(f, HeadersFrame))
            c.settings({h2.INITIAL_WINDOW_SIZE: 65535})
            r = c.response(sid)
            eq((r.data, r.code), (b"\0" * 5, 0), "reply after the window grew")

    def test_reply_of_40000_bytes_frames(self):
        with conn() as c:
            sid = c.call(DO, do("big:%d" % fact_size_for(40000)))
            r = c.response(sid)
            eq(r.data_sizes, [16384, 16384, 7237], "DATA frame sizes")
            eq(r.data[:5], b"\x00\x00\x00\x9c\x40", "prefix")
            eq(len(reply(r.messages()[0][1]).facts[0].value), fact_size_for(40000), "value size")
            eq(r.code, 0, "grpc-status")

    def test_large_reply_waits_for_connection_window(self):
        # 100000 bytes of reply against the default 65535-byte windows: the server stops at the
        # connection window and goes on only as WINDOW_UPDATE frames arrive.
        with conn() as c:
            sid = c.call(DO, do("big:100000"))
            frames, _ = c.frames_for(QUIET)
            data = sum(len(f.data) for f in frames if isinstance(f, DataFrame))
            eq(data, 65535, "DATA bytes before any WINDOW_UPDATE")
            check(not any(isinstance(f, HeadersFrame) and "END_STREAM" in f.flags for f in frames), "no trailers yet")
            c.window_update(0, 1 << 20)
            frames, _ = c.frames_for(QUIET)
            check(not any(isinstance(f, DataFrame) for f in frames), "the stream window still holds it: %s" % describe(frames))
            c.window_update(sid, 1 << 20)
            r = c.response(sid)
            eq(r.code, 0, "grpc-status")
            eq(data + len(r.data), len(h2.grpc_frame(messages().GetEntityReply(facts=[messages().Fact(value="x" * 100000)])
                                                     .SerializeToString())), "reply bytes")

    def test_header_table_size_zero(self):
        with conn(settings={h2.HEADER_TABLE_SIZE: 0}) as c:
            blocks = []
            for _ in range(3):
                r = ok_call(c)
                blocks += [f.block for f in r.frames if isinstance(f, HeadersFrame)]
            eq(blocks[0][0], 0x20, "first byte of the first block after the setting")
            reps = [h2.walk_block(b) for b in blocks]
            eq(reps[0][0], ("size_update", 0), "first representation")
            eq([x for rep in reps for x in rep if x[0] == "size_update"], [("size_update", 0)], "size updates")
            eq([x for rep in reps for x in rep if x[0] == "indexed" and x[1] > 61], [], "references to the dynamic table")
            eq(len(c.decoder.header_table.dynamic_entries), 0, "client's copy of the table")
            # Raising the setting again does not raise the table.
            c.settings({h2.HEADER_TABLE_SIZE: 4096})
            more = []
            for _ in range(2):
                r = ok_call(c)
                more += [h2.walk_block(f.block) for f in r.frames if isinstance(f, HeadersFrame)]
            eq([x for rep in more for x in rep if x[0] == "size_update" or (x[0] == "indexed" and x[1] > 61)], [],
               "size updates or dynamic references after raising the setting")

    @table([("to 0", 0, b"\x20"), ("to 100", 100, b"\x3f\x45"), ("to 4095", 4095, b"\x3f\xe0\x1f")])
    def test_header_table_lowered_mid_connection(self, size, first_bytes):
        # The table already holds entries when the client lowers it; the next block starts with
        # the size update, and hpack, which evicts as RFC 7541 §4.3 says, still decodes every block.
        with conn() as c:
            ok_call(c)
            c.settings({h2.HEADER_TABLE_SIZE: size})
            for i in range(3):
                r = ok_call(c)
                blocks = [f.block for f in r.frames if isinstance(f, HeadersFrame)]
                if i == 0:
                    eq(blocks[0][:len(first_bytes)], first_bytes, "start of the first block after the setting")
                eq(sum(1 for b in blocks for x in h2.walk_block(b) if x[0] == "size_update"), 1 if i == 0 else 0,
                   "size updates in call %d" % i)
                check(c.decoder.header_table._current_size <= size, "table holds %d bytes" % c.decoder.header_table._current_size)
                eq(r.headers, [(":status", "200"), ("content-type", "application/grpc")], "headers of call %d" % i)

    def test_header_table_default_is_used(self):
        # The control for the case above: with the default table, repeated blocks do refer to it.
        with conn() as c:
            ok_call(c)
            r = ok_call(c)
            reps = [h2.walk_block(f.block) for f in r.frames if isinstance(f, HeadersFrame)]
            check(any(x[0] == "indexed" and x[1] > 61 for rep in reps for x in rep), "dynamic references: %r" % reps)

    @table(IGNORED)
    def test_ignored_frames(self, send):
        with conn() as c:
            send(c)
            r = ok_call(c)
            check(not any(isinstance(f, (GoAwayFrame, RstStreamFrame)) for f in r.others), "reaction: %s" % describe(r.others))
            send(c)
            ok_call(c)

    def test_calls_go_on_after_client_goaway(self):
        with conn() as c:
            c.goaway(0)
            for _ in range(3):
                ok_call(c)

    def test_reset_while_waiting_for_data(self):
        # The call waits for its request; the client resets it: nothing more on that stream.
        with conn() as c:
            sid = c.call(GET_ENTITY, None, end_stream=False)
            time.sleep(0.05)
            c.rst(sid, h2.CANCEL)
            frames, closed = c.frames_for(QUIET)
            eq(([describe([f]) for f in frames if f.stream_id == sid], closed), ([], False), "after the reset")
            # Late DATA on the reset stream is dropped without an answer.
            c.data(sid, h2.grpc_frame(), end_stream=True)
            frames, _ = c.frames_for(QUIET)
            eq([describe([f]) for f in frames if f.stream_id == sid], [], "after late DATA")
            ok_call(c)

    def test_first_data_25_bytes(self):
        # The first DATA of a connection: WINDOW_UPDATE 0/25, then the estimator's PING.
        with conn() as c:
            payload = request("k" * 16)
            eq(len(payload), 20, "payload size")
            sid = c.call(GET_ENTITY, h2.grpc_frame(payload))
            f1, f2 = c.read_frame(), c.read_frame()
            check(isinstance(f1, WindowUpdateFrame) and (f1.stream_id, f1.window_increment) == (0, 25),
                  "WINDOW_UPDATE 0/25 first: %s" % describe([f1, f2]))
            check(isinstance(f2, PingFrame) and not f2.flags and f2.opaque_data == h2.ESTIMATOR_PING,
                  "then the estimator PING: %s" % describe([f1, f2]))
            eq(c.response(sid).code, 0, "grpc-status")

    def test_first_data_empty(self):
        # An empty DATA frame on a fresh connection: the estimator PING alone.
        with conn() as c:
            c.data(3, b"")
            f = c.read_frame()
            check(isinstance(f, PingFrame) and f.opaque_data == h2.ESTIMATOR_PING, "estimator PING: %s" % describe([f]))
            frames, closed = c.frames_for(QUIET)
            eq((describe(frames), closed), ("[]", False), "nothing else")

    def test_data_on_unopened_stream(self):
        # Counted for the connection window, otherwise dropped: no RST_STREAM.
        with conn() as c:
            c.data(99, b"x" * 20)
            frames, closed = c.frames_for(QUIET)
            eq([type(f).__name__ for f in frames], ["WindowUpdateFrame", "PingFrame"], "frames: %s" % describe(frames))
            eq((frames[0].stream_id, frames[0].window_increment), (0, 20), "WINDOW_UPDATE")
            ok_call(c)

    def test_connection_window_update_at_a_quarter(self):
        # Without an ACK for the estimator's PING no new sample starts, so only the connection
        # accounting speaks: one WINDOW_UPDATE once 16383 bytes have come since the last one.
        with conn() as c:
            c.data(99, b"x")
            frames = c.frames_until(lambda f: isinstance(f, PingFrame))
            eq([(type(f).__name__, f.stream_id) for f in frames], [("WindowUpdateFrame", 0), ("PingFrame", 0)], "first DATA")
            for _ in range(16):
                c.data(99, b"x" * 1000)
            frames, _ = c.frames_for(QUIET)
            eq(describe(frames), "[]", "after 16000 bytes")
            c.data(99, b"x" * 383, padding=0)  # 384 bytes of frame: the padding length byte counts
            f = c.read_frame()
            check(isinstance(f, WindowUpdateFrame) and (f.stream_id, f.window_increment) == (0, 16384),
                  "WINDOW_UPDATE 0/16384: %s" % describe([f]))

    def test_data_after_end_stream_is_dropped(self):
        # DATA on a stream the client has ended, while its call still runs: dropped, no RST_STREAM.
        with conn() as c:
            sid = c.call(DO, do("sleep:300"))
            c.data(sid, b"late bytes")
            r = c.response(sid)
            eq((r.code, r.rst), (0, None), "the call (%s)" % r.summary())

    def test_large_request_gets_credit_at_once(self):
        # After the prefix of a 100000-byte message, the server grants the whole message at once.
        with conn() as c:
            sid = c.call(GET_ENTITY, None, end_stream=False)
            payload = request(include_facts=["f" * 99996])
            eq(len(payload), 100000, "payload size")
            c.data(sid, h2.grpc_frame(payload)[:5])
            frames = c.frames_until(lambda f: isinstance(f, WindowUpdateFrame) and f.stream_id == sid)
            eq(frames[-1].window_increment, 100000, "stream WINDOW_UPDATE")
            c.send_data(sid, payload, end_stream=True)
            eq(c.response(sid).code, 0, "grpc-status")

    def test_stream_window_overrun(self):
        # More than the stream window while the call reads nothing more: FLOW_CONTROL_ERROR.
        with conn() as c:
            sid = c.call(DO, do("sleep:500"), end_stream=False)
            time.sleep(0.05)
            for _ in range(5):
                c.data(sid, b"\0" * 16384)
            r = c.response(sid)
            eq(r.rst, h2.FLOW_CONTROL_ERROR, "RST_STREAM code (%s)" % r.summary())
            ok_call(c)


testing.module_server(globals(), servers.test_server)


if __name__ == "__main__":
    testing.main(workers=8)
