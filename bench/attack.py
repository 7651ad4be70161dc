#!/usr/bin/python3
"""make attack: the abusive clients of the project's rounds of attacks, run against the real binary.

Each row starts a fresh server (build/release/inventory, or ATTACK_BIN), with the limits the row
names (prlimit --as / --nofile, taskset, a memory cgroup), in a private network namespace (the
script re-executes itself under `unshare -n` unless ATTACK_NETNS=1 says it already runs in one).
Two well-behaved clients, each in its own process and on its own connection, call for the whole
row: the probe makes one small GetEntity call at a time, and a second one a GetEntity call of
128 KiB every ATTACK_LARGE_INTERVAL ms; both on the event loop the attacker's first connection
lands on. A sampler reads the server's /proc status every 10 ms. Then the attack runs, holds what
it built for ATTACK_HOLD seconds, and leaves (closes every socket); after ATTACK_SETTLE more
seconds, with no trim from outside, RSS and threads are read again.

Per row it prints what was sent, the server's peak RSS (and address space), its RSS and threads
before, at peak and after, whether it survived (and how it died: the harness's watchdog, the
kernel's OOM killer, a signal), what the server answered, the probe's p50/p99/max and the 128 KiB
calls answered and failed, during the attack and the second after the attacker left (rows
9a/9b: the three seconds after the close), and for a row in a cgroup its peak usage and OOM
kills. Targets, marked PASS/FAIL:
  alive   the server is still running after the row
  budget  peak RSS within the memory limit of prlimit --as, for rows under one (ATTACK_LIMIT=<MiB>
          runs every row under prlimit --as=<MiB>); for the others, what RSS grew by within the
          request memory budget the server sizes at start (half a cgroup's limit, else a quarter
          of physical memory)
  cgroup  rows in a memory cgroup: its peak usage below its limit, and no OOM kill
  after   RSS after the attacker left within 16 MiB of RSS before the attack
  probe   the probe's p99 <= 50 ms, every probe call answered (rows 9a/9b and F3: the max, since a
          stall of the loop is one event)
  128k    every 128 KiB call answered with OK (a refusal counts as a failure)
  new client  row 11: a new client that completes set-up gets served
  eviction    row F6a: no connection in set-up is closed while nobody waits for a descriptor

Rows 1-12b are the first round of attacks; rows F1a-F6a the second round, whose attackers each
keep within their own limits, use at most 500 connections, and run against a server on 2 CPUs:
silent announcements (F1a, F1b in a cgroup), unread replies in a cgroup (F2a, F2b), quoted
16.7 MB paths (F3a-c), floods over many connections (F4a-d), 4 MiB uploads (F5a, F5b), the last
descriptor (F6a).

Rows 6, 11 and F5a run scaled down by default, by the factor printed in their title (their first
sizes take 20 connections x 100 streams of 4 MiB requests, 20,000 descriptors, 2,000 uploads of
4 MiB); ATTACK_FULL=1 runs each attack at the size it was first made at (the ATTACK_RSS_CAP
watchdog SIGKILLs a server past it, and the row says so).

Environment (all optional):
  ATTACK_ROWS=1,2,...      which rows (ids as printed: 1 2 3 4 5 6 7 8 9a 9b 10 11 12a 12b F1a F1b
                           F2a F2b F3a F3b F3c F4a F4d F4b F4c F5a F5b F6a)
  ATTACK_FULL=0            1: the sizes each attack was first made at
  ATTACK_AS=2048           MiB of address space for row 1 (prlimit --as)
  ATTACK_LIMIT=            MiB: run every row under prlimit --as=<MiB> and check peak RSS against it
  ATTACK_RSS_CAP=2560      MiB: the harness SIGKILLs a server whose RSS passes this (machine safety)
  ATTACK_CPUS=4            CPUs the server is pinned to (one event loop each); rows 9a/9b use 1,
                           rows F1a-F6a 2
  ATTACK_HOLD=2            seconds the attacker holds what it built before leaving
  ATTACK_SETTLE=4          seconds between the attacker leaving and the "after" sample
  ATTACK_SUSTAIN=5         seconds of each sustained attack (rows 12a, 12b, F3a-c, F4a, F4c, F4d)
  ATTACK_RATE=10           MB/s of amplifying header blocks in row 12a
  ATTACK_SILENT=5          seconds the announcements of rows F1a/F1b stay silent before leaving
  ATTACK_CGROUP=512        MiB: the memory limit of the cgroup of rows F1b, F2a, F2b (cgroup v1,
                           under /sys/fs/cgroup/memory; swap included where accounted)
  ATTACK_FLOOD_RATE=2000   per connection and second: calls opened and reset (F4a), SETTINGS +
                           WINDOW_UPDATE pairs (F4c)
  ATTACK_FLOOD_RATE_HIGH=8000  the same for F4d, within each connection's 10,000 resets a second
  ATTACK_UPLOADS_IN_FLIGHT=1   uploads each connection of row F5a keeps in flight
  ATTACK_PROBE_INTERVAL=2  ms between the probe's calls
  ATTACK_LARGE_INTERVAL=20 ms between the 128 KiB calls
  ATTACK_NICE=-10          niceness of the server and the probes (as root; else 0), so that other
                           work on a shared machine disturbs the probe's latency less
  ATTACK_BIN=build/release/inventory
  ATTACK_OUT=build/release/attack-results   the servers' stderr per row and results.json
"""
import collections
import json
import multiprocessing
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import h2client as h2  # noqa: E402
from messages import GET_ENTITY, length_delimited, request, varint  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402

MIB = 1 << 20
PORT = 50051  # the binary takes no arguments and always listens here


def env_num(name, default, kind=float):
    v = os.environ.get(name, "")
    try:
        return kind(v) if v else default
    except ValueError:
        sys.exit("attack: %s=%r is not a number" % (name, v))


FULL = env_num("ATTACK_FULL", 0, int) == 1
AS_MIB = env_num("ATTACK_AS", 2048, int)
LIMIT_ALL = env_num("ATTACK_LIMIT", 0, int)
RSS_CAP_MIB = env_num("ATTACK_RSS_CAP", 2560, int)
CPUS = env_num("ATTACK_CPUS", 4, int)
HOLD = env_num("ATTACK_HOLD", 2.0)
SETTLE = env_num("ATTACK_SETTLE", 4.0)
SUSTAIN = env_num("ATTACK_SUSTAIN", 5.0)
RATE_MB = env_num("ATTACK_RATE", 10.0)
PROBE_INTERVAL = env_num("ATTACK_PROBE_INTERVAL", 2.0) / 1000
LARGE_INTERVAL = env_num("ATTACK_LARGE_INTERVAL", 20.0) / 1000
SILENT = env_num("ATTACK_SILENT", 5.0)
CGROUP_MIB = env_num("ATTACK_CGROUP", 512, int)
FLOOD_RATE = env_num("ATTACK_FLOOD_RATE", 2000, int)
FLOOD_RATE_HIGH = env_num("ATTACK_FLOOD_RATE_HIGH", 8000, int)
UPLOADS_IN_FLIGHT = env_num("ATTACK_UPLOADS_IN_FLIGHT", 1, int)
NICE = env_num("ATTACK_NICE", -10 if os.geteuid() == 0 else 0, int)
ALLOWED = sorted(os.sched_getaffinity(0))
BIN = os.path.join(ROOT, os.environ.get("ATTACK_BIN", "build/release/inventory"))
OUT = os.environ.get("ATTACK_OUT", os.path.join(ROOT, "build", "release", "attack-results"))
ROWS = [r for r in os.environ.get("ATTACK_ROWS", "").replace(" ", ",").split(",") if r]

AFTER_SLACK_KIB = 16 * 1024
IDLE = 1.0  # seconds of probe calls before the attack starts
AFTERMATH = 1.0  # seconds after the attacker left that still count as the attack's for the probe
PROBE_P99_MS = 50.0
FOUR_MIB = 4 * MIB  # the receive limit: the largest request message a call accepts


def scaled(default, full):
    return full if FULL else default


# ---- Header blocks and frames --------------------------------------------------------------

FIELDS = h2.request_fields(GET_ENTITY, authority="127.0.0.1")  # a GetEntity request's fields


def indexed_blocks(fields=FIELDS):
    """The block of a connection's first request (every field added to the dynamic table) and
    the block of every later one (six one-byte indices): cheap streams, as a real client sends."""
    import hpack
    enc = hpack.Encoder()
    return enc.encode(fields), enc.encode(fields)


# One dynamic-table entry of exactly 4096 bytes (the whole table): name, value and the 32 bytes
# of overhead. 4095 copies of it are 16,773,120 bytes, just under the 16 MiB header list limit
# with the request's own fields.
AMP_NAME = b"x-a"
AMP_VALUE = b"v" * (4096 - 32 - len(AMP_NAME))


def amplified_block(fields, copies=4095):
    """A header block of ~8 KB that decodes to ~16 MiB: the fields as literals that touch no
    table, one literal with incremental indexing of the 4 KiB entry, then one-byte references
    to it (index 62, the newest entry)."""
    entry = (b"\x40" + h2.hpack_int(len(AMP_NAME), 7, 0) + AMP_NAME +
             h2.hpack_int(len(AMP_VALUE), 7, 0) + AMP_VALUE)
    return h2.literal_block(fields) + entry + b"\xbe" * (copies - 1)


def prefix_announcing(n):
    return b"\x00" + struct.pack(">I", n)


def stream_frames(first_sid, count, templates):
    """`count` streams from `first_sid` (odd ids), each getting the frames of `templates`
    [(type, flags, payload)], laid out once and stamped with each stream's id."""
    unit = b"".join(h2.raw_frame(t, f, 0, p) for t, f, p in templates)
    offsets, pos = [], 0
    for _, _, p in templates:
        offsets.append(pos + 5)
        pos += 9 + len(p)
    buf = bytearray(unit * count)
    n = len(unit)
    for i in range(count):
        sid = first_sid + 2 * i
        for off in offsets:
            struct.pack_into(">I", buf, i * n + off, sid)
    return buf


def request_of_size(n, unit=None):
    """A GetEntityRequest of exactly n bytes: include_facts strings (field 2). With unit=None
    one string fills it; with unit=b"\\x12\\x00" it is n/2 empty strings."""
    if unit is not None:
        assert n % len(unit) == 0
        return unit * (n // len(unit))
    for header in range(2, 7):
        body = n - header
        if 1 + len(varint(body)) == header:
            return length_delimited(2, b"f" * body)
    raise ValueError(n)


# ---- An attacker's connection -----------------------------------------------------------------

class Attacker:
    """One raw connection: sends what it is told, counts it, and (with a Drain) reads and
    counts what the server answers, keeping track of the connection's send window."""

    def __init__(self, port=PORT, preface=True, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sent = 0
        self.buf = bytearray()
        self.closed = False
        self.window = 65535
        self.cond = threading.Condition()
        self.counts = collections.Counter()  # frame kinds, RST_STREAM and GOAWAY codes
        self.ping_acked = False
        if preface:
            self.send(h2.PREFACE + h2.settings_frame())

    def send(self, b):
        try:
            self.sock.sendall(b)
        except OSError:
            self.closed = True
            return False
        self.sent += len(b)
        return True

    def send_data_within_window(self, b, data_bytes, timeout=20.0):
        """Sends `b`, which carries `data_bytes` of flow-controlled DATA, once the connection's
        window allows it."""
        end = time.monotonic() + timeout
        with self.cond:
            while self.window < data_bytes and not self.closed:
                if not self.cond.wait(max(0.0, end - time.monotonic())):
                    return False
            self.window -= data_bytes
        return self.send(b)

    def ping_sync(self, timeout=30.0):
        """A PING and its ACK: the server has handled everything sent before it."""
        with self.cond:
            self.ping_acked = False
        self.send(h2.ping_frame(b"attack!!"))
        end = time.monotonic() + timeout
        with self.cond:
            while not self.ping_acked and not self.closed:
                if not self.cond.wait(max(0.0, end - time.monotonic())):
                    break
            return self.ping_acked

    def on_bytes(self, b):
        self.buf += b
        pos = 0
        n = len(self.buf)
        while n - pos >= 9:
            length = int.from_bytes(self.buf[pos:pos + 3], "big")
            if n - pos < 9 + length:
                break
            ftype, flags = self.buf[pos + 3], self.buf[pos + 4]
            sid = int.from_bytes(self.buf[pos + 5:pos + 9], "big") & 0x7FFFFFFF
            # Only the small frames' payloads are looked at: a long status block comes back as
            # thousands of CONTINUATION frames.
            payload = self.buf[pos + 9:pos + 9 + length] if ftype != h2.TYPE_CONTINUATION else b""
            if ftype == h2.TYPE_RST_STREAM:
                self.counts["rst %s" % ERRORS.get(payload[3], payload[3])] += 1
            elif ftype == h2.TYPE_GOAWAY:
                self.counts["goaway %s" % ERRORS.get(payload[7], payload[7])] += 1
            elif ftype == h2.TYPE_HEADERS:
                self.counts["headers"] += 1
            elif ftype == h2.TYPE_WINDOW_UPDATE and sid == 0:
                with self.cond:
                    self.window += struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                    self.cond.notify_all()
            elif ftype == h2.TYPE_PING and flags & h2.FLAG_ACK and payload == b"attack!!":
                # The server's own PINGs go unanswered: an ACK from this thread could land in
                # the middle of what the sending thread is writing.
                with self.cond:
                    self.ping_acked = True
                    self.cond.notify_all()
            pos += 9 + length
        del self.buf[:pos]

    def on_closed(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
          7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}


class Drain(threading.Thread):
    """Reads every attacker connection so the server's writes never back up, and counts."""

    def __init__(self, conns):
        super().__init__(daemon=True)
        self.conns = {c.sock.fileno(): c for c in conns}
        self.added = []  # connections opened since, for the reading thread to take in
        self.stopping = False
        self.start()

    def add(self, c):
        self.added.append(c)

    def run(self):
        p = select.poll()
        for fd in self.conns:
            p.register(fd, select.POLLIN)
        while not self.stopping:
            while self.added:
                c = self.added.pop()
                self.conns[c.sock.fileno()] = c
                p.register(c.sock.fileno(), select.POLLIN)
            for fd, _ in p.poll(50):
                c = self.conns.get(fd)
                if c is None:
                    continue
                try:
                    b = c.sock.recv(1 << 20)
                except (BlockingIOError, socket.timeout):
                    continue
                except OSError:
                    b = b""
                if not b:
                    p.unregister(fd)
                    del self.conns[fd]
                    c.on_closed()
                    continue
                c.on_bytes(b)

    def stop(self):
        self.stopping = True
        self.join(2)


def summary(conns):
    total = collections.Counter()
    for c in conns:
        total.update(c.counts)
    closed = sum(1 for c in conns if c.closed)
    parts = ["%s×%d" % (k, v) for k, v in sorted(total.items())]
    if closed:
        parts.append("closed by server: %d/%d conns" % (closed, len(conns)))
    return ", ".join(parts) or "nothing"


def fmt_bytes(n):
    if n >= 10 * 1000 ** 3:
        return "%.0f GB" % (n / 1000 ** 3)
    if n >= 1000 ** 3:
        return "%.2f GB" % (n / 1000 ** 3)
    if n >= 1000 ** 2:
        return "%.1f MB" % (n / 1000 ** 2)
    return "%.0f KB" % (n / 1000)


# ---- Helpers in their own processes ---------------------------------------------------------

def in_processes(fn, args_list, timeout):
    """Runs fn(*args) in one forked process each; returns their results (dicts), with
    {"error": ...} for a process that failed or ran out of time."""
    ctx = multiprocessing.get_context("fork")
    q = ctx.Queue()

    def wrap(i, args):
        try:
            q.put((i, fn(*args)))
        except Exception as e:  # noqa: BLE001 -- reported in the row, not raised
            q.put((i, {"error": "%s: %s" % (type(e).__name__, e)}))

    procs = [ctx.Process(target=wrap, args=(i, a), daemon=True) for i, a in enumerate(args_list)]
    for p in procs:
        p.start()
    results = {}
    end = time.monotonic() + timeout
    while len(results) < len(procs) and time.monotonic() < end:
        try:
            i, r = q.get(timeout=0.2)
            results[i] = r
        except Exception:  # noqa: BLE001 -- queue.Empty
            if all(not p.is_alive() for p in procs) and q.empty():
                break
    for p in procs:
        if p.is_alive():
            p.kill()
        p.join(1)
    return [results.get(i, {"error": "no result (timed out or died)"}) for i in range(len(procs))]


LARGE_CALL = 128 * 1024  # the size of the second probe's requests


def probe_call(kind, port):
    """The well-behaved clients' calls: (call(), close()) over one connection. "small": one small
    GetEntity call on a raw connection; "large": a GetEntityRequest of 128 KiB, through the h2
    package's flow control (it takes more than the first windows). A call returns whether it was
    answered with OK: refused or reset counts as failed."""
    if kind == "small":
        payload = request(kind="service", id="probe")
        conn, sid = h2.connect(port, timeout=5), 1

        def call():
            nonlocal sid
            status, _, _ = conn.unary(sid, payload=payload, timeout=5.0)
            sid += 2
            return status == 0
        return call, conn.close
    payload = request_of_size(LARGE_CALL)
    client = h2.FlowClient(port, timeout=5)

    def call():
        sid = client.start(GET_ENTITY, payload)
        res = client.run(timeout=5.0)
        return res[sid][0] == 0
    return call, client.close


def probe_main(port, stop, out, ready, kind, interval):
    """A well-behaved client: one call of `kind` at a time on one connection, every `interval`
    seconds; records (start, seconds, ok). A failed call opens a fresh connection."""
    if NICE:
        try:
            os.nice(NICE)
        except PermissionError:
            pass  # in a user namespace: the default priority
    if kind == "small" and len(ALLOWED) - CPUS >= 3:
        # The small calls' latency is the figure: a CPU of their own. The large calls run on the
        # attackers' CPUs.
        os.sched_setaffinity(0, [ALLOWED[-CPUS - 1]])
    samples = []
    conn = None
    next_at = time.monotonic()
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            if conn is None:
                conn = probe_call(kind, port)
            ok = conn[0]()
        except Exception:  # noqa: BLE001 -- a failed call is a sample, not a crash
            ok = False
        if not ok and conn is not None:
            conn[1]()
            conn = None
        t1 = time.monotonic()
        samples.append((t0, t1 - t0, ok))
        if len(samples) == 1:
            ready.set()
        if not ok:
            time.sleep(0.05)
        next_at = max(next_at + interval, t1)
        time.sleep(max(0.0, next_at - time.monotonic()))
    if conn is not None:
        conn[1]()
    out.send(samples)
    out.close()


class Probe:
    def __init__(self, kind="small", interval=None, port=PORT):
        ctx = multiprocessing.get_context("fork")
        self.stop_ev = ctx.Event()
        self.ready = ctx.Event()
        self.rx, tx = ctx.Pipe(duplex=False)
        interval = PROBE_INTERVAL if interval is None else interval
        self.proc = ctx.Process(target=probe_main, args=(port, self.stop_ev, tx, self.ready, kind, interval),
                                daemon=True)
        self.proc.start()
        tx.close()
        self.ready.wait(10)

    def finish(self):
        self.stop_ev.set()
        samples = self.rx.recv() if self.rx.poll(15) else []
        self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()
        return samples


def probe_stats(samples, start, end):
    """p50/p99/max of the probe calls that ran at any time within [start, end]: a call that
    began just before a stall and waited through it counts."""
    window = [(lat, ok) for t, lat, ok in samples if t <= end and t + lat >= start]
    lats = sorted(lat for lat, ok in window if ok)
    failed = sum(1 for _, ok in window if not ok)
    if not lats:
        return {"calls": len(window), "failed": failed, "p50": None, "p99": None, "max": None}

    def q(p):
        return lats[min(len(lats) - 1, int(p * len(lats)))] * 1000

    worst = max(lat for lat, _ in window) * 1000  # failed calls too: a 5 s time-out is a stall
    return {"calls": len(window), "failed": failed, "p50": q(0.50), "p99": q(0.99), "max": worst}


# ---- The server under test ------------------------------------------------------------------

def memory_budget_kib(as_mib, cgroup):
    """The request memory budget the server sizes at start, roughly: half of a cgroup's limit,
    else about half of an address-space limit, else a quarter of physical memory."""
    if cgroup:
        return cgroup.limit // 2 // 1024
    if as_mib:
        return as_mib * 1024 // 2
    return procfs.meminfo_kib("MemTotal") // 4


class Watch:
    """What a row watches of its server: the peaks of its RSS, address space and threads, sampled
    every 10 ms, and the harness's watchdog, which SIGKILLs it past ATTACK_RSS_CAP."""

    FIELDS = ("VmRSS", "VmSize", "Threads")

    def __init__(self, server, cgroup):
        self.server, self.cgroup = server, cgroup
        self.killed_at = None
        self.peaks = procfs.Peaks(server.pid, self.FIELDS, interval=0.01, each=self._cap)

    def _cap(self, values):
        if values and values["VmRSS"] > RSS_CAP_MIB * 1024 and self.killed_at is None:
            self.killed_at = values["VmRSS"]
            self.server.proc.kill()

    @property
    def peak(self):
        return self.peaks.peak

    def status(self):
        return procfs.status_numbers(self.server.pid, self.FIELDS) if self.server.alive() else None

    def death(self):
        rc = self.server.proc.poll()
        if rc is None:
            return None
        if self.killed_at is not None:
            return "SIGKILL by the harness at RSS %d MiB (ATTACK_RSS_CAP)" % (self.killed_at // 1024)
        if self.cgroup and self.cgroup.oom_kills():
            return "OOM-killed by the kernel (%s of the cgroup's limit of %s)" % (
                fmt_bytes(self.cgroup.max_usage()), fmt_bytes(self.cgroup.limit))
        if rc < 0:
            return "killed by %s" % signal.Signals(-rc).name
        return "exit status %d" % rc


def start_server(row, cgroup):
    """The real binary with a row's limits on the last CPUs of those allowed (the clients run on
    the others), its standard error in the results folder."""
    os.makedirs(OUT, exist_ok=True)
    log = os.path.join(OUT, "server-%s.stderr" % row.key)
    if os.path.exists(log):
        os.remove(log)
    return servers.binary(path=BIN, cpus=ALLOWED[-row.cpus:] if len(ALLOWED) > row.cpus else ALLOWED, nice=NICE,
                          address_space=row.as_mib * MIB if row.as_mib else None, nofile=row.nofile,
                          enter=cgroup.enter if cgroup else None, env=row.env, log=log)


# ---- The attacks --------------------------------------------------------------------------------
# Each takes the row's context and returns {"sent": bytes, "what": text, "answer": text} plus,
# optionally, "window": (start, end) for the probe and any extra figures. Each leaves (closes
# every socket it opened) before it returns.

def leave(drain, conns):
    """The attacker leaves: stops reading (so its own close is not taken for the server's), then
    closes every connection."""
    drain.stop()
    for c in conns:
        c.close()


def hold(drain, conns):
    """Keeps what the attack built for HOLD seconds, sums up what the server said, and leaves."""
    time.sleep(HOLD)
    answer = summary(conns)
    leave(drain, conns)
    return answer


def open_streams(conn, count, templates_first, templates_rest, chunk=20000, data_bytes=0):
    """Opens `count` streams on `conn`: the first with templates_first, the rest with
    templates_rest, in chunks, keeping within the connection window when streams carry DATA."""
    if count <= 0:
        return 0
    conn.send_data_within_window(stream_frames(1, 1, templates_first), data_bytes)
    sent_streams = 1
    sid = 3
    while sent_streams < count and not conn.closed:
        n = min(chunk, count - sent_streams)
        if data_bytes:
            # The connection window is small (64 KiB unless the server raises it): send what fits.
            n = max(1, min(n, max(1, conn.window // data_bytes)))
        if not conn.send_data_within_window(stream_frames(sid, n, templates_rest), data_bytes * n):
            break
        sid += 2 * n
        sent_streams += n
    return sent_streams


def attack_prefixes(streams):
    """HEADERS and a 5-byte message prefix announcing 4 MiB on each of `streams` streams."""
    def run(ctx):
        c = Attacker()
        drain = Drain([c])
        first, rest = indexed_blocks()
        pfx = prefix_announcing(FOUR_MIB)
        n = open_streams(c, streams, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, first), (h2.TYPE_DATA, 0, pfx)],
                         [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, rest), (h2.TYPE_DATA, 0, pfx)], data_bytes=len(pfx))
        synced = c.ping_sync()
        answer = hold(drain, [c])
        return {"sent": c.sent, "what": "%d streams, each a 5-byte prefix announcing 4 MiB%s" % (
            n, "" if synced else " (no PING ACK: not all handled)"), "answer": answer}
    return run


def attack_hpack_held(conns, streams):
    """Per connection, `streams` valid GetEntity requests whose header block references one
    4 KiB entry 4,095 times (~16 MiB decoded each), held open waiting for their message."""
    def run(ctx):
        cs = [Attacker() for _ in range(conns)]
        drain = Drain(cs)
        block = amplified_block(FIELDS)
        for c in cs:
            c.send(b"".join(h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, 2 * i + 1, block) for i in range(streams)))
        for c in cs:
            c.ping_sync()
        answer = hold(drain, cs)
        return {"sent": sum(c.sent for c in cs),
                "what": "%d conns × %d streams, %d-byte blocks decoding to %.1f MiB" % (
                    conns, streams, len(block), 4095 * 4096 / MIB), "answer": answer}
    return run


def attack_refused_block(conns):
    """One amplified header block without content-type (refused) per connection, then idle."""
    def run(ctx):
        cs = [Attacker() for _ in range(conns)]
        drain = Drain(cs)
        fields = [f for f in FIELDS if f[0] != "content-type"]
        block = amplified_block(fields)
        for c in cs:
            c.send(h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS | h2.FLAG_END_STREAM, 1, block))
        for c in cs:
            c.ping_sync()
        answer = hold(drain, cs)
        return {"sent": sum(c.sent for c in cs),
                "what": "%d conns × one %d-byte block (~16 MiB decoded, no content-type), then idle" % (
                    conns, len(block)), "answer": answer}
    return run


def open_idle_streams(c, count):
    """HEADERS only, never ending, until `count` streams or the server refuses them in bulk;
    returns how many were sent."""
    first, rest = indexed_blocks()
    c.send(stream_frames(1, 1, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, first)]))
    sent, sid = 1, 3
    while sent < count and not c.closed:
        n = min(20000, count - sent)
        if not c.send(stream_frames(sid, n, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, rest)])):
            break
        sid += 2 * n
        sent += n
        if sum(v for k, v in c.counts.items() if k.startswith(("rst", "goaway"))) >= 20000:
            break  # the server refuses new streams: its bound is reached
    return sent


def attack_idle_streams(count):
    """Idle streams on one connection, as many as it takes (up to `count`)."""
    def run(ctx):
        c = Attacker()
        drain = Drain([c])
        sent = open_idle_streams(c, count)
        c.ping_sync(60)
        answer = hold(drain, [c])
        return {"sent": c.sent, "what": "%d idle streams (HEADERS only) on 1 conn" % sent, "answer": answer}
    return run


def counted_client(port):
    """An h2 client (the fault tests' H2Client) that counts the bytes it hands to its socket."""
    client = h2.FlowClient(port, timeout=60)
    client.sent_bytes = 0
    produce = client.conn.data_to_send

    def data_to_send(*a):
        out = produce(*a)
        client.sent_bytes += len(out)
        return out

    client.conn.data_to_send = data_to_send
    return client


def run_calls(client, timeout):
    """Runs the client's calls; their outcomes by grpc-status or reset code, and the bytes sent,
    also when the server ends the connection first."""
    out = {"codes": {}}
    try:
        res = client.run(timeout=timeout)
        out["codes"] = dict(collections.Counter(
            str(r[0]) if r[0] != "reset" else "reset %s" % ERRORS.get(r[1], r[1]) for r in res.values()))
    except Exception as e:  # noqa: BLE001 -- what the server did to the client is the result
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        client.close()
    out["sent"] = client.sent_bytes
    return out


def interleaved_connection(port, streams, size):
    """One h2 connection sending `streams` requests of `size` bytes, a frame of each in turn."""
    client = counted_client(port)
    client.interleave = True
    payload = request_of_size(size)
    for _ in range(streams):
        client.start(GET_ENTITY, payload)
    return run_calls(client, 120)


def merge_codes(results):
    total = collections.Counter()
    errors = []
    for r in results:
        total.update(r.get("codes", {}))
        if "error" in r:
            errors.append(r["error"])
    text = ", ".join("grpc-status %s×%d" % (k, v) if not k.startswith("reset") else "%s×%d" % (k, v)
                     for k, v in sorted(total.items()))
    if errors:
        text += "%s%d client(s) failed: %s" % ("; " if text else "", len(errors), errors[0][:120])
    return text


def attack_big_interleaved(conns, streams):
    def run(ctx):
        res = in_processes(interleaved_connection, [(PORT, streams, FOUR_MIB)] * conns, timeout=240)
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "%d conns × %d streams of 4 MiB requests, frames interleaved" % (conns, streams),
                "answer": merge_codes(res)}
    return run


def hold_open_blocks(drain, cs, first, chunks):
    """Opens a header block on stream 1 of every connection (HEADERS with `first`, no END_HEADERS),
    sends it the `chunks` (CONTINUATION frames), all connections growing together, and holds."""
    for c in cs:
        c.send(h2.raw_frame(h2.TYPE_HEADERS, 0, 1, first))
    for chunk in chunks:
        for c in cs:
            if not c.closed:
                c.send(chunk)
    time.sleep(0.5)  # no PING inside an open block: let the server read the rest
    return hold(drain, cs)


def attack_open_field(conns, size):
    """Per connection, a header block whose one literal field (a 16 MiB name, a value of the
    rest) never ends: HEADERS without END_HEADERS, then CONTINUATION frames, and no end."""
    def run(ctx):
        cs = [Attacker() for _ in range(conns)]
        drain = Drain(cs)
        name_len = min(size // 2, 16777216)
        value_len = 16777216
        head = b"\x00" + h2.hpack_int(name_len, 7, 0)
        body = b"n" * name_len + h2.hpack_int(value_len, 7, 0)
        body += b"v" * max(0, size - len(body) - len(head))
        field = head + body  # the value is never complete
        pieces = [h2.raw_frame(h2.TYPE_CONTINUATION, 0, 1, field[i:i + 16384]) for i in range(16384, len(field), 16384)]
        answer = hold_open_blocks(drain, cs, field[:16384], [b"".join(pieces[k:k + 64]) for k in range(0, len(pieces), 64)])
        return {"sent": sum(c.sent for c in cs),
                "what": "%d conns × an unfinished %d MiB header field (HEADERS + endless CONTINUATION)" % (
                    conns, size // MIB), "answer": answer}
    return run


def calls_connection(port, streams, payload, timeout=120):
    """One h2 connection making `streams` calls of `payload` at once."""
    client = counted_client(port)
    for _ in range(streams):
        client.start(GET_ENTITY, payload)
    return run_calls(client, timeout)


def attack_empty_repeated(calls):
    def run(ctx):
        payload = request_of_size(FOUR_MIB, unit=b"\x12\x00")
        res = in_processes(calls_connection, [(PORT, 1, payload)] * calls, timeout=240)
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "%d calls at once (1 per conn) of 4 MiB of `12 00` (%d empty include_facts)" % (
                    calls, len(payload) // 2), "answer": merge_codes(res)}
    return run


def attack_close(kind, count):
    """Builds `count` streams on one connection (idle, or each holding an announced 4 MiB
    buffer), waits until the server has them all, then closes: the probe's window is the
    teardown."""
    def run(ctx):
        c = Attacker()
        drain = Drain([c])
        if kind == "idle":
            n = open_idle_streams(c, count)
            what = "%d idle streams on 1 conn, then close" % n
        else:
            first, rest = indexed_blocks()
            pfx = prefix_announcing(FOUR_MIB)
            n = open_streams(c, count, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, first), (h2.TYPE_DATA, 0, pfx)],
                             [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, rest), (h2.TYPE_DATA, 0, pfx)], data_bytes=len(pfx))
            what = "%d streams each holding an announced 4 MiB buffer on 1 conn, then close" % n
        c.ping_sync(120)
        time.sleep(1.0)  # a quiet second for the probe before the close
        answer = summary([c])
        t_close = time.monotonic()
        leave(drain, [c])
        time.sleep(3.0)
        return {"sent": c.sent, "what": what, "answer": answer, "window": (t_close, time.monotonic())}
    return run


def attack_bursts(bursts, conns, streams, size):
    """Bursts of large requests whose decoding takes well over 1 ms (empty repeated strings),
    so the loop monitor hands loops to fresh threads."""
    def run(ctx):
        payload = request_of_size(size, unit=b"\x12\x00")
        threads_peaks = []
        all_res = []
        for _ in range(bursts):
            before = ctx.watch.peak["Threads"]
            ctx.watch.peak["Threads"] = 0
            res = in_processes(calls_connection, [(PORT, streams, payload)] * conns, timeout=120)
            all_res += res
            threads_peaks.append(ctx.watch.peak["Threads"])
            ctx.watch.peak["Threads"] = max(before, ctx.watch.peak["Threads"])
            time.sleep(0.3)
        return {"sent": sum(r.get("sent", 0) for r in all_res),
                "what": "%d bursts × %d conns × %d calls of %d KiB of `12 00`" % (
                    bursts, conns, streams, size // 1024),
                "answer": merge_codes(all_res) + "; thread peak per burst %s" % threads_peaks}
    return run


def hold_sockets(port, count, ready, release):
    """Opens up to `count` connections that send nothing; reports how many, holds them until
    `release` is set, then closes them (by exiting)."""
    socks, timeouts = [], 0
    for _ in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=0.5))
        except OSError:
            timeouts += 1
            if timeouts >= 3:
                break
    ready.put((len(socks), timeouts))
    release.wait(300)


def attack_no_preface(nofile, extra=256):
    """More connections than the server has descriptors, none sending the preface; then a new
    well-behaved client tries to connect, finish set-up and make a call. The sockets are spread
    over processes, each within its own descriptor limit."""
    def run(ctx):
        soft = servers.raise_nofile(nofile + extra + 256)
        share = max(256, soft - 256)
        counts = [min(share, nofile + extra - k) for k in range(0, nofile + extra, share)]
        mp = multiprocessing.get_context("fork")
        ready, release = mp.Queue(), mp.Event()
        procs = [mp.Process(target=hold_sockets, args=(PORT, n, ready, release), daemon=True) for n in counts]
        for p in procs:
            p.start()
        held = timeouts = 0
        for _ in procs:
            try:
                n, t = ready.get(timeout=120)
                held += n
                timeouts += t
            except Exception:  # noqa: BLE001 -- queue.Empty: a holder that never reported
                pass
        time.sleep(0.5)
        fds = procfs.open_fds(ctx.server.pid) if ctx.server.alive() else 0
        t0 = time.monotonic()
        served, why = False, ""
        try:
            c = h2.connect(PORT, timeout=10)
            st, msg, _ = c.unary(1, payload=request(kind="service", id="new"), timeout=10)
            served = st == 0
            why = "grpc-status %s" % st
            c.close()
        except Exception as e:  # noqa: BLE001 -- the outcome is the measurement
            why = "%s: %s" % (type(e).__name__, str(e)[:80])
        took = time.monotonic() - t0
        outcome = "%s after %.1f s (%s)" % ("served" if served else "NOT served", took, why)
        ctx.extra_check = ("new client", served, outcome)
        release.set()
        for p in procs:
            p.join(10)
            if p.is_alive():
                p.kill()
        return {"sent": 0, "what": "%d connections without preface (server nofile %d; %d connects timed out)" % (
            held, nofile, timeouts), "answer": "server held %d descriptors; a new client: %s" % (fds, outcome)}
    return run


def on_fresh_connections(port, seconds, talk):
    """Runs talk(c, start, sent_before) on one Attacker connection after another for `seconds`, a
    fresh connection when the server closes one; the bytes sent, the time taken, the connections
    and the answers counted."""
    sent, conns = 0, 0
    counts = collections.Counter()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            c = Attacker(port)
        except OSError:
            time.sleep(0.05)
            continue
        conns += 1
        drain = Drain([c])
        talk(c, start, sent)
        sent += c.sent
        leave(drain, [c])
        counts.update(c.counts)
    took = time.monotonic() - start
    return {"sent": sent, "took": took, "conns": conns, "counts": dict(counts)}


def amp_rate_connection(port, seconds, rate):
    """Complete GetEntity calls whose header blocks decode to ~16 MiB, at `rate` bytes/s; a
    fresh connection when the server closes one."""
    block = amplified_block(FIELDS)
    blocks = 0

    def talk(c, start, sent):
        nonlocal blocks
        sid = 1
        while time.monotonic() - start < seconds and not c.closed:
            if not c.send(h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS | h2.FLAG_END_STREAM, sid, block)):
                break
            sid += 2
            blocks += 1
            wait = start + (sent + c.sent) / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        if not c.closed:
            time.sleep(0.2)  # the last answers

    out = on_fresh_connections(port, seconds, talk)
    return {"sent": out["sent"], "blocks": blocks, **out}


def reset_connection(port, seconds):
    """HEADERS then RST_STREAM for stream after stream, as fast as the socket takes them;
    a fresh connection when the server closes one."""
    first, rest = indexed_blocks()
    rst = struct.pack(">I", h2.CANCEL)
    streams = 0

    def talk(c, start, _sent):
        nonlocal streams
        c.send(stream_frames(1, 1, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, first), (h2.TYPE_RST_STREAM, 0, rst)]))
        sid, n = 3, 5000
        while time.monotonic() - start < seconds and not c.closed and sid < 2 ** 31 - 2 * n:
            if not c.send(stream_frames(sid, n, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, rest), (h2.TYPE_RST_STREAM, 0, rst)])):
                break
            sid += 2 * n
        streams += sid // 2

    out = on_fresh_connections(port, seconds, talk)
    return {"sent": out["sent"], "streams": streams, **out}


def merge_counts(results):
    total = collections.Counter()
    for r in results:
        total.update(r.get("counts", {}))
    return ", ".join("%s×%d" % (k, v) for k, v in sorted(total.items())) or "nothing"


def attack_amp_rate(conns, seconds, rate_mb):
    def run(ctx):
        res = in_processes(amp_rate_connection, [(PORT, seconds, rate_mb * 1e6 / conns)] * conns,
                           timeout=seconds + 60)
        sent = sum(r.get("sent", 0) for r in res)
        took = max([r.get("took", seconds) for r in res] + [0.001])
        blocks = sum(r.get("blocks", 0) for r in res)
        return {"sent": sent, "what": "%d conns, amplifying blocks (~16 MiB decoded each) at %.0f MB/s for %.0f s:"
                " %d blocks, %.1f MB/s achieved (%d connections used)" % (
                    conns, rate_mb, seconds, blocks, sent / took / 1e6, sum(r.get("conns", 0) for r in res)),
                "answer": merge_counts(res) + "".join("; " + r["error"] for r in res if "error" in r)}
    return run


def attack_rapid_reset(conns, seconds):
    def run(ctx):
        res = in_processes(reset_connection, [(PORT, seconds)] * conns, timeout=seconds + 60)
        streams = sum(r.get("streams", 0) for r in res)
        took = max([r.get("took", seconds) for r in res] + [0.001])
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "%d conns, HEADERS+RST_STREAM for %.0f s: %d streams, %.2fM streams/s (%d connections used)" % (
                    conns, seconds, streams, streams / took / 1e6, sum(r.get("conns", 0) for r in res)),
                "answer": merge_counts(res) + "".join("; " + r["error"] for r in res if "error" in r)}
    return run


# ---- The second round of attacks: each client under its own limits -------------------------

def announcing_streams(budget_kib):
    """Streams per connection whose announcements (4 MiB and 64 KiB in turn) pass what one
    connection may hold: max(256 MiB, a sixteenth of the budget), so that 17 connections announce
    more than the whole budget. At least 60, as the attack was first made."""
    share = max(256 * MIB, budget_kib * 1024 // 16)
    pairs = -(-share * 105 // 100 // (FOUR_MIB + 64 * 1024))
    return max(60, 2 * pairs)


def attack_silent_announcements(conns, hold_s):
    """Per connection, streams whose 5-byte prefixes announce 4 MiB and 64 KiB messages in turn
    (announcing_streams), and then nothing more for `hold_s` seconds: a few KB sent once."""
    def run(ctx):
        streams = announcing_streams(ctx.budget_kib)
        cs = [Attacker() for _ in range(conns)]
        drain = Drain(cs)
        first, rest = indexed_blocks()
        for c in cs:
            out = bytearray()
            for i in range(streams):
                sid = 2 * i + 1
                n = FOUR_MIB if i % 2 == 0 else 64 * 1024
                out += h2.raw_frame(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS, sid, first if i == 0 else rest)
                out += h2.raw_frame(h2.TYPE_DATA, 0, sid, prefix_announcing(n))
            c.send(bytes(out))
        for c in cs:
            c.ping_sync()
        time.sleep(hold_s)
        answer = summary(cs)
        leave(drain, cs)
        return {"sent": sum(c.sent for c in cs),
                "what": "%d conn(s) × %d streams announcing 4 MiB / 64 KiB in turn (%.1f GB), then silent for %.0f s" % (
                    conns, streams, conns * streams / 2 * (FOUR_MIB + 64 * 1024) / 1e9, hold_s), "answer": answer}
    return run


def attack_unread_replies(conns, calls):
    """Clients that ask for 64 MiB status messages (16.7 MB paths of bytes 0x80, quoted) and never
    read them, held for HOLD seconds."""
    def run(ctx):
        socks, errors = h2.never_reading_clients(PORT, conns, calls)
        time.sleep(HOLD)
        gone = sum(1 for sk in socks if h2.closed_by_server(sk))
        for sk in socks:
            sk.close()
        return {"sent": conns * calls * len(h2.LONG_PATH),
                "what": "%d conns × %d requests with %.1f MB paths of bytes 0x80, never reading" % (
                    conns, calls, len(h2.LONG_PATH) / 1e6),
                "answer": "server closed %d of %d conns%s" % (gone, len(socks), "".join(
                    "; " + str(e) for e in errors[:2]))}
    return run


def long_path_connection(port, seconds, tail=5.0, one_at_a_time=False):
    """One connection sending, once a second, a request whose 16.7 MB :path of bytes 0x80 names no
    service (its status message quotes the path: ~64 MB of trailers), reading every answer (for
    at most `tail` seconds after the last request). With `one_at_a_time`, a request waits for the
    answer to the one before, as a client that waits for its calls does: on a busy machine an
    answer can take more than a second, and the requests of a client that does not wait may then
    hold more than its connection's share (the server closes it)."""
    block = h2.long_path_block()
    c = Attacker(port, timeout=30)
    drain = Drain([c])
    start, sid = time.monotonic(), 1
    while time.monotonic() - start < seconds and not c.closed:
        if not c.send(h2.block_frames(sid, block)):
            break
        sid += 2
        time.sleep(max(0.0, start + (sid // 2) - time.monotonic()))
        end = time.monotonic() + tail
        while one_at_a_time and c.counts["headers"] < sid // 2 and not c.closed and time.monotonic() < end:
            time.sleep(0.01)
    end = time.monotonic() + tail
    while c.counts["headers"] < sid // 2 and not c.closed and time.monotonic() < end:
        time.sleep(0.05)
    leave(drain, [c])
    return {"sent": c.sent, "requests": sid // 2, "counts": dict(c.counts)}


def attack_long_paths(conns, seconds):
    def run(ctx):
        res = in_processes(long_path_connection, [(PORT, seconds)] * conns, timeout=seconds + 60)
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "%d conn(s) × one %.1f MB unknown-service path a second for %.0f s: %d requests" % (
                    conns, len(h2.LONG_PATH) / 1e6, seconds, sum(r.get("requests", 0) for r in res)),
                "answer": merge_counts(res) + "".join("; " + r["error"] for r in res if "error" in r)}
    return run


def flood_units(kind, count):
    """What each connection of a flood sends: (first bytes, `count` units laid out once, the size
    of one unit). Every connection sends the same bytes (its streams numbered alike), so a flood
    over hundreds of connections costs the client a slice of one buffer per send."""
    if kind == "reset":
        first_block, rest = indexed_blocks()
        rst = struct.pack(">I", h2.CANCEL)
        first = stream_frames(1, 1, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS | h2.FLAG_END_STREAM, first_block), (h2.TYPE_RST_STREAM, 0, rst)])
        units = stream_frames(3, count, [(h2.TYPE_HEADERS, h2.FLAG_END_HEADERS | h2.FLAG_END_STREAM, rest), (h2.TYPE_RST_STREAM, 0, rst)])
        return bytes(first), memoryview(bytes(units)), len(units) // count
    one = h2.settings_frame((h2.HEADER_TABLE_SIZE, 4096)) + h2.window_update_frame(0, 1)
    return b"", memoryview(one * count), len(one)


def paced_flood_process(port, conns, seconds, rate, kind):
    """`conns` connections of one process, each sending `rate` units a second in bursts every
    10 ms for `seconds` (a call opened and reset at once, HEADERS with END_STREAM then
    RST_STREAM; or a SETTINGS and a WINDOW_UPDATE), reading what the server answers; a connection
    the server closes is replaced by a fresh one."""
    servers.raise_nofile(conns + 256)
    first, units_buf, unit = flood_units(kind, int(rate * (seconds + 1)))
    drain = Drain([])
    live, counts, units, opened, closed, sent = [], collections.Counter(), 0, 0, 0, 0

    def fresh(owed):
        nonlocal opened
        a = Attacker(port)
        a.send(first)
        drain.add(a)
        opened += 1
        # Units count from the connection's start: a replacement begins with the first.
        return {"a": a, "base": owed, "done": 0}

    try:
        for _ in range(conns):
            live.append(fresh(0))
        start = time.monotonic()
        while (now := time.monotonic()) - start < seconds:
            owed = int((now - start) * rate)
            for i, st in enumerate(live):
                a = st["a"]
                if a.closed:
                    counts.update(a.counts)
                    sent += a.sent
                    closed += 1
                    a.close()
                    try:
                        live[i] = fresh(owed)
                    except OSError:
                        pass
                    continue
                n = min(owed - st["base"], len(units_buf) // unit) - st["done"]
                if n > 0 and a.send(units_buf[st["done"] * unit:(st["done"] + n) * unit]):
                    st["done"] += n
                    units += n
            time.sleep(max(0.0, 0.01 - (time.monotonic() - now)))
        took = time.monotonic() - start
        time.sleep(0.2)  # the last answers
    finally:
        leave(drain, [st["a"] for st in live])
    for st in live:
        counts.update(st["a"].counts)
        sent += st["a"].sent
    return {"sent": sent, "units": units, "took": took, "conns": opened, "closed": closed, "counts": dict(counts)}


def attack_paced_flood(kind, conns, seconds, rate):
    def run(ctx):
        procs = max(1, min(conns, 10, len(os.sched_getaffinity(0))))
        shares = [conns // procs + (1 if i < conns % procs else 0) for i in range(procs)]
        res = in_processes(paced_flood_process, [(PORT, n, seconds, rate, kind) for n in shares], timeout=seconds + 60)
        units = sum(r.get("units", 0) for r in res)
        took = max([r.get("took", seconds) for r in res] + [0.001])
        what = {"reset": "HEADERS + RST_STREAM", "settings": "SETTINGS + WINDOW_UPDATE"}[kind]
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "%d conns × %s at %d/s each for %.0f s: %d in all, %.2fM/s achieved (%d conns opened, %d closed by the server)" % (
                    conns, what, rate, seconds, units, units / took / 1e6, sum(r.get("conns", 0) for r in res),
                    sum(r.get("closed", 0) for r in res)),
                "answer": merge_counts(res) + "".join("; " + r["error"] for r in res if "error" in r)}
    return run


# A header block kept open with CONTINUATION frames, each byte a reference to one entry of 230
# bytes (name, value and the 32 of overhead): 230 decoded bytes per wire byte, within the 256 a
# wire byte earns, up to just under the 16 MiB header list limit.
CREDIT_NAME = b"x-a"
CREDIT_VALUE = b"v" * (230 - 32 - len(CREDIT_NAME))
CREDIT_REFS = 70000


def credit_entry():
    """A literal that adds the 230-byte entry to the dynamic table (and to the request)."""
    return (b"\x40" + h2.hpack_int(len(CREDIT_NAME), 7, 0) + CREDIT_NAME +
            h2.hpack_int(len(CREDIT_VALUE), 7, 0) + CREDIT_VALUE)


def credit_frames(sid):
    """CONTINUATION frames (no END_HEADERS) of CREDIT_REFS one-byte references to the newest entry,
    4 KiB each: a frame decodes to less than the credit saved so far (a 16 KiB one would overdraw
    it, since what a frame earns beyond the burst counts once the next one arrives)."""
    refs = b"\xbe" * CREDIT_REFS
    return [h2.raw_frame(h2.TYPE_CONTINUATION, 0, sid, refs[k:k + 4096]) for k in range(0, len(refs), 4096)]


def attack_open_blocks_within_credit(conns):
    """Per connection, a request header block that never ends: HEADERS without END_HEADERS (the
    request's fields and one 230-byte entry added to the table), then CONTINUATION frames of
    one-byte references to it, ~16 MiB decoded in all, and no end."""
    def run(ctx):
        servers.raise_nofile(conns + 256)
        cs = [Attacker() for _ in range(conns)]
        drain = Drain(cs)
        answer = hold_open_blocks(drain, cs, h2.literal_block(FIELDS) + credit_entry(), credit_frames(1))
        return {"sent": sum(c.sent for c in cs),
                "what": "%d conns × an open header block of %d references to a 230-byte entry (%.1f MiB decoded each)" % (
                    conns, CREDIT_REFS, CREDIT_REFS * 230 / MIB), "answer": answer}
    return run


def uploads_connection(port, uploads, size, unit=None, in_flight=1):
    """One h2 connection making `uploads` calls of `size` bytes (request_of_size with `unit`),
    `in_flight` at a time."""
    client = counted_client(port)
    payload = request_of_size(size, unit)
    codes = collections.Counter()
    out = {}
    try:
        started = 0
        while started < uploads or client.pending or len(client.results) < len(client.data):
            while started < uploads and started - len(client.results) < in_flight:
                client.start(GET_ENTITY, payload)
                started += 1
            done = len(client.results)
            client.run(timeout=60, until=done + 1)
        for r in client.results.values():
            codes[str(r[0]) if r[0] != "reset" else "reset %s" % ERRORS.get(r[1], r[1])] += 1
    except Exception as e:  # noqa: BLE001 -- what the server did to the client is the result
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        client.close()
    out.update({"codes": dict(codes), "sent": client.sent_bytes})
    return out


# A well-formed large request: 4 MiB of short fact names (524,288 of 6 bytes), which take the
# decoder many milliseconds, so that the loops hand these calls to other threads.
FACT_UNIT = length_delimited(2, b"fact-0")


def attack_uploads(conns, uploads, in_flight):
    def run(ctx):
        res = in_processes(uploads_connection, [(PORT, uploads, FOUR_MIB, FACT_UNIT, in_flight)] * conns, timeout=300)
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "%d conns × %d well-formed 4 MiB uploads (524,288 fact names each), %d at a time" % (
                    conns, uploads, in_flight),
                "answer": merge_codes(res)}
    return run


def attack_concurrent_uploads(streams):
    """One correct client multiplexing `streams` 4 MiB uploads on one connection, a frame of each in
    turn, as clients share a connection among their calls."""
    def run(ctx):
        res = in_processes(interleaved_connection, [(PORT, streams, FOUR_MIB)], timeout=300)
        return {"sent": sum(r.get("sent", 0) for r in res),
                "what": "1 conn × %d concurrent well-formed 4 MiB uploads, frames interleaved" % streams,
                "answer": merge_codes(res)}
    return run


EVICTION_LOG = "closed to free a descriptor for a new connection"


def attack_last_descriptor(nofile):
    """Connections that say nothing take every descriptor but one; a well-behaved client takes the
    last, and nobody else is waiting: no connection should be closed for a client that does not
    exist. Then a new client comes, and one may be."""
    def run(ctx):
        pid = ctx.server.pid
        silent = []
        while procfs.open_fds(pid) < nofile - 1 and len(silent) < nofile:
            sk = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            silent.append(sk)
            if not h2.greeted(sk, 2.0):
                break  # not accepted: the server has no descriptor left
        time.sleep(0.3)  # older than the moment within which a connection in set-up is spared
        last = h2.connect(PORT)
        status, _, _ = last.unary(1, timeout=5)
        time.sleep(1.0)
        closed = sum(1 for sk in silent if h2.closed_by_server(sk))
        warned = ctx.server.stderr().count(EVICTION_LOG)
        ctx.extra_check = ("eviction", closed == 0 and warned == 0,
                           "%d of %d set-up conns closed for no one, %d WARNING lines" % (closed, len(silent), warned))
        t0 = time.monotonic()
        try:
            new = h2.connect(PORT)
            served = new.unary(1, timeout=5)[0] == 0
            new.close()
        except Exception:  # noqa: BLE001 -- the outcome is the measurement
            served = False
        after = "a new client then %s after %.1f s" % ("served" if served else "NOT served", time.monotonic() - t0)
        last.close()
        for sk in silent:
            sk.close()
        return {"sent": 0, "what": "%d conns in set-up + 1 client taking the last of %d descriptors (call: status %s)" % (
            len(silent), nofile, status), "answer": "%d closed for no one; %s" % (closed, after)}
    return run


# ---- The rows -------------------------------------------------------------------------------------

class Row:
    def __init__(self, key, title, attack, as_mib=None, nofile=None, cpus=None, check_max=False,
                 cgroup_mib=None, env=None):
        self.key, self.title, self.attack = key, title, attack
        self.as_mib = as_mib or LIMIT_ALL or None
        self.nofile, self.cpus, self.check_max = nofile, cpus or CPUS, check_max
        self.cgroup_mib, self.env = cgroup_mib, env


def factor(default, full):
    return "" if FULL or default == full else " [scaled 1/%g]" % (full / default)


def rows():
    r = []
    r.append(Row("1", "4 MiB prefixes, 1,000 streams, --as=%d MiB" % AS_MIB, attack_prefixes(1000), as_mib=AS_MIB))
    n2 = 80000
    r.append(Row("2", "4 MiB prefixes, %d streams, no limit%s" % (n2, factor(n2, 80000)), attack_prefixes(n2)))
    c3 = 20
    r.append(Row("3", "HPACK amplification held, %d conns × 4 streams%s" % (c3, factor(c3, 20)),
                 attack_hpack_held(c3, 4)))
    r.append(Row("4", "refused 16 MiB block then idle, 30 conns", attack_refused_block(30)))
    n5 = 1000000
    r.append(Row("5", "idle streams on 1 conn, up to %d%s" % (n5, factor(n5, 1000000)), attack_idle_streams(n5)))
    s6 = scaled(25, 100)
    r.append(Row("6", "4 MiB requests, 20 conns × %d streams interleaved%s" % (s6, factor(s6, 100)),
                 attack_big_interleaved(20, s6)))
    r.append(Row("7", "unfinished 32 MiB header field, 30 conns", attack_open_field(30, 32 * MIB)))
    r.append(Row("8", "4 MiB of empty repeated strings × 16 calls", attack_empty_repeated(16)))
    n9a = 780000
    r.append(Row("9a", "close of 1 conn with %d idle streams, 1 loop%s" % (n9a, factor(n9a, 780000)),
                 attack_close("idle", n9a), cpus=1, check_max=True))
    n9b = 80000
    r.append(Row("9b", "close of 1 conn with %d 4 MiB buffers, 1 loop%s" % (n9b, factor(n9b, 80000)),
                 attack_close("buffers", n9b), cpus=1, check_max=True))
    r.append(Row("10", "big-request bursts (stall hand-off)", attack_bursts(8, 8, 4, 1 * MIB)))
    nf = scaled(2000, 20000)
    r.append(Row("11", "connections without preface, server nofile %d%s" % (nf, factor(nf, 20000)),
                 attack_no_preface(nf), nofile=nf))
    r.append(Row("12a", "amplifying blocks at %.0f MB/s for %.0f s" % (RATE_MB, SUSTAIN),
                 attack_amp_rate(8, SUSTAIN, RATE_MB)))
    r.append(Row("12b", "rapid reset for %.0f s" % SUSTAIN, attack_rapid_reset(4, SUSTAIN)))
    # The second round of attacks: clients each within their own limits, at most 500 connections,
    # the server on 2 CPUs as it was first attacked.
    r.append(Row("F1a", "17 conns, silent announcements of 4 MiB / 64 KiB, %.0f s" % SILENT,
                 attack_silent_announcements(17, SILENT), cpus=2))
    r.append(Row("F1b", "1 conn, silent announcements, %d MiB cgroup" % CGROUP_MIB,
                 attack_silent_announcements(1, SILENT), cpus=2, cgroup_mib=CGROUP_MIB))
    for key, conns in (("F2a", 4), ("F2b", 8)):
        r.append(Row(key, "%d conns × 4 unread 64 MiB status messages, %d MiB cgroup" % (conns, CGROUP_MIB),
                     attack_unread_replies(conns, 4), cpus=2, cgroup_mib=CGROUP_MIB))
    for key, conns in (("F3a", 1), ("F3b", 4), ("F3c", 16)):
        r.append(Row(key, "16.7 MB unknown-service paths, 1/s on each of %d conn%s, %.0f s" % (
                     conns, "s" if conns > 1 else "", SUSTAIN),
                     attack_long_paths(conns, SUSTAIN), cpus=2, check_max=True))
    r.append(Row("F4a", "rapid reset, 500 conns × %d/s, %.0f s" % (FLOOD_RATE, SUSTAIN),
                 attack_paced_flood("reset", 500, SUSTAIN, FLOOD_RATE), cpus=2))
    r.append(Row("F4d", "rapid reset, 500 conns × %d/s (within each conn's allowance), %.0f s" % (FLOOD_RATE_HIGH, SUSTAIN),
                 attack_paced_flood("reset", 500, SUSTAIN, FLOOD_RATE_HIGH), cpus=2))
    r.append(Row("F4b", "open header blocks within credit, 400 conns", attack_open_blocks_within_credit(400), cpus=2))
    r.append(Row("F4c", "SETTINGS + WINDOW_UPDATE, 500 conns × %d/s, %.0f s" % (FLOOD_RATE, SUSTAIN),
                 attack_paced_flood("settings", 500, SUSTAIN, FLOOD_RATE), cpus=2))
    u5 = scaled(25, 100)
    r.append(Row("F5a", "4 MiB uploads, 20 conns × %d, %d at a time%s" % (u5, UPLOADS_IN_FLIGHT, factor(u5, 100)),
                 attack_uploads(20, u5, UPLOADS_IN_FLIGHT), cpus=2))
    r.append(Row("F5b", "500 concurrent 4 MiB uploads on 1 conn", attack_concurrent_uploads(500), cpus=2))
    r.append(Row("F6a", "last descriptor taken, nobody waiting (nofile 256)", attack_last_descriptor(256),
                 nofile=256, cpus=2, env={"INVENTORY_LOG_SEVERITY": "WARNING"}))
    return r


class Context:
    """What an attack may look at while it runs: the server and what is watched of it, and a
    further target of its own."""

    def __init__(self, server, watch, budget_kib):
        self.server, self.watch = server, watch
        self.budget_kib = budget_kib  # the request memory budget the server sized at start
        self.extra_check = None


def run_row(row):
    print("\n== row %s: %s" % (row.key, row.title), flush=True)
    cgroup = procfs.MemoryCgroup("attack-" + row.key, row.cgroup_mib) if row.cgroup_mib else None
    try:
        server = start_server(row, cgroup)
        return measure_row(row, server, Watch(server, cgroup), cgroup)
    finally:
        if cgroup:
            cgroup.remove()


def start_probes(server):
    """The small-call probe, then the 128 KiB one, each on the event loop that the attacker's first
    connection will land on: the server hands connections to its loops in turn, so one call per
    other loop goes between them."""
    loops = len(server.cpus)
    small = Probe("small")
    for _ in range(loops - 1):
        h2.one_call(PORT)
    large = Probe("large", LARGE_INTERVAL)
    for _ in range(loops - 1):
        h2.one_call(PORT)
    return small, large


def measure_row(row, server, watch, cgroup):
    result = {"row": row.key, "title": row.title, "cmd": server.describe()}
    try:
        h2.one_call(PORT)  # warm up: the first call's allocations are not the attack's
        probe, large = start_probes(server)
        time.sleep(IDLE)  # the probe's latency with nothing else going on
        before = watch.status()
        ctx = Context(server, watch, memory_budget_kib(row.as_mib, cgroup))
        watch.peaks.peak = dict(before)
        t0 = time.monotonic()
        try:
            out = row.attack(ctx)
        except Exception as e:  # noqa: BLE001 -- an attack that cannot finish is reported
            out = {"sent": 0, "what": "attack failed: %s: %s" % (type(e).__name__, e), "answer": ""}
        t_left = time.monotonic()
        time.sleep(SETTLE)
        after = watch.status()
        samples = probe.finish()
        large_samples = large.finish()
        # The attack's window runs on for a second after the attacker left: the server's
        # teardown of what the attacker built is part of what it costs the others.
        start, end = out.get("window", (t0, t_left + AFTERMATH))
        stats = probe_stats(samples, start, end)
        large_stats = probe_stats(large_samples, start, end)
        # The first call also set up the probe's connection: not part of its idle latency.
        baseline = probe_stats(samples[1:], 0, t0)
    finally:
        watch.peaks.stop()
        time.sleep(0.05)
        usage = (cgroup.max_usage(), cgroup.oom_kills()) if cgroup else None
        death = watch.death()
        err = server.stderr()
        server.stop()

    peak = watch.peak
    result.update(out)
    result.update({"before": before, "peak": peak, "after": after, "alive": death is None, "death": death,
                   "stderr_tail": err.strip().splitlines()[-3:], "probe": stats, "probe_idle": baseline,
                   "large": large_stats, "as_mib": row.as_mib, "nofile": row.nofile, "cpus": server.cpus,
                   "cgroup_mib": row.cgroup_mib})
    checks = []
    checks.append(("alive", death is None, death or "alive"))
    if row.as_mib:
        checks.append(("budget", death is None and peak["VmRSS"] <= row.as_mib * 1024,
                       "peak %d MiB vs --as %d MiB%s" % (peak["VmRSS"] // 1024, row.as_mib,
                                                         "" if death is None else ", then died")))
    else:
        budget = ctx.budget_kib
        grew = peak["VmRSS"] - before["VmRSS"]
        checks.append(("budget", grew <= budget, "peak %+d MiB vs a budget of %d MiB" % (grew // 1024, budget // 1024)))
    if cgroup:
        used, kills = usage
        result["cgroup"] = {"max_usage": used, "limit": cgroup.limit, "oom_kills": kills}
        checks.append(("cgroup", kills == 0 and used < cgroup.limit, "max usage %d of %d MiB, %d OOM kill(s)" % (
            used // MIB, cgroup.limit // MIB, kills)))
    if after:
        grew = after["VmRSS"] - before["VmRSS"]
        checks.append(("after", grew <= AFTER_SLACK_KIB, "%+.1f MiB" % (grew / 1024)))
    else:
        checks.append(("after", False, "no server"))
    if row.check_max:
        ok = stats["max"] is not None and stats["max"] <= PROBE_P99_MS and stats["failed"] == 0
        checks.append(("probe", ok, "max %s ms" % fmt_ms(stats["max"])))
    else:
        ok = stats["p99"] is not None and stats["p99"] <= PROBE_P99_MS and stats["failed"] == 0
        checks.append(("probe", ok, "p99 %s ms, %d failed" % (fmt_ms(stats["p99"]), stats["failed"])))
    checks.append(("128k", large_stats["calls"] > 0 and large_stats["failed"] == 0,
                   "%d ok, %d failed" % (large_stats["calls"] - large_stats["failed"], large_stats["failed"])))
    if ctx.extra_check:
        checks.append(ctx.extra_check)
    result["checks"] = [{"name": n, "pass": bool(p), "detail": d} for n, p, d in checks]
    print_row(result)
    return result


def fmt_ms(v):
    return "—" if v is None else ("%.1f" % v if v < 100 else "%.0f" % v)


def mib(kib):
    return "—" if kib is None else ("%.1f" % (kib / 1024) if kib < 100 * 1024 else "%.0f" % (kib / 1024))


def print_row(r):
    b, p, a = r["before"], r["peak"], r["after"]
    print("  server:   %s" % r["cmd"])
    print("  sent:     %s — %s" % (fmt_bytes(r["sent"]), r["what"]))
    print("  answered: %s" % (r["answer"] or "—"))
    print("  RSS MiB:  before %s, peak %s, after %s   (address space peak %.1f GiB)" % (
        mib(b["VmRSS"]), mib(p["VmRSS"]), mib(a["VmRSS"] if a else None), p["VmSize"] / 1024 / 1024))
    print("  threads:  before %d, peak %d, after %s" % (b["Threads"], p["Threads"], a["Threads"] if a else "—"))
    s, i = r["probe"], r["probe_idle"]
    print("  probe:    %d calls, %d failed, p50 %s / p99 %s / max %s ms   (idle before: p50 %s / p99 %s ms)" % (
        s["calls"], s["failed"], fmt_ms(s["p50"]), fmt_ms(s["p99"]), fmt_ms(s["max"]),
        fmt_ms(i["p50"]), fmt_ms(i["p99"])))
    g = r["large"]
    print("  128 KiB:  %d calls, %d ok, %d failed, p50 %s / p99 %s / max %s ms" % (
        g["calls"], g["calls"] - g["failed"], g["failed"], fmt_ms(g["p50"]), fmt_ms(g["p99"]), fmt_ms(g["max"])))
    if r.get("cgroup"):
        cg = r["cgroup"]
        print("  cgroup:   max usage %.0f of %.0f MiB, %d OOM kill(s)" % (
            cg["max_usage"] / MIB, cg["limit"] / MIB, cg["oom_kills"]))
    if not r["alive"]:
        print("  died:     %s; stderr: %s" % (r["death"], " | ".join(r["stderr_tail"]) or "(nothing)"))
    print("  targets:  " + "   ".join("%s %s (%s)" % (c["name"], "PASS" if c["pass"] else "FAIL", c["detail"])
                                      for c in r["checks"]), flush=True)


def _probe_cell(s):
    return "%s/%s/%s%s" % (fmt_ms(s["p50"]), fmt_ms(s["p99"]), fmt_ms(s["max"]),
                           " (%d failed)" % s["failed"] if s["failed"] else "")


# The summing-up table's columns: a heading and what each row shows under it.
TABLE = [
    ("row", lambda r: r["row"]),
    ("attack", lambda r: r["title"]),
    ("sent", lambda r: fmt_bytes(r["sent"])),
    ("peak RSS MiB", lambda r: mib(r["peak"]["VmRSS"])),
    ("RSS before → after MiB", lambda r: "%s → %s" % (mib(r["before"]["VmRSS"]),
                                                     mib(r["after"]["VmRSS"]) if r["after"] else "—")),
    ("threads before/peak/after", lambda r: "%d/%d/%s" % (r["before"]["Threads"], r["peak"]["Threads"],
                                                          r["after"]["Threads"] if r["after"] else "—")),
    ("alive", lambda r: "yes" if r["alive"] else "**no**: " + r["death"]),
    ("probe p50/p99/max ms", lambda r: _probe_cell(r["probe"])),
    ("probe idle p50/p99", lambda r: "%s/%s" % (fmt_ms(r["probe_idle"]["p50"]), fmt_ms(r["probe_idle"]["p99"]))),
    ("128 KiB ok/failed", lambda r: "%d/%d" % (r["large"]["calls"] - r["large"]["failed"], r["large"]["failed"])),
    ("targets", lambda r: " ".join("%s:%s" % (c["name"], "PASS" if c["pass"] else "**FAIL**") for c in r["checks"])),
]


def print_table(results):
    print("\n== attack table (%s sizes; server on %s CPU(s), rows 9a/9b on 1)" % (
        "original" if FULL else "default", CPUS))
    print("| %s |" % " | ".join(heading for heading, _ in TABLE))
    print("|%s" % ("---|" * len(TABLE)))
    for r in results:
        print("| %s |" % " | ".join(cell(r) for _, cell in TABLE))


def main():
    if os.environ.get("ATTACK_NETNS") != "1":
        # Port 50051 is shared with everyone else on the machine: a private network namespace.
        # Not root: a user namespace too (-r), which maps the user to root inside.
        env = dict(os.environ, ATTACK_NETNS="1")
        flags = "-n" if os.geteuid() == 0 else "-rn"
        os.execvpe("unshare", ["unshare", flags, "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if len(ALLOWED) - CPUS >= 3:
        # The attackers keep off the server's CPUs (rows 9a/9b use the last of them) and off the
        # probe's, the one before those.
        os.sched_setaffinity(0, ALLOWED[:-CPUS - 1])
    if not os.path.exists(BIN):
        sys.exit("attack: %s not found (make build)" % BIN)
    # The namespace is private, so nothing else holds port 50051 for long: waiting for it past a
    # minute fails the run.
    servers.port_wait(per_start=60.0, total=float("inf"), fail=True)
    all_rows = rows()
    chosen = [r for r in all_rows if not ROWS or r.key in ROWS]
    if not chosen:
        sys.exit("attack: no row matches ATTACK_ROWS=%s (rows: %s)" % (",".join(ROWS), " ".join(r.key for r in all_rows)))
    print("attack: %s, %d row(s), %s sizes, server pinned to %d CPU(s), RSS watchdog at %d MiB" % (
        BIN, len(chosen), "original" if FULL else "default", CPUS, RSS_CAP_MIB))
    print("load average at the start: %s" % " ".join(procfs.loadavg()))
    started = time.monotonic()
    results = []
    for row in chosen:
        results.append(run_row(row))
    print_table(results)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\nload average at the end: %s" % " ".join(procfs.loadavg()))
    print("%d row(s) in %.0f s; %d with every target met. Details: %s" % (
        len(results), time.monotonic() - started,
        sum(1 for r in results if all(c["pass"] for c in r["checks"])), OUT))
    return 0 if all(all(c["pass"] for c in r["checks"]) for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
