#!/usr/bin/python3
"""Writes the seed corpus of the connection fuzzer: a few realistic client sessions.

Run with the system Python (it has hpack and hyperframe): /usr/bin/python3 gen_corpus.py
Each file is the fuzzer's input format (see fuzz.cpp): a set-up byte, a call behaviour byte,
then ops. Sessions are built from frames made by hyperframe and header blocks made by hpack,
so the seeds are independent of our own codecs. Files named regression_* are inputs that once
broke an invariant; they are committed as found and this script leaves them alone.
"""
import os
import struct
import sys

from hpack import Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PATH = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"
ESTIMATOR_PING = bytes.fromhex("0204101009 0e0707".replace(" ", ""))

# Set-up byte: preamble in bits 0-2, "client reads after every step" in bit 3.
RAW, PREFACE_ONLY, PREFACE_SETTINGS = 0, 1, 2
READS = 8

# Handler seeds. The k-th handler returns as (seed >> 2*(k%4)) & 3 says (0 and 3 a reply,
# 1 an error status, 2 its context's error when the context is done, else a reply), the reply
# with an entity kind of size class (k + seed) % 7 of [0, 1, 100, 16379, 16384, 40000, 70000].
ALL_UNARY_EMPTY = 0   # every handler replies; the first reply is empty
UNARY_40000 = 12      # 12 & 3 == 0: a reply; 12 % 7 == 5: a 40000-byte kind
MIXED = 0b11100100    # handlers 0..3: reply, error status, context error, reply


class Session:
    def __init__(self, setup, seed):
        self.out = bytearray([setup, seed])
        self.enc = Encoder()

    # ---- ops ----
    def feed(self, data, chunk=None):
        """Feeds `data`, in pieces of `chunk` bytes when given (each piece one op)."""
        data = bytes(data)
        if chunk:
            for i in range(0, len(data), chunk):
                self._feed_exact(data[i:i + chunk])
        else:
            self._feed_exact(data)
        return self

    def _feed_exact(self, data):
        # Sizes an op can say: 1..24, or 32 << k up to 2048.
        while data:
            n = len(data)
            if n <= 24:
                size, arg = n, n - 1
            else:
                k = min(6, (n.bit_length() - 1) - 5)
                if k < 0:
                    size, arg = 24, 23
                else:
                    size, arg = 32 << k, 24 + k
            self.out.append(arg)  # kind 0
            self.out += data[:size]
            data = data[size:]

    def write(self, all_of_it=True):
        self.out.append(0x80 | (1 if all_of_it else 0))
        return self

    def clock(self, step):
        steps = ["1ms", "100ms", "1s", "20s", "1min", "5min", "2h", "121s"]
        self.out.append(0xA0 | steps.index(step))
        return self

    def handlers(self):
        self.out.append(0xC0)
        return self

    def eof(self):
        self.out.append(0xE0)
        return self

    # ---- frames ----
    def headers(self, stream_id, fields=None, end_stream=False, extra=(), split=None):
        if fields is None:
            fields = [(":method", "POST"), (":scheme", "http"), (":path", PATH),
                      (":authority", "localhost:50051"), ("content-type", "application/grpc"),
                      ("te", "trailers")]
        block = self.enc.encode(list(fields) + list(extra))
        if split is None:
            f = HeadersFrame(stream_id, block)
            f.flags.add("END_HEADERS")
            if end_stream:
                f.flags.add("END_STREAM")
            return f.serialize()
        parts = [block[i:i + split] for i in range(0, len(block), split)]
        first = HeadersFrame(stream_id, parts[0])
        if end_stream:
            first.flags.add("END_STREAM")
        out = first.serialize()
        for i, p in enumerate(parts[1:], 1):
            c = ContinuationFrame(stream_id, p)
            if i == len(parts) - 1:
                c.flags.add("END_HEADERS")
            out += c.serialize()
        return out


def message(payload=b""):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


def data(stream_id, payload, end_stream=True, pad=0):
    f = DataFrame(stream_id, payload)
    if end_stream:
        f.flags.add("END_STREAM")
    if pad:
        f.flags.add("PADDED")
        f.pad_length = pad
    return f.serialize()


def settings(**kw):
    ids = {"header_table_size": SettingsFrame.HEADER_TABLE_SIZE,
           "initial_window_size": SettingsFrame.INITIAL_WINDOW_SIZE,
           "max_header_list_size": SettingsFrame.MAX_HEADER_LIST_SIZE,
           "max_frame_size": SettingsFrame.MAX_FRAME_SIZE,
           "enable_push": SettingsFrame.ENABLE_PUSH}
    return SettingsFrame(0, {ids[k]: v for k, v in kw.items()}).serialize()


def settings_ack():
    f = SettingsFrame(0)
    f.flags.add("ACK")
    return f.serialize()


def ping(payload=b"\x00" * 8, ack=False):
    f = PingFrame(0, payload)
    if ack:
        f.flags.add("ACK")
    return f.serialize()


def window_update(stream_id, inc):
    return WindowUpdateFrame(stream_id, inc).serialize()


def rst(stream_id, code=8):
    return RstStreamFrame(stream_id, code).serialize()


def sessions():
    s = {}

    # One call, the whole session at once, client reading.
    x = Session(RAW | READS, ALL_UNARY_EMPTY)
    x.feed(PREFACE + settings() + x.headers(1) + data(1, message()), chunk=None)
    x.handlers().write()
    s["call"] = x

    # The same call fed a few bytes at a time, with a request message in two DATA frames.
    x = Session(RAW, ALL_UNARY_EMPTY)
    body = b"\x0a\x06\x0a\x01k\x12\x01i"
    req = message(body)
    x.feed(PREFACE + settings() + x.headers(1) + data(1, req[:4], end_stream=False) + data(1, req[4:]), chunk=7)
    x.write().handlers().write().eof()
    s["call_split"] = x

    # Pings: allowed, then strikes and GOAWAY too_many_pings; then pings five minutes apart.
    x = Session(PREFACE_SETTINGS | READS, ALL_UNARY_EMPTY)
    for i in range(5):
        x.feed(ping(bytes([i]) * 8))
    s["ping_flood"] = x
    x = Session(PREFACE_SETTINGS | READS, MIXED)
    x.feed(x.headers(1))
    for i in range(4):
        x.feed(ping(bytes([i]) * 8)).clock("5min")
    s["ping_spaced"] = x

    # Window updates: the client starts with no stream window and opens it bit by bit.
    x = Session(RAW | READS, UNARY_40000)
    x.feed(PREFACE + settings(initial_window_size=0) + x.headers(1) + data(1, message()))
    x.handlers().write()
    for _ in range(3):
        x.feed(window_update(1, 16384) + window_update(0, 16384)).write()
    x.feed(settings(initial_window_size=65535)).write()
    s["window_updates"] = x

    # Settings: a small header table and header list limit, then a call.
    x = Session(RAW | READS, ALL_UNARY_EMPTY)
    x.feed(PREFACE + settings(header_table_size=0, max_frame_size=16384, enable_push=0) + x.headers(1) + data(1, message()))
    x.handlers().write()
    x.feed(settings(max_header_list_size=10) + settings_ack() + x.headers(3) + data(3, message()))
    x.handlers().write()
    s["settings"] = x

    # A header block split over CONTINUATION frames, with padding-free DATA after it.
    x = Session(PREFACE_SETTINGS | READS, ALL_UNARY_EMPTY)
    x.feed(x.headers(1, split=9, extra=[("x-trace", "a" * 40)]) + data(1, message()))
    x.handlers().write()
    s["continuation"] = x

    # A client reset in the middle of a call, and frames on streams that are gone.
    x = Session(PREFACE_SETTINGS | READS, MIXED)
    x.feed(x.headers(1) + x.headers(3) + x.headers(5) + rst(5) + data(5, message()) + window_update(5, 10))
    x.feed(data(1, message())).handlers().write().feed(rst(1) + rst(3))
    s["reset"] = x

    # Many calls on one connection, pipelined, the client never reading until the end.
    x = Session(PREFACE_SETTINGS, 0b01000100)
    for sid in range(1, 40, 2):
        x.feed(x.headers(sid) + data(sid, message(b"\x12\x01f")))
    x.handlers().feed(ping()).write(False).write()
    s["pipelined"] = x

    # A large request message: window updates and read-ahead credit.
    x = Session(PREFACE_SETTINGS | READS, ALL_UNARY_EMPTY)
    big = message(b"\x12" + b"\x80\x80\x04" + b"z" * 65536)
    x.feed(x.headers(1))
    for i in range(0, len(big), 16384):
        x.feed(data(1, big[i:i + 16384], end_stream=i + 16384 >= len(big)))
    x.handlers().write()
    s["large_request"] = x

    # The estimator: DATA makes the server ping; the client answers it.
    x = Session(PREFACE_SETTINGS | READS, 0b11)
    x.feed(x.headers(1) + data(1, b"\x00" * 25, end_stream=False)).write()
    x.clock("1ms").feed(ping(ESTIMATOR_PING, ack=True) + data(1, b"\x00" * 100, end_stream=False))
    x.clock("100ms").feed(ping(ESTIMATOR_PING, ack=True))
    s["estimator"] = x

    # A call deadline passing while the call waits for its request.
    x = Session(PREFACE_SETTINGS | READS, ALL_UNARY_EMPTY)
    x.feed(x.headers(1, extra=[("grpc-timeout", "1S")])).clock("1s").clock("100ms").handlers()
    s["deadline"] = x

    # Keepalive: two silent hours, a PING, then silence past its time-out.
    x = Session(PREFACE_SETTINGS | READS, ALL_UNARY_EMPTY)
    x.clock("2h").clock("2h").clock("20s").clock("20s")
    s["keepalive"] = x

    # Frames the server ignores: PRIORITY, unknown types, GOAWAY, padded DATA on a closed stream.
    x = Session(PREFACE_SETTINGS | READS, ALL_UNARY_EMPTY)
    unknown = struct.pack(">I", 3)[1:] + b"\xfa\x00" + struct.pack(">I", 1) + b"abc"
    x.feed(PriorityFrame(3, depends_on=1, stream_weight=16).serialize() + unknown +
           GoAwayFrame(0, last_stream_id=0, error_code=0).serialize())
    x.feed(x.headers(1) + data(1, message(), pad=10) + data(7, b"late", pad=3)).handlers().write()
    s["ignored_frames"] = x

    # Refused blocks: a wrong content type, an even stream id, a second block on an open stream.
    x = Session(PREFACE_SETTINGS | READS, 0b11111111)
    x.feed(x.headers(1, fields=[(":method", "POST"), (":path", PATH), ("content-type", "text/html")]))
    x.feed(x.headers(1) + x.headers(1, fields=[(":method", "POST"), (":path", PATH), ("content-type", "text/plain")]))
    x.feed(x.headers(2))
    s["refused_blocks"] = x

    # Bytes that are not HTTP/2: an HTTP/1.1 request, and garbage after the preface.
    x = Session(RAW | READS, 0)
    x.feed(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s["http1"] = x
    x = Session(PREFACE_ONLY | READS, 0)
    x.feed(b"\xff" * 40)
    s["garbage_after_preface"] = x

    # The set-up deadline with a half-sent preface.
    x = Session(RAW | READS, 0)
    x.feed(PREFACE[:10]).clock("121s")
    s["setup_timeout"] = x

    # A header block that never ends: CONTINUATION after CONTINUATION, then something else.
    x = Session(PREFACE_SETTINGS | READS, 0)
    block = x.enc.encode([(":method", "POST"), (":path", PATH), ("content-type", "application/grpc")])
    x.feed(HeadersFrame(1, block).serialize())
    for _ in range(20):
        x.feed(ContinuationFrame(1, x.enc.encode([("x-more", "v" * 30)])).serialize())
    x.feed(ping())
    s["endless_block"] = x
    return s


def main():
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out_dir, exist_ok=True)
    for name, sess in sessions().items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(bytes(sess.out))
    print(f"wrote {len(sessions())} seeds to {out_dir}", file=sys.stderr)


if __name__ == "__main__":
    main()
