"""Shared pieces of the fault and soak tests: raw HTTP/2 frames, a small blocking client, the
server under test as a child process, and a runner that prints "N passed, M failed".

Header blocks are made and read with the hpack package and frames are laid out by hand here,
so the tests depend on nothing of the server's own codecs.
"""
import atexit
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

from hpack import Decoder, Encoder, NeverIndexedHeaderTuple

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SERVER_SETTINGS = bytes.fromhex("000006040000000000000500004000")
ESTIMATOR_PING = bytes.fromhex("02041010090e0707")

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8

SETTINGS_HEADER_TABLE_SIZE = 1
SETTINGS_INITIAL_WINDOW_SIZE = 4
SETTINGS_MAX_HEADER_LIST_SIZE = 6

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
CANCEL, ENHANCE_YOUR_CALM = 8, 11

INVENTORY = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"
FILL = "/robust.fault.v1.Bulk/Fill"

TOOLS_DIR = os.environ.get("TOOLS_DIR", "")
INVENTORY_BIN = os.environ.get("INVENTORY_BIN", "")


# ---- Frames ----

def frame(ftype, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream_id) + payload


def settings(*entries, ack=False):
    payload = b"".join(struct.pack(">HI", k, v) for k, v in entries)
    return frame(SETTINGS, ACK if ack else 0, 0, payload)


def ping(payload=b"\x00" * 8, ack=False):
    return frame(PING, ACK if ack else 0, 0, payload)


def window_update(stream_id, increment):
    return frame(WINDOW_UPDATE, 0, stream_id, struct.pack(">I", increment))


def rst_stream(stream_id, code=CANCEL):
    return frame(RST_STREAM, 0, stream_id, struct.pack(">I", code))


def data(stream_id, payload, end_stream=True):
    return frame(DATA, END_STREAM if end_stream else 0, stream_id, payload)


def request_fields(path=INVENTORY, extra=()):
    return [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1"),
            ("content-type", "application/grpc"), ("te", "trailers")] + list(extra)


def stateless_block(fields):
    """A header block that uses no dynamic table: valid at any point of any connection."""
    return Encoder().encode([NeverIndexedHeaderTuple(n, v) for n, v in fields], huffman=False)


def headers(stream_id, path=INVENTORY, end_stream=False, extra=(), end_headers=True):
    flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
    return frame(HEADERS, flags, stream_id, stateless_block(request_fields(path, extra)))


# ---- gRPC and the Inventory messages (protobuf wire format, by hand) ----

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def get_entity_request(kind="", entity_id="", include_facts=()):
    entity = b""
    if kind:
        entity += length_delimited(1, kind.encode())
    if entity_id:
        entity += length_delimited(2, entity_id.encode())
    out = length_delimited(1, entity) if (kind or entity_id) else b""
    for f in include_facts:
        out += length_delimited(2, f.encode())
    return out


def grpc_message(payload=b""):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


def call_bytes(stream_id, path=INVENTORY, payload=b""):
    """HEADERS and one DATA frame with END_STREAM: a whole unary call (payload up to 16379 bytes)."""
    return headers(stream_id, path) + data(stream_id, grpc_message(payload))


# ---- Reading ----

class FrameReader:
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


class Conn:
    """One client connection with a raw frame interface and just enough HTTP/2 to make calls."""

    def __init__(self, port, handshake=True, client_settings=(), timeout=10.0, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = FrameReader()
        self.decoder = Decoder()
        self.decoder.max_allowed_table_size = 4096
        self.closed = False
        self.streams = {}  # id -> {"headers": [...], "trailers": [...], "data": bytearray, "rst": code}
        self.goaway = None
        self.pings = []
        self.block = None  # (stream, fragments, end_stream) while a header block is open
        self.auto_window = True
        self.preamble = b""
        if handshake:
            self.send(PREFACE + settings(*client_settings))

    def send(self, b):
        self.sock.sendall(b)

    def close(self, reset=False):
        if reset:
            # An abortive close: RST instead of FIN, as a crashed client leaves it.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def read_some(self, timeout):
        # poll, not select: tests that hold thousands of sockets have descriptors past FD_SETSIZE.
        p = select.poll()
        p.register(self.sock, select.POLLIN)
        if not p.poll(max(0, int(timeout * 1000))):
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
        if ftype in (HEADERS, CONTINUATION):
            if ftype == HEADERS:
                self.block = (sid, [payload], bool(flags & END_STREAM))
            else:
                self.block[1].append(payload)
            if flags & END_HEADERS:
                s, frags, end = self.block
                self.block = None
                fields = self.decoder.decode(b"".join(frags), raw=False)
                st = self.stream(s)
                if end:
                    st["trailers"] = fields
                else:
                    st["headers"] = fields
        elif ftype == DATA:
            self.stream(sid)["data"] += payload
            if self.auto_window and payload:
                self.send(window_update(0, len(payload)) + window_update(sid, len(payload)))
        elif ftype == RST_STREAM:
            self.stream(sid)["rst"] = struct.unpack(">I", payload)[0]
        elif ftype == GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = (last & 0x7FFFFFFF, code, payload[8:])
        elif ftype == PING:
            self.pings.append((flags, payload))
            if not flags & ACK and self.auto_window:
                self.send(ping(payload, ack=True))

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

    def call(self, sid, path=INVENTORY, payload=b"", timeout=10.0):
        self.send(call_bytes(sid, path, payload))
        if not self.wait(lambda: self.finished(sid), timeout):
            raise AssertionError(f"no answer on stream {sid} within {timeout}s (closed={self.closed})")
        return result(self.streams[sid])


def result(st):
    """(grpc-status, grpc-message, reply payload bytes) of a finished stream."""
    if st["trailers"] is None:
        return (None, f"reset {st['rst']}", b"")
    t = dict(st["trailers"])
    body = bytes(st["data"])
    return (int(t.get("grpc-status", "-1")), t.get("grpc-message", ""), body[5:] if len(body) >= 5 else body)


def one_call(port, path=INVENTORY, payload=b"", timeout=10.0):
    c = Conn(port)
    try:
        return c.call(1, path, payload, timeout)
    finally:
        c.close()


def timed_call(port, timeout=10.0):
    start = time.monotonic()
    status, msg, _ = one_call(port, timeout=timeout)
    if status != 0:
        raise AssertionError(f"call failed: {status} {msg}")
    return time.monotonic() - start


# ---- The server under test ----

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def listening_fd(pid, port):
    """The descriptor number of process `pid`'s listening TCP socket on `port` (any address
    family), or None."""
    fds = {}  # socket inode -> descriptor number
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                fds[link[8:-1]] = int(fd)
    except FileNotFoundError:
        return None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port and cols[9] in fds:
                        return fds[cols[9]]
        except FileNotFoundError:
            pass
    return None


def listens_on(pid, port):
    """Whether process `pid` has a listening TCP socket on `port` (any address family)."""
    return listening_fd(pid, port) is not None


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(n, hard) if hard != resource.RLIM_INFINITY else n
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Server:
    """A server child: the in-process tool (ephemeral port) or, with binary=True, the real program."""

    def __init__(self, nofile=None, env=None, binary=False, port=50051, address_space=None):
        self.stderr_file = tempfile.TemporaryFile()
        child_env = dict(os.environ)
        for k in ("INVENTORY_LOG_SEVERITY", "INVENTORY_LOG_VERBOSITY", "INVENTORY_DEBUG", "INVENTORY_BINARY_LOG_FILTER"):
            child_env.pop(k, None)
        # Large buffers straight from mmap and back, and the heap trimmed as it empties, so that
        # RSS follows what the server holds rather than what the allocator keeps for later.
        child_env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"
        child_env.update(env or {})

        def child_setup():
            # Default dispositions, as a shell would start the program: a SIGPIPE that got through
            # would end it.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            if address_space is not None:
                # As `prlimit --as`: the server sizes its memory budget from it.
                _, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (address_space, hard))
            if nofile is not None:
                # Both limits (the server raises its soft limit to the hard one when it starts),
                # or (soft, hard).
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile if isinstance(nofile, tuple) else (nofile, nofile))

        if binary:
            cmd = [INVENTORY_BIN]
        else:
            cmd = [os.path.join(TOOLS_DIR, "fault_server_tool")]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.stderr_file, env=child_env,
                                     preexec_fn=child_setup)
        self.pid = self.proc.pid
        # Never outlive the test, whatever way it ends.
        atexit.register(self.stop)
        if binary:
            self.port = port
            self._wait_listening()
        else:
            p = select.poll()
            p.register(self.proc.stdout, select.POLLIN)
            line = self.proc.stdout.readline().decode() if p.poll(10000) else ""
            if not line.startswith("port "):
                self.stop()
                raise AssertionError(f"server tool did not start: {line!r} {self.stderr()!r}")
            self.port = int(line.split()[1])

    def _wait_listening(self):
        # Listening on the port is not enough: another program may hold it. Wait until the
        # listening socket is this process's own.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}: {self.stderr()!r}")
            if listens_on(self.pid, self.port):
                return
            time.sleep(0.02)
        raise AssertionError("server is not listening")

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        return rss_kib(self.pid)

    def fds(self):
        return open_fds(self.pid)

    def fds_settled(self, limit, timeout=5.0):
        """The descriptor count once it is at most `limit`, or after `timeout`: the server closes
        its side of a connection soon after the client, but on a loaded machine not at once."""
        deadline = time.monotonic() + timeout
        n = self.fds()
        while n > limit and time.monotonic() < deadline:
            time.sleep(0.05)
            n = self.fds()
        return n

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def nofile_limits(self):
        """(soft, hard) descriptor limits of the server, from /proc/PID/limits."""
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        raise AssertionError("no descriptor limit in /proc/PID/limits")

    def signal_state(self):
        """SigIgn of the process and SigBlk of every thread, as integers (SigBlk: one per thread)."""
        with open(f"/proc/{self.pid}/status") as f:
            ign = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
        blocked = []
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    blocked.append(next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:")))
            except (FileNotFoundError, StopIteration):
                pass  # a thread that just ended
        return {"SigIgn": ign, "SigBlk": blocked}

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def settle_rss(server, seconds=1.0):
    """RSS after the server has had a moment to finish what it was doing."""
    time.sleep(seconds)
    return server.rss_kib()


# ---- Running ----

def run(tests):
    """Runs (name, function) pairs; prints one line per test and the summary; exits non-zero on failure."""
    passed = failed = 0
    for name, fn in tests:
        start = time.monotonic()
        try:
            fn()
        except Skip as why:
            print(f"skip {name}: {why}")
            continue
        except Exception:  # noqa: BLE001 -- a test fails on any error, and the others still run
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - start:.1f}s)")
            traceback.print_exc(file=sys.stdout)
        else:
            passed += 1
            print(f"ok   {name} ({time.monotonic() - start:.1f}s)")
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


def run_binary_tests(tests):
    """run(tests) for tests that start the program itself: one failure at once when INVENTORY_BIN
    does not name it."""
    if not INVENTORY_BIN or not os.path.exists(INVENTORY_BIN):
        print("INVENTORY_BIN is not set to the program")
        print("0 passed, 1 failed")
        sys.exit(1)
    run(tests)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# Sanitizer builds (make asan / make tsan) run these tests too, for what the sanitizers catch.
# Their allocators keep freed memory back and their runtimes need descriptors of their own, so
# memory bounds and descriptor exhaustion are checked only in ordinary builds.
SANITIZED = bool(os.environ.get("INVENTORY_SANITIZED"))


def check_memory(cond, what):
    if SANITIZED:
        if not cond:
            print(f"  (not checked under a sanitizer: {what})")
        return
    check(cond, what)


class Skip(Exception):
    """A test that does not apply to this build."""


# ---- A flow-controlled client for large requests, on the h2 package ----

class H2Client:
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
        self.conn.send_headers(sid, request_fields(path))
        self.pending[sid] = memoryview(grpc_message(payload))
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

    def run(self, timeout=60.0):
        import h2.events
        end = time.monotonic() + timeout
        while len(self.results) < len(self.data):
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
