"""The raw HTTP/2 client of the socket-level tests, and frames as bytes.

It sends exactly the frames a test asks for, valid or not, and hands back the server's frames
decoded. Frames are parsed by hyperframe (or, for the byte-exact fault tests, laid out by hand
here) and header blocks are coded by hpack, so what a test sees is what an independent peer
sees, never what our own codecs believe they wrote. Every read has a deadline: a test that
waits for something the server never sends fails, it does not hang.

A connection is read in one of two ways, one per connection: frame by frame (read_frame,
collect, response), or as a peer that keeps going by itself (read_some, wait, unary; connect()
opens one): every frame is filed under its stream, PINGs and received DATA are acknowledged,
and a GOAWAY is kept in `last_goaway`.
Besides it, FlowClient drives many large calls through the h2 package, whose flow control is
an independent implementation of the windows.
"""

import select
import socket
import struct
import threading
import time
import urllib.parse

import hpack
from hpack import NeverIndexedHeaderTuple
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame,
                              HeadersFrame, PingFrame, PriorityFrame, PushPromiseFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

from messages import GET_ENTITY

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"  # RFC 7540 §3.5
# The server's one SETTINGS frame: SETTINGS_MAX_FRAME_SIZE = 16384, nothing else.
SERVER_SETTINGS = bytes.fromhex("000006040000000000000500004000")
# Payload of the PING the server's bandwidth estimator sends.
ESTIMATOR_PING = bytes.fromhex("02041010090e0707")

# Error codes, RFC 7540 §7.
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
INTERNAL_ERROR = 0x2
FLOW_CONTROL_ERROR = 0x3
REFUSED_STREAM = 0x7
CANCEL = 0x8
ENHANCE_YOUR_CALM = 0xB

# Setting identifiers, RFC 7540 §6.5.2.
HEADER_TABLE_SIZE = 0x1
ENABLE_PUSH = 0x2
INITIAL_WINDOW_SIZE = 0x4
MAX_FRAME_SIZE = 0x5
MAX_HEADER_LIST_SIZE = 0x6

# Frame types, RFC 7540 §6.
TYPE_DATA = 0x0
TYPE_HEADERS = 0x1
TYPE_PRIORITY = 0x2
TYPE_RST_STREAM = 0x3
TYPE_SETTINGS = 0x4
TYPE_PUSH_PROMISE = 0x5
TYPE_PING = 0x6
TYPE_GOAWAY = 0x7
TYPE_WINDOW_UPDATE = 0x8
TYPE_CONTINUATION = 0x9

FLAG_END_STREAM = 0x1
FLAG_ACK = 0x1
FLAG_END_HEADERS = 0x4
FLAG_PADDED = 0x8
FLAG_PRIORITY = 0x20

DEFAULT_TIMEOUT = 5.0
MAX_FRAME = 16384  # the server's SETTINGS_MAX_FRAME_SIZE



class Closed(Exception):
    """The server closed the connection."""


class Timeout(Exception):
    """Nothing (or not enough) arrived before the deadline."""


class Violation(Exception):
    """The server broke a framing rule the client relies on (e.g. a frame inside a header block)."""


# ---- Building blocks -------------------------------------------------------------------------

def raw_frame(ftype, flags, stream_id, payload=b""):
    """A frame as bytes, whatever its contents: for frames hyperframe refuses to build."""
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream_id) + payload


def settings_frame(*entries, ack=False):
    """SETTINGS with (identifier, value) entries in the order given."""
    payload = b"".join(struct.pack(">HI", k, v) for k, v in entries)
    return raw_frame(TYPE_SETTINGS, FLAG_ACK if ack else 0, 0, payload)


def ping_frame(payload=b"\x00" * 8, ack=False):
    return raw_frame(TYPE_PING, FLAG_ACK if ack else 0, 0, payload)


def window_update_frame(stream_id, increment):
    return raw_frame(TYPE_WINDOW_UPDATE, 0, stream_id, struct.pack(">I", increment))


def rst_stream_frame(stream_id, code=CANCEL):
    return raw_frame(TYPE_RST_STREAM, 0, stream_id, struct.pack(">I", code))


def data_frame(stream_id, payload, end_stream=True):
    return raw_frame(TYPE_DATA, FLAG_END_STREAM if end_stream else 0, stream_id, payload)


def block_frames(stream_id, block, end_stream=True, frame=16384):
    """A whole header block as HEADERS and CONTINUATION frames of at most `frame` bytes each."""
    out = bytearray()
    for pos in range(0, max(len(block), 1), frame):
        flags = (FLAG_END_HEADERS if pos + frame >= len(block) else 0) | (FLAG_END_STREAM if pos == 0 and end_stream else 0)
        out += raw_frame(TYPE_HEADERS if pos == 0 else TYPE_CONTINUATION, flags, stream_id, block[pos:pos + frame])
    return bytes(out)


def stateless_block(fields):
    """A header block that uses no dynamic table (never-indexed literals, static-table names):
    valid at any point of any connection."""
    return hpack.Encoder().encode([NeverIndexedHeaderTuple(n, v) for n, v in fields], huffman=False)


def headers_frame(stream_id, path=GET_ENTITY, end_stream=False, extra=(), end_headers=True):
    """HEADERS with a stateless request block for `path`."""
    flags = (FLAG_END_STREAM if end_stream else 0) | (FLAG_END_HEADERS if end_headers else 0)
    return raw_frame(TYPE_HEADERS, flags, stream_id,
                     stateless_block(request_fields(path, extra=extra, authority="127.0.0.1")))


def call_bytes(stream_id, path=GET_ENTITY, payload=b""):
    """HEADERS and one DATA frame with END_STREAM: a whole unary call (payload up to 16379 bytes)."""
    return headers_frame(stream_id, path) + data_frame(stream_id, grpc_frame(payload))


class FrameReader:
    """Splits bytes into (type, flags, stream id, payload) tuples as whole frames arrive."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, b):
        self.buf += b

    def frames(self):
        out = []
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[0:3], "big")
            if len(self.buf) < 9 + length:
                break
            ftype, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            out.append((ftype, flags, sid, bytes(self.buf[9:9 + length])))
            del self.buf[:9 + length]
        return out


def hpack_int(value, prefix_bits, first_byte):
    """RFC 7541 §5.1 integer with an N-bit prefix; `first_byte` carries the pattern bits."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = bytearray([first_byte | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def as_bytes(s):
    return s if isinstance(s, (bytes, bytearray)) else s.encode("utf-8")


def literal_block(fields):
    """A header block of literal fields without indexing and without Huffman coding (RFC 7541
    §6.2.2): it carries any bytes as they are and leaves both dynamic tables untouched."""
    out = bytearray()
    for name, value in fields:
        name, value = as_bytes(name), as_bytes(value)
        out += b"\x00" + hpack_int(len(name), 7, 0) + name + hpack_int(len(value), 7, 0) + value
    return bytes(out)


def walk_block(block):
    """Lists the representations of an HPACK block (RFC 7541 §6) without decoding strings:
    ("indexed", index), ("incremental", index), ("without", index), ("never", index),
    ("size_update", size). Index 0 means a literal name."""

    def integer(pos, prefix_bits):
        limit = (1 << prefix_bits) - 1
        value = block[pos] & limit
        pos += 1
        if value < limit:
            return value, pos
        shift = 0
        while True:
            b = block[pos]
            pos += 1
            value += (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value, pos

    def skip_string(pos):
        length, pos = integer(pos, 7)
        return pos + length

    reps = []
    pos = 0
    while pos < len(block):
        b = block[pos]
        if b & 0x80:
            index, pos = integer(pos, 7)
            reps.append(("indexed", index))
            continue
        if b & 0x40:
            kind, bits = "incremental", 6
        elif b & 0x20:
            size, pos = integer(pos, 5)
            reps.append(("size_update", size))
            continue
        elif b & 0x10:
            kind, bits = "never", 4
        else:
            kind, bits = "without", 4
        index, pos = integer(pos, bits)
        if index == 0:
            pos = skip_string(pos)
        pos = skip_string(pos)
        reps.append((kind, index))
    return reps


def grpc_frame(payload=b"", flag=0, length=None):
    """A length-prefixed gRPC message: flag byte, 4-byte big-endian length, payload."""
    return bytes([flag]) + struct.pack(">I", len(payload) if length is None else length) + payload


def request_fields(path, content_type="application/grpc", extra=(), authority="localhost"):
    """A gRPC request header block's fields, in the usual order."""
    fields = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", authority)]
    if content_type is not None:
        fields.append(("content-type", content_type))
    fields.append(("te", "trailers"))
    fields.extend(extra)
    return fields


# ---- Responses -------------------------------------------------------------------------------

class Response:
    """What one stream received: response headers, DATA, trailers, or an RST_STREAM."""

    def __init__(self, stream_id):
        self.stream_id = stream_id
        self.headers = None     # fields of the first header block without END_STREAM
        self.trailers = None    # fields of the header block with END_STREAM
        self.trailer_frame = None
        self.data = b""
        self.data_sizes = []
        self.rst = None          # RST_STREAM error code, when one came
        self.frames = []

    @property
    def done(self):
        return self.trailers is not None or self.rst is not None

    def trailer(self, name):
        for n, v in self.trailers or ():
            if n == name:
                return v
        return None

    @property
    def code(self):
        v = self.trailer("grpc-status")
        return None if v is None else int(v)

    @property
    def raw_message(self):
        return self.trailer("grpc-message")

    @property
    def message(self):
        v = self.raw_message
        return None if v is None else urllib.parse.unquote(v, errors="strict")

    @property
    def trailers_only(self):
        return self.headers is None and self.trailers is not None

    def messages(self):
        """Splits the DATA bytes into (flag, payload) gRPC messages."""
        out, pos = [], 0
        while pos + 5 <= len(self.data):
            flag = self.data[pos]
            (n,) = struct.unpack(">I", self.data[pos + 1:pos + 5])
            out.append((flag, self.data[pos + 5:pos + 5 + n]))
            pos += 5 + n
        if pos != len(self.data):
            raise Violation("stream %d: DATA does not end on a message boundary" % self.stream_id)
        return out

    def summary(self):
        return "stream %d: headers=%r data=%d bytes in %r trailers=%r rst=%r" % (
            self.stream_id, self.headers, len(self.data), self.data_sizes, self.trailers, self.rst)

    def take(self, f):
        self.frames.append(f)
        if isinstance(f, HeadersFrame):
            if "END_STREAM" in f.flags:
                self.trailers = f.fields
                self.trailer_frame = f
            elif self.headers is None:
                self.headers = f.fields
            else:
                raise Violation("stream %d: a second response header block" % self.stream_id)
        elif isinstance(f, DataFrame):
            if self.trailers is not None:
                raise Violation("stream %d: DATA after the trailers" % self.stream_id)
            self.data += f.data
            self.data_sizes.append(len(f.data))
        elif isinstance(f, RstStreamFrame):
            self.rst = f.error_code


# ---- The connection --------------------------------------------------------------------------

class H2Conn:
    """One client connection. `handshake` sends the preface and SETTINGS (with `settings`
    entries: a dict or (identifier, value) pairs) and, with `read_greeting`, reads the server's
    SETTINGS and the ACK of ours, checking both; without it the greeting is left for read_some."""

    def __init__(self, port, handshake=True, settings=None, timeout=DEFAULT_TIMEOUT, host="127.0.0.1",
                 read_greeting=True):
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder(max_header_list_size=1 << 24)
        self.next_stream = 1
        self.received = []   # every frame read, for failure messages
        self.closed = False
        self.pending = []    # frames read while looking for something else
        # The server's receive windows as this client tracks them (RFC 7540 §6.9).
        self.send_window = 65535
        self.initial_window = 65535
        self.stream_windows = {}
        # Reading with read_some: the first bytes the server sent, each stream's outcome as
        # {"headers", "trailers", "data", "rst"}, the last GOAWAY as (last stream, code, debug),
        # every PING as (flags, payload), and the header block being received.
        self.reader = FrameReader()
        self.preamble = b""
        self.streams = {}
        self.last_goaway = None
        self.pings = []
        self.block = None  # (stream, fragments, end_stream) while a header block is open
        # Whether read_some answers PINGs and gives back the window of every DATA frame.
        self.auto_window = True
        if handshake:
            entries = dict(settings or {})
            if read_greeting:
                self.handshake(entries)
            else:
                self.send(PREFACE + settings_frame(*entries.items()))

    def close(self, reset=False):
        try:
            if reset:
                # An abortive close: RST instead of FIN, as a crashed client leaves it.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- sending --

    def send(self, data):
        self.sock.sendall(data)

    def send_frame(self, frame):
        self.send(frame.serialize())

    def preface(self):
        self.send(PREFACE)

    def settings(self, entries=None, ack=False):
        f = SettingsFrame(0, settings=entries or {})
        if ack:
            f.flags.add("ACK")
        self.send_frame(f)

    def handshake(self, entries):
        self.send(PREFACE)
        self.settings(entries)
        first = self.read_frame()
        if first.raw != SERVER_SETTINGS:
            raise Violation("server's first frame is %s, not its SETTINGS" % first.raw.hex())
        ack = self.read_frame()
        if not (isinstance(ack, SettingsFrame) and "ACK" in ack.flags):
            raise Violation("the frame after the server's SETTINGS is %r, not the SETTINGS ACK" % ack)

    def new_stream(self):
        sid = self.next_stream
        self.next_stream += 2
        return sid

    def encode(self, fields, literal=False):
        if literal:
            return literal_block(fields)
        return self.encoder.encode([(as_bytes(n), as_bytes(v)) for n, v in fields], huffman=True)

    def headers(self, stream_id, fields, end_stream=False, literal=False, split=None, block=None,
                padding=None, priority=False):
        """Sends a header block on `stream_id`. `split` gives the sizes of the fragments: the
        first goes in HEADERS, the rest in CONTINUATION frames (END_HEADERS on the last)."""
        if block is None:
            block = self.encode(fields, literal)
        pieces = [block]
        if split:
            pieces, pos = [], 0
            for n in split:
                pieces.append(block[pos:pos + n])
                pos += n
            pieces.append(block[pos:])
        h = HeadersFrame(stream_id, pieces[0])
        if end_stream:
            h.flags.add("END_STREAM")
        if len(pieces) == 1:
            h.flags.add("END_HEADERS")
        if padding is not None:
            h.flags.add("PADDED")
            h.pad_length = padding
        if priority:
            h.flags.add("PRIORITY")
            h.depends_on, h.stream_weight = 0, 15
        out = h.serialize()
        for i, piece in enumerate(pieces[1:], 1):
            c = ContinuationFrame(stream_id, piece)
            if i == len(pieces) - 1:
                c.flags.add("END_HEADERS")
            out += c.serialize()
        self.send(out)

    def data(self, stream_id, payload, end_stream=False, padding=None):
        """One DATA frame, as given (no size or window check: see send_data)."""
        f = DataFrame(stream_id, payload)
        if end_stream:
            f.flags.add("END_STREAM")
        if padding is not None:
            f.flags.add("PADDED")
            f.pad_length = padding
        self.send_frame(f)
        used = len(payload) + (0 if padding is None else padding + 1)
        self.send_window -= used
        self.stream_windows[stream_id] = self.stream_window(stream_id) - used

    def ping(self, payload=b"\x01\x02\x03\x04\x05\x06\x07\x08", ack=False):
        f = PingFrame(0, payload)
        if ack:
            f.flags.add("ACK")
        self.send_frame(f)

    def rst(self, stream_id, code=CANCEL):
        self.send_frame(RstStreamFrame(stream_id, error_code=code))

    def goaway(self, last_stream_id=0, code=NO_ERROR, debug=b""):
        self.send_frame(GoAwayFrame(0, last_stream_id=last_stream_id, error_code=code, additional_data=debug))

    def window_update(self, stream_id, increment):
        self.send_frame(WindowUpdateFrame(stream_id, window_increment=increment))

    def priority(self, stream_id, depends_on=0, weight=15):
        self.send_frame(PriorityFrame(stream_id, depends_on=depends_on, stream_weight=weight))

    def push_promise(self, stream_id, promised, fields):
        f = PushPromiseFrame(stream_id, promised_stream_id=promised, data=literal_block(fields))
        f.flags.add("END_HEADERS")
        self.send_frame(f)

    def extension(self, ftype, stream_id=0, flags=0, body=b""):
        # Built by hand: hyperframe 6.0 writes an ExtensionFrame's length as 0 whatever its body.
        self.send(raw_frame(ftype, flags, stream_id, body))

    def call(self, path, message=None, content_type="application/grpc", extra=(), end_stream=True,
             literal=False):
        """Opens a stream with a gRPC request block; sends `message` (bytes: already framed) in
        DATA frames within the server's windows, with END_STREAM when `end_stream`. Returns the stream id."""
        sid = self.new_stream()
        fields = request_fields(path, content_type, extra)
        if message is None:
            self.headers(sid, fields, end_stream=end_stream, literal=literal)
        else:
            self.headers(sid, fields, literal=literal)
            self.send_data(sid, message, end_stream=end_stream)
        return sid

    # -- reading --

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("waited for %d bytes, have %d" % (n, len(self.buf)))
            if not readable(self.sock, left):
                continue
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                raise Closed("connection closed with %d bytes pending" % len(self.buf))
            self.buf += chunk

    def read_bytes(self, n, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        self._fill(n, deadline)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _read_one(self, deadline):
        self._fill(9, deadline)
        (length,) = struct.unpack(">I", b"\x00" + bytes(self.buf[:3]))
        self._fill(9 + length, deadline)
        raw = bytes(self.buf[:9 + length])
        del self.buf[:9 + length]
        frame, _ = Frame.parse_frame_header(memoryview(raw[:9]))
        frame.parse_body(memoryview(raw[9:]))
        frame.raw = raw
        return frame

    def read_frame(self, timeout=None):
        """The next frame. A header block arrives whole: its HEADERS frame comes back with
        .block (the block's bytes), .fields (hpack's decoding, as latin-1 str pairs) and
        .continuations (the CONTINUATION frames that carried the rest)."""
        if self.pending:
            return self.pending.pop(0)
        return self._receive(time.monotonic() + (self.timeout if timeout is None else timeout))

    def _receive(self, deadline):
        f = self._read_one(deadline)
        self.received.append(f)
        if isinstance(f, HeadersFrame):
            block = bytes(f.data)
            f.continuations = []
            end = "END_HEADERS" in f.flags
            while not end:
                c = self._read_one(deadline)
                self.received.append(c)
                if not isinstance(c, ContinuationFrame) or c.stream_id != f.stream_id:
                    raise Violation("%r inside the header block of stream %d" % (c, f.stream_id))
                block += bytes(c.data)
                f.continuations.append(c)
                end = "END_HEADERS" in c.flags
            f.block = block
            f.fields = [(n.decode("latin-1"), v.decode("latin-1")) for n, v in self.decoder.decode(block, raw=True)]
        elif isinstance(f, ContinuationFrame):
            raise Violation("CONTINUATION with no header block open: %r" % f)
        elif isinstance(f, WindowUpdateFrame):
            if f.stream_id == 0:
                self.send_window += f.window_increment
            else:
                self.stream_windows[f.stream_id] = self.stream_window(f.stream_id) + f.window_increment
        elif isinstance(f, SettingsFrame) and "ACK" not in f.flags and INITIAL_WINDOW_SIZE in f.settings:
            delta = f.settings[INITIAL_WINDOW_SIZE] - self.initial_window
            self.initial_window = f.settings[INITIAL_WINDOW_SIZE]
            for sid in self.stream_windows:
                self.stream_windows[sid] += delta
        return f

    def stream_window(self, stream_id):
        return self.stream_windows.get(stream_id, self.initial_window)

    def send_data(self, stream_id, payload, end_stream=False, timeout=None):
        """Sends `payload` on the stream in DATA frames of at most 16384 bytes, within the
        server's windows (RFC 7540 §6.9), waiting for WINDOW_UPDATE frames when they are used
        up. Frames read while waiting stay queued for read_frame."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        pos = 0
        while True:
            n = min(MAX_FRAME, len(payload) - pos, self.send_window, self.stream_window(stream_id))
            if n > 0 or pos == len(payload):
                n = max(n, 0)
                self.data(stream_id, payload[pos:pos + n], end_stream=end_stream and pos + n == len(payload))
                pos += n
                if pos == len(payload):
                    return
            else:
                self.pending.append(self._receive(deadline))

    def frames_until(self, pred, timeout=None):
        """Reads until `pred(frame)` holds; returns every frame read, the match last."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        out = []
        while True:
            f = self.read_frame(max(deadline - time.monotonic(), 0.001))
            out.append(f)
            if pred(f):
                return out

    def frames_for(self, duration):
        """Every frame that arrives within `duration` seconds; stops early if the server closes.
        Returns (frames, closed)."""
        deadline = time.monotonic() + duration
        out = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out, False
            try:
                out.append(self.read_frame(left))
            except Timeout:
                return out, False
            except Closed:
                return out, True

    def expect_close(self, timeout=None):
        """Reads until the server closes the connection; returns the frames that came first.
        Raises Timeout when the connection is still open at the deadline."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        out = []
        while True:
            try:
                out.append(self.read_frame(max(deadline - time.monotonic(), 0.001)))
            except Closed:
                return out

    def collect(self, stream_ids, timeout=None):
        """Reads until every stream in `stream_ids` has its trailers or an RST_STREAM. Returns
        stream id -> Response; under the key None, the frames of other streams and of the
        connection that were read meanwhile."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        wanted = list(stream_ids)
        out = {sid: Response(sid) for sid in wanted}
        others = []
        while not all(out[sid].done for sid in wanted):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("still waiting: " + "; ".join(out[s].summary() for s in wanted if not out[s].done))
            f = self.read_frame(left)
            if f.stream_id in out and not out[f.stream_id].done:
                out[f.stream_id].take(f)
            else:
                others.append(f)
        out[None] = others
        return out

    def response(self, stream_id, timeout=None):
        r = self.collect([stream_id], timeout)
        r[stream_id].others = r[None]
        return r[stream_id]

    # -- reading as a peer that keeps going by itself --

    def read_some(self, timeout):
        """Reads what arrives within `timeout` and files every whole frame; False when nothing came."""
        if not readable(self.sock, timeout):
            return False
        try:
            b = self.sock.recv(1 << 20)
        except (ConnectionResetError, socket.timeout):
            b = b""
        if not b:
            self.closed = True
            return True
        if len(self.preamble) < len(SERVER_SETTINGS):
            need = len(SERVER_SETTINGS) - len(self.preamble)
            self.preamble += b[:need]
        self.reader.feed(b)
        for f in self.reader.frames():
            self.on_frame(*f)
        return True

    def stream(self, sid):
        return self.streams.setdefault(sid, {"headers": None, "trailers": None, "data": bytearray(), "rst": None})

    def on_frame(self, ftype, flags, sid, payload):
        if ftype in (TYPE_HEADERS, TYPE_CONTINUATION):
            if ftype == TYPE_HEADERS:
                self.block = (sid, [payload], bool(flags & FLAG_END_STREAM))
            else:
                self.block[1].append(payload)
            if flags & FLAG_END_HEADERS:
                s, frags, end = self.block
                self.block = None
                fields = self.decoder.decode(b"".join(frags), raw=False)
                st = self.stream(s)
                if end:
                    st["trailers"] = fields
                else:
                    st["headers"] = fields
        elif ftype == TYPE_DATA:
            self.stream(sid)["data"] += payload
            if self.auto_window and payload:
                self.send(window_update_frame(0, len(payload)) + window_update_frame(sid, len(payload)))
        elif ftype == TYPE_RST_STREAM:
            self.stream(sid)["rst"] = struct.unpack(">I", payload)[0]
        elif ftype == TYPE_GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.last_goaway = (last & 0x7FFFFFFF, code, payload[8:])
        elif ftype == TYPE_PING:
            self.pings.append((flags, payload))
            if not flags & FLAG_ACK and self.auto_window:
                self.send(ping_frame(payload, ack=True))

    def wait(self, cond, timeout=10.0):
        """Reads until cond() holds; False on time-out or when the server closed first."""
        end = time.monotonic() + timeout
        while not cond():
            left = end - time.monotonic()
            if left <= 0 or self.closed:
                return cond()
            self.read_some(min(left, 0.5))
        return True

    def wait_closed(self, timeout=10.0):
        return self.wait(lambda: self.closed, timeout)

    def finished(self, sid):
        st = self.streams.get(sid)
        return st is not None and (st["trailers"] is not None or st["rst"] is not None)

    def unary(self, sid, path=GET_ENTITY, payload=b"", timeout=10.0):
        """A whole call on stream `sid` (call_bytes); its result()."""
        self.send(call_bytes(sid, path, payload))
        if not self.wait(lambda: self.finished(sid), timeout):
            raise AssertionError(f"no answer on stream {sid} within {timeout}s (closed={self.closed})")
        return result(self.streams[sid])


def readable(sock, timeout):
    # poll, not select: tests that hold thousands of sockets have descriptors past FD_SETSIZE.
    p = select.poll()
    p.register(sock, select.POLLIN)
    return bool(p.poll(max(0, int(timeout * 1000))))


def connect(port, settings=(), timeout=10.0, host="127.0.0.1", handshake=True):
    """A connection read with read_some: the preface and SETTINGS sent, the greeting not awaited."""
    return H2Conn(port, handshake=handshake, settings=settings, timeout=timeout, host=host, read_greeting=False)


def served(conn, timeout):
    """Whether the server's SETTINGS arrived on `conn`: only an accepted connection gets them."""
    conn.wait(lambda: len(conn.preamble) >= len(SERVER_SETTINGS), timeout)
    return conn.preamble == SERVER_SETTINGS


def result(st):
    """(grpc-status, grpc-message, reply payload bytes) of a finished stream read with read_some."""
    if st["trailers"] is None:
        return (None, f"reset {st['rst']}", b"")
    t = dict(st["trailers"])
    body = bytes(st["data"])
    return (int(t.get("grpc-status", "-1")), t.get("grpc-message", ""), body[5:] if len(body) >= 5 else body)


def one_call(port, path=GET_ENTITY, payload=b"", timeout=10.0):
    c = connect(port)
    try:
        return c.unary(1, path, payload, timeout)
    finally:
        c.close()


def timed_call(port, timeout=10.0):
    start = time.monotonic()
    status, msg, _ = one_call(port, timeout=timeout)
    if status != 0:
        raise AssertionError(f"call failed: {status} {msg}")
    return time.monotonic() - start


def greeted(sock, timeout):
    """Whether the server's SETTINGS arrived on a raw socket: it was accepted. Reads nothing more."""
    sock.settimeout(timeout)
    got = b""
    try:
        while len(got) < len(SERVER_SETTINGS):
            b = sock.recv(len(SERVER_SETTINGS) - len(got))
            if not b:
                break
            got += b
    except (socket.timeout, OSError):
        pass
    return got == SERVER_SETTINGS


def closed_by_server(sk):
    """Whether the server closed `sk`, a raw socket (what it had sent first is read and dropped)."""
    sk.setblocking(False)
    try:
        while True:
            b = sk.recv(1 << 16)
            if not b:
                return True
    except (BlockingIOError, InterruptedError):
        return False
    except ConnectionResetError:
        return True


# ---- Load beside a test: a flood and background calls ----------------------------------------

# A :path of 16.7 MB of bytes 0x80: it names no service, and the status message that says so
# quotes it, four characters for each byte (~64 MiB of trailers).
LONG_PATH = b"/" + b"\x80" * 16_700_000


def long_path_block():
    """A request header block (literals, no table) whose :path is LONG_PATH."""
    return literal_block([(n, LONG_PATH if n == ":path" else v) for n, v in request_fields("/x")])


def never_reading_clients(port, conns, calls):
    """`conns` clients that each ask for `calls` 64 MiB status messages (the quoted path of an
    unknown service: 16.7 MB of 0x80 bytes, four characters each in the reply) and never read
    them; returns their open sockets, and the exceptions of clients that failed."""
    block = long_path_block()
    socks, errors = [], []

    def one():
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        except OSError as e:
            errors.append(e)
            return
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        socks.append(sock)
        try:
            sock.sendall(PREFACE + settings_frame())
            for k in range(calls):
                sock.sendall(block_frames(1 + 2 * k, block))
        except OSError:
            pass  # a connection the server ended (its work budget): it holds nothing

    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return socks, errors


def flood(conn, make_chunk, seconds=5.0, max_bytes=48 << 20, held_for=None):
    """Sends chunks without reading until time or bytes run out, or (with `held_for`) until a send
    has been blocked that many seconds. Returns (bytes sent, seconds the last send had been
    blocked for when it stopped)."""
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
            if held_for is not None and time.monotonic() - blocked_since >= held_for:
                break
            time.sleep(0.01)
    blocked = time.monotonic() - blocked_since if blocked_since else 0.0
    return sent, blocked


class Prober:
    """Makes calls on fresh connections in the background and keeps the slowest time."""

    def __init__(self, port):
        self.port = port
        self.worst = 0.0
        self.calls = 0
        self.error = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.worst = max(self.worst, timed_call(self.port, timeout=5))
                self.calls += 1
            except Exception as e:  # noqa: BLE001 -- reported by finish()
                self.error = e
                return
            time.sleep(0.02)

    def finish(self):
        self.stop.set()
        self.thread.join(10)
        if self.error is not None:
            raise AssertionError(f"a call on another connection failed: {self.error}")
        if self.calls == 0:
            raise AssertionError("no call on another connection completed during the flood")
        if self.worst >= 2.0:
            raise AssertionError(f"a call on another connection took {self.worst:.2f}s during the flood")
        return self.calls, self.worst


class LatencyProbe:
    """A well-behaved client beside a test's attack: one small call at a time on one connection
    (opened at once, so a test can choose which event loop it lands on), every `interval`
    seconds, in a thread. A call that fails or times out opens a fresh connection."""

    def __init__(self, port, interval=0.02, timeout=5.0):
        self.port, self.interval, self.timeout = port, interval, timeout
        self.conn = connect(port)
        self.samples = []  # (seconds, answered with OK)
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        sid = 1
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                if self.conn is None:
                    self.conn, sid = connect(self.port), 1
                status, msg, _ = self.conn.unary(sid, timeout=self.timeout)
                sid += 2
                ok = status == 0
                if not ok:
                    self.failures.append(f"status {status} {msg!r}")
            except Exception as e:  # noqa: BLE001 -- a failed call is a sample
                ok = False
                self.failures.append(f"{type(e).__name__}: {e}")
            if not ok and self.conn is not None:
                self.conn.close()
                self.conn = None
            took = time.monotonic() - t0
            self.samples.append((took, ok))
            self.stop.wait(max(0.0, self.interval - took))

    def finish(self):
        """Stops; the calls made, those that failed, and p50, p99 and the worst in milliseconds."""
        self.stop.set()
        self.thread.join(self.timeout + 5)
        if self.conn is not None:
            self.conn.close()
        lats = sorted(t for t, _ in self.samples) or [0.0]

        def q(p):
            return lats[min(len(lats) - 1, int(p * len(lats)))] * 1000
        return {"calls": len(self.samples), "failed": sum(1 for _, ok in self.samples if not ok),
                "p50": q(0.5), "p99": q(0.99), "max": lats[-1] * 1000, "failures": self.failures[:3]}


# ---- A flow-controlled client for large requests, on the h2 package ----

class FlowClient:
    """Many concurrent calls with large request messages on one connection; the h2 package keeps
    the flow-control windows, so request bodies larger than any window go through."""

    def __init__(self, port, timeout=30.0):
        import h2.config
        import h2.connection
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        # Room to receive: the replies here are small, but do not let windows stall anything.
        self.conn.increment_flow_control_window(2 ** 30)
        self.sock.sendall(self.conn.data_to_send())
        self.pending = {}  # stream id -> request bytes not yet sent
        self.results = {}  # stream id -> (grpc-status, grpc-message, data) or ("reset", code)
        self.data = {}
        # False: each stream sends all its window allows in turn; True: one frame of each stream
        # in turn, so that the requests' frames interleave on the wire.
        self.interleave = False

    def start(self, path, payload):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, request_fields(path, authority="127.0.0.1"))
        self.pending[sid] = memoryview(grpc_frame(payload))
        self.data[sid] = bytearray()
        return sid

    def _send_what_fits(self):
        progressed = False
        for sid in list(self.pending):
            view = self.pending[sid]
            while view:
                window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                if window <= 0:
                    break
                n = min(window, len(view))
                self.conn.send_data(sid, view[:n].tobytes(), end_stream=(n == len(view)))
                view = view[n:]
                progressed = True
                if self.interleave:
                    break
            if view:
                self.pending[sid] = view
            else:
                del self.pending[sid]
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)
        return progressed

    def run(self, timeout=60.0, until=None):
        """Drives the calls until all of them (or `until` of them) have ended; the results."""
        import h2.events
        end = time.monotonic() + timeout
        want = len(self.data) if until is None else min(until, len(self.data))
        while len(self.results) < want:
            if time.monotonic() > end:
                raise AssertionError(f"calls unfinished after {timeout}s: {len(self.results)}/{len(self.data)}")
            self._send_what_fits()
            p = select.poll()
            p.register(self.sock, select.POLLIN)
            if not p.poll(500):
                continue
            b = self.sock.recv(1 << 20)
            if not b:
                raise AssertionError(f"server closed the connection with {len(self.results)}/{len(self.data)} calls done")
            for ev in self.conn.receive_data(b):
                if isinstance(ev, h2.events.DataReceived):
                    self.data[ev.stream_id] += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.TrailersReceived):
                    t = dict(ev.headers)
                    self.results[ev.stream_id] = (int(t.get("grpc-status", "-1")), t.get("grpc-message", ""),
                                                  bytes(self.data[ev.stream_id]))
                elif isinstance(ev, h2.events.StreamReset):
                    # RST_STREAM NO_ERROR follows the status of a call the client had not ended.
                    self.results.setdefault(ev.stream_id, ("reset", ev.error_code, b""))
                    self.pending.pop(ev.stream_id, None)
                elif isinstance(ev, h2.events.ResponseReceived):
                    if ev.stream_ended:  # trailers-only
                        t = dict(ev.headers)
                        self.results[ev.stream_id] = (int(t.get("grpc-status", "-1")), t.get("grpc-message", ""), b"")
            out = self.conn.data_to_send()
            if out:
                self.sock.sendall(out)
        return self.results

    def close(self):
        self.sock.close()


def describe(frames):
    """A short text of frames, for failure messages."""
    parts = []
    for f in frames:
        s = "%s(s=%d" % (type(f).__name__, f.stream_id)
        if isinstance(f, HeadersFrame):
            s += " %r" % (f.fields,)
        elif isinstance(f, DataFrame):
            s += " %d bytes" % len(f.data)
        elif isinstance(f, RstStreamFrame):
            s += " code=%d" % f.error_code
        elif isinstance(f, PingFrame):
            s += " %s%s" % (f.opaque_data.hex(), " ACK" if "ACK" in f.flags else "")
        elif isinstance(f, GoAwayFrame):
            s += " last=%d code=%d %r" % (f.last_stream_id, f.error_code, f.additional_data)
        elif isinstance(f, WindowUpdateFrame):
            s += " +%d" % f.window_increment
        elif isinstance(f, SettingsFrame):
            s += " %r%s" % (dict(f.settings), " ACK" if "ACK" in f.flags else "")
        parts.append(s + ")")
    return "[" + ", ".join(parts) + "]"
