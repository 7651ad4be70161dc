#!/usr/bin/python3
"""make bench: our Inventory server beside nghttpd, in one run, alternating A B A B.

bench/run.sh builds the release binary and the client tools, then runs this. Scenarios:
  a  one core: each server pinned to one CPU, 32 connections x 32 streams on other CPUs, beside
     the floor (bench/h2floor: an HTTP/2 server that decodes nothing and writes a canned reply)
  b  four cores: both pinned to the same four CPUs (nghttpd -n 4), 64 connections x 32 streams
  c  one connection, 100 streams
  d  latency: one connection, one call at a time (bench/h2client times every round trip), beside
     the physical floor: plain TCP round trips of the same sizes (bench/tcpfloor)
  e  RSS per idle connection over BENCH_IDLE_CONNECTIONS handshaken connections
  f  instructions, heap allocations and clock reads per call under callgrind
  g  tail latency under b's load: p50/p99/p99.9 of every call, from h2load --log-file
  h  many connections: BENCH_MANY_CONNECTIONS connections with one call in flight each; req/s and
     RSS per connection
  i  large requests: 1 MiB request messages on 16 connections, MB/s taken in; 4 MiB ones checked
Rows a, b, c, f and h run once per traffic of BENCH_TRAFFIC: h2load's (the same empty request with
byte-identical header blocks on every call) and "mix" (bench/h2client load: what real clients
send, every call with its own deadline, request id, trace context and entity id). Every call is
checked: h2load's failed/errored/timed-out and non-2xx counts, and after every h2load run a sample
of replies verified one by one (status, body, grpc-status trailer) by h2client, which checks every
reply of its own load runs.

The rows are data: table() lists them, each with its runner, its targets and the lines it adds to
the table; main() runs the ones BENCH_SCENARIOS picks and prints what they report.

Usage: bench.py (the whole run, as make bench starts it), or bench.py --plan, which prints the
CPU plan for the CPUs this process may use and exits (2 when they are too few).

Environment (all optional):
  BENCH_SECONDS=5          measured seconds per round in a, b, c
  BENCH_LOAD_SECONDS=3     measured seconds per round in g, h, i (at most BENCH_SECONDS by default)
  BENCH_WARMUP=1           warm-up seconds of the load before each measured round
  BENCH_ROUNDS=5           rounds of A B (at least 3 for a comparison that means something)
  BENCH_LATENCY_SECONDS=3  seconds per round and side in d
  BENCH_IDLE_CONNECTIONS=2000
  BENCH_IDLE_DHAT=1        0 skips the DHAT run that shows where an idle connection's heap goes
  BENCH_CALLGRIND_CALLS=20000
  BENCH_MANY_CONNECTIONS=10000  connections in h
  BENCH_SCENARIOS=abcdefghi which scenarios to run
  BENCH_TRAFFIC=h2load,mix  the traffics of rows a, b, c, f, h: h2load, mix, mix-1k (mix with 1 KiB
                           of unknown fields in every message), fixed (mix's fields, constant values)
  BENCH_BUILD=build/release
  BENCH_OUT=<build>/bench-results   logs, callgrind dumps and profiles
  BENCH_PORT_WAIT=180      seconds to wait for port 50051 to become free
  BENCH_NICE=-10           niceness of the servers and clients (as root), so that other work on a
                           shared machine disturbs the figures less; 0 leaves it alone
"""
import os
import re
import resource
import select
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))  # the launcher and readers the tests use
import callgrind_profile  # noqa: E402
import dhat_live  # noqa: E402
import h2load_summary  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402

PATH = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"
OUR_PORT = 50051  # the binary takes no arguments and always listens here
REQUEST = b"\x00\x00\x00\x00\x00"  # the empty GetEntityRequest, length-prefixed
UNKNOWN_FIELD = 15  # a field number that GetEntityRequest does not have
IDLE_CONN_TARGET = 1536  # bytes of RSS per idle connection
INSTR_PER_CALL_TARGET = 7000
ALLOCS_PER_CALL_TARGET = 1
CLOCK_READS_PER_CALL_TARGET = 1.5  # under mix traffic: about one clock read per loop turn, shared by its calls
FLOOR_TARGET = 1.05  # our latency within 5% of the plain TCP round trip
LARGE_CONNS = 16
SAMPLE_CALLS = 1000  # replies verified one by one after every load run
SAMPLE_STREAMS = 32


def env_num(name, default, kind=float):
    v = os.environ.get(name, "")
    try:
        return kind(v) if v else default
    except ValueError:
        sys.exit("bench: %s=%r is not a number" % (name, v))


SECONDS = env_num("BENCH_SECONDS", 5.0)
LOAD_SECONDS = env_num("BENCH_LOAD_SECONDS", min(3.0, SECONDS))
WARMUP = env_num("BENCH_WARMUP", 1.0)
ROUNDS = env_num("BENCH_ROUNDS", 5, int)
LAT_SECONDS = env_num("BENCH_LATENCY_SECONDS", 3.0)
IDLE_CONNS = env_num("BENCH_IDLE_CONNECTIONS", 2000, int)
IDLE_DHAT = env_num("BENCH_IDLE_DHAT", 1, int)
CG_CALLS = env_num("BENCH_CALLGRIND_CALLS", 20000, int)
PORT_WAIT = env_num("BENCH_PORT_WAIT", 180.0)
MANY_CONNS = env_num("BENCH_MANY_CONNECTIONS", 10000, int)
SCENARIOS = os.environ.get("BENCH_SCENARIOS", "abcdefghi")
TRAFFIC_NAMES = [t for t in os.environ.get("BENCH_TRAFFIC", "h2load,mix").replace(" ", ",").split(",") if t]
BUILD = os.path.join(ROOT, os.environ.get("BENCH_BUILD", "build/release"))
OUT = os.environ.get("BENCH_OUT", os.path.join(BUILD, "bench-results"))
OUR_BIN = os.path.join(BUILD, "inventory")
CLIENT = os.path.join(BUILD, "bench-tools", "h2client")
FLOOR = os.path.join(BUILD, "bench-tools", "tcpfloor")
H2FLOOR = os.path.join(BUILD, "bench-tools", "h2floor")
H2LOAD_LOG = os.path.join(BUILD, "bench-tools", "h2load-log")
NICE = env_num("BENCH_NICE", -10 if os.geteuid() == 0 else 0, int)
LAT_SLICE = 0.5  # seconds per latency slice: A and B alternate this finely, pooled per round and side


def niced(cmd):
    return (["nice", "-n", str(NICE)] if NICE else []) + cmd


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- servers

def start_server(side, cpus, workers, wrapper=(), start_timeout=10.0, floor_sizes=None):
    """One server process pinned to `cpus`, once it listens, its output in a log of OUT: "ours" (on
    port 50051, waited for), "ref" (nghttpd), "floor" (tcpfloor, the plain TCP server of row d,
    answering `floor_sizes` = (request bytes, reply bytes)) or "h2floor" (the HTTP/2 floor of row
    a: no decoding, a canned reply per request), on free ports. `wrapper` runs it under valgrind."""
    os.makedirs(OUT, exist_ok=True)
    options = {"name": side, "cpus": cpus, "nice": NICE, "wrapper": wrapper, "new_session": True,
               "stop_by": "sigterm", "stop_timeout": 20.0, "start_timeout": start_timeout,
               "log": os.path.join(OUT, "%s-%s.log" % (side, "-".join(str(c) for c in cpus[:2])))}
    if side == "ours":
        return servers.binary(path=OUR_BIN, **options)
    commands = {
        "ref": lambda port: ["nghttpd", "--no-tls", "-a", "127.0.0.1", "-n", str(workers), "--trailer",
                             "grpc-status: 0", "-d", docroot(), str(port)],
        "floor": lambda port: [FLOOR, "serve", "--port", str(port), "--request", str(floor_sizes[0]),
                               "--reply", str(floor_sizes[1])],
        "h2floor": lambda port: [H2FLOOR, "--port", str(port), "--threads", str(workers)],
    }
    return servers.on_port(commands[side], **options)


def says_grpc(server):
    """Whether its replies carry a gRPC content-type (nghttpd serves a plain file)."""
    return server.name in ("ours", "h2floor")


_docroot = None


def docroot():
    """nghttpd serves the 5-byte reply message as a file at the method's path."""
    global _docroot
    if _docroot is None:
        _docroot = os.path.join(OUT, "nghttpd-root")
        d = os.path.join(_docroot, os.path.dirname(PATH).lstrip("/"))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(_docroot, PATH.lstrip("/")), "wb") as f:
            f.write(REQUEST)  # the empty reply has the same five bytes as the empty request
    return _docroot


def request_file():
    p = os.path.join(OUT, "request.bin")
    with open(p, "wb") as f:
        f.write(REQUEST)
    return p


# ---------------------------------------------------------------- load and checks

class Window:
    """What the server did over a load's measured window: its CPU seconds (user and system), how
    busy its CPUs were and their steal time, and with sample_rss the peak of its VmRSS."""

    def __init__(self, server, sample_rss=False):
        self.server, self.sample_rss = server, sample_rss
        self.figures = {"cpu": None, "cpu_user": None, "cpu_sys": None, "cpus_busy": None, "steal": None,
                        "rss_peak_kib": None}

    def open(self):
        pid = self.server.pid
        self.c0 = procfs.cpu_seconds(pid)
        self.u0, self.k0 = procfs.cpu_split(pid)
        self.b0, self.s0, self.t0 = procfs.cpu_times(self.server.cpus)
        if self.sample_rss:
            self.figures["rss_peak_kib"] = procfs.rss_kib(pid)
        return self

    def sample(self):
        if self.sample_rss:
            self.figures["rss_peak_kib"] = max(self.figures["rss_peak_kib"], procfs.rss_kib(self.server.pid))

    def hold(self, seconds):
        """Waits out the window, sampling."""
        end = time.time() + seconds
        while time.time() < end:
            time.sleep(max(0.0, min(0.2, end - time.time())))
            self.sample()

    def close(self):
        pid = self.server.pid
        f = self.figures
        f["cpu"] = procfs.cpu_seconds(pid) - self.c0
        u1, k1 = procfs.cpu_split(pid)
        f["cpu_user"], f["cpu_sys"] = u1 - self.u0, k1 - self.k0
        b1, s1, t1 = procfs.cpu_times(self.server.cpus)
        if t1 > self.t0:
            # How busy the server's CPUs were, by anyone: well above the server's own share means
            # that other work on the machine took CPU from it.
            f["cpus_busy"], f["steal"] = (b1 - self.b0) / (t1 - self.t0), (s1 - self.s0) / (t1 - self.t0)
        return f


def client_verdicts(res, server, threads, seconds, client_cpu):
    """Adds the window's figures' client side: the client's own CPU over its run, in cores, and
    whether it was the limit, which it was when it used nearly all its threads, or most of them
    while the server left a good part of its own CPUs unused (a server that is the limit keeps
    them busy)."""
    wall = (seconds + WARMUP) if seconds is not None else None
    client_cores = client_cpu / wall if wall else None
    res["client_cores"] = client_cores
    cpu = res.get("cpu")
    server_share = cpu / (seconds * len(server.cpus)) if cpu is not None and seconds else None
    res["server_share"] = server_share
    res["client_bound"] = client_cores is not None and (
        client_cores >= 0.9 * threads or
        (server_share is not None and server_share < 0.85 and client_cores >= 0.75 * threads))


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def log_load(tag, server, cmd, out):
    with open(os.path.join(OUT, "h2load.log"), "a") as f:
        f.write("### %s %s\n$ %s\n%s\n" % (tag, server.name, " ".join(cmd), out))


class H2Load:
    """h2load: the same empty request, with byte-identical header blocks, on every call. It checks
    statuses only, so a sample of replies is checked one by one after every run."""
    name = "h2load"
    client = "h2load"

    def threads(self, planned, client_cpus, conns):
        return planned

    def run(self, server, client_cpus, conns, streams, threads, seconds=None, calls=None, tag="", extra=(),
            data=None, sample_rss=False):
        """One h2load run; the server's CPU time is sampled over the measured window only. `data` is
        the request body file (the empty message by default), `extra` more h2load options; with
        sample_rss the server's VmRSS is sampled through the measured window and its peak returned
        as rss_peak_kib."""
        url = "http://127.0.0.1:%d%s" % (server.port, PATH)
        cmd = niced(["taskset", "-c", procfs.cpu_list(client_cpus), "h2load", "-c", str(conns), "-m", str(streams),
                     "-t", str(threads), "-H", "content-type: application/grpc", "-H", "te: trailers",
                     "-d", data or request_file()] + list(extra))
        if seconds is not None:
            cmd += ["-D", "%dms" % round(seconds * 1000), "--warm-up-time", "%dms" % round(WARMUP * 1000)]
        else:
            cmd += ["-n", str(calls)]
        cmd.append(url)
        cpu0 = children_cpu()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        win = Window(server, sample_rss)
        if seconds is not None:
            time.sleep(WARMUP)
            win.open().hold(seconds)
            win.close()
        out, _ = p.communicate(timeout=(seconds or 0) + WARMUP + 600)
        log_load(tag, server, cmd, out)
        try:
            res = h2load_summary.parse(out)
        except ValueError:
            log("  h2load output could not be read (exit %d):\n%s" % (p.returncode, out[-2000:]))
            return {"rps": 0.0, "failures": 1, "cpu": win.figures["cpu"], "reasons": ["h2load output unreadable"]}
        res.update(win.figures)
        client_verdicts(res, server, threads, seconds, children_cpu() - cpu0)
        res["reasons"] = []
        if p.returncode != 0:
            res["failures"] += 1
            res["reasons"].append("h2load exited %d" % p.returncode)
        if res["failures"]:
            res["reasons"].append("h2load: %d failed, %d errored, %d timeout, %d non-2xx" %
                                  (res["failed"], res["errored"], res["timeout"], res["non2xx"]))
        return res

    def check(self, server, client_cpus):
        """The replies verified one by one after a run (h2load counts statuses only)."""
        return sample_check(server, client_cpus)


class ClientLoad:
    """bench/h2client load: calls that carry what real clients send (the traffic kinds are listed
    in h2client.cpp), every reply checked by the client itself."""
    client = "h2client"

    def __init__(self, traffic):
        self.name = traffic

    def threads(self, planned, client_cpus, conns):
        # Every client CPU gets a loop: more than h2load needs, since each call is encoded anew.
        return max(1, min(len(client_cpus), conns, 16))

    def run(self, server, client_cpus, conns, streams, threads, seconds=None, calls=None, tag="", extra=(),
            data=None, sample_rss=False):
        """As H2Load.run (the other options are h2load's own and are not taken here); the window is
        the one the client announces on its output."""
        assert not extra and data is None
        cmd = niced(["taskset", "-c", procfs.cpu_list(client_cpus), CLIENT, "load", "--port", str(server.port),
                     "--connections", str(conns), "--streams", str(streams), "--threads", str(threads),
                     "--traffic", self.name] + (["--grpc"] if says_grpc(server) else []))
        if seconds is not None:
            cmd += ["--seconds", "%g" % seconds, "--warmup-seconds", "%g" % WARMUP]
        else:
            cmd += ["--calls", str(calls)]
        cpu0 = children_cpu()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        win = Window(server, sample_rss)
        got = b""
        opened = closed = False
        limit = time.time() + (seconds or 0) + WARMUP + 600
        while not closed and time.time() < limit:
            ready, _, _ = select.select([p.stdout], [], [], 0.2)
            if opened:
                win.sample()
            if not ready:
                continue
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            seen = got.count(b"\n")
            got += chunk
            for line in got.split(b"\n")[seen:got.count(b"\n")]:
                if line == b"window open" and seconds is not None:
                    win.open()
                    opened = True
                elif line == b"window closed":
                    if opened:
                        win.close()
                    closed = True
        try:
            rest, err = p.communicate(timeout=max(1.0, limit - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()
            rest, err = p.communicate()
        rest, err = rest.decode(errors="replace"), err.decode(errors="replace")
        lines = [got.decode(errors="replace")]
        out = "".join(lines) + rest
        log_load(tag, server, cmd, out + err)
        res = {"rps": 0.0, "failures": 0, "reasons": [l for l in err.splitlines() if l.strip()]}
        res.update(win.figures)
        m = re.search(r"load calls=(\d+) failures=(\d+) seconds=([\d.]+) rps=([\d.]+)", out)
        if not m:
            res["failures"] = 1
            res["reasons"].insert(0, "h2client load exited %d without its summary" % p.returncode)
            return res
        done, failures = int(m.group(1)), int(m.group(2))
        res.update({"rps": float(m.group(4)), "done": done, "succeeded": max(0, done - failures),
                    "failures": failures})
        if p.returncode != 0 and not failures:
            res["failures"] = 1
            res["reasons"].append("h2client load exited %d" % p.returncode)
        client_verdicts(res, server, threads, seconds, children_cpu() - cpu0)
        return res

    def check(self, server, client_cpus):
        return {"failures": 0, "reasons": []}  # every call of the run was checked


H2LOAD = H2Load()
LOADS = {"h2load": H2LOAD, "mix": ClientLoad("mix"), "mix-1k": ClientLoad("mix-1k"), "fixed": ClientLoad("fixed")}


def run_client(server, client_cpus, *args):
    """bench/h2client calls ...: every reply verified; returns its figures and failure reasons."""
    cmd = niced(["taskset", "-c", procfs.cpu_list(client_cpus), CLIENT, "calls", "--port", str(server.port)])
    cmd += [str(a) for a in args]
    if says_grpc(server):
        cmd.append("--grpc")
    return client_result(subprocess.run(cmd, capture_output=True, text=True, timeout=600), "h2client")


def run_floor_client(floor, sizes, client_cpus, *args):
    """bench/tcpfloor client ...: plain TCP round trips of the floor's `sizes` (request and reply
    bytes), every reply checked."""
    cmd = niced(["taskset", "-c", procfs.cpu_list(client_cpus), FLOOR, "client", "--port", str(floor.port),
                 "--request", str(sizes[0]), "--reply", str(sizes[1])])
    cmd += [str(a) for a in args]
    return client_result(subprocess.run(cmd, capture_output=True, text=True, timeout=600), "tcpfloor")


def client_result(p, name):
    """The figures that h2client and tcpfloor print, and their failure reasons."""
    res = {"failures": 0, "reasons": []}
    m = re.search(r"calls=(\d+) failures=(\d+) mean_us=([\d.]+) p50_us=([\d.]+) p90_us=([\d.]+) "
                  r"p99_us=([\d.]+) p999_us=([\d.]+) min_us=([\d.]+) max_us=([\d.]+)", p.stdout)
    if not m:
        res["failures"] = 1
        res["reasons"].append("%s: %s" % (name, p.stderr.strip() or "no output"))
        return res
    keys = ["calls", "failures", "mean_us", "p50_us", "p90_us", "p99_us", "p999_us", "min_us", "max_us"]
    for k, v in zip(keys, m.groups()):
        res[k] = float(v)
    res["failures"] = int(res["failures"])
    b = re.search(r"out_bytes_per_call=([\d.]+) in_bytes_per_call=([\d.]+)", p.stdout)
    if b:
        res["out_bytes"], res["in_bytes"] = float(b.group(1)), float(b.group(2))
    res["reasons"] = [l for l in p.stderr.splitlines() if l.strip()]
    if p.returncode != 0 and not res["failures"]:
        res["failures"] = 1
        res["reasons"].append("%s exited %d" % (name, p.returncode))
    return res


def sample_check(server, client_cpus):
    return run_client(server, client_cpus, "--concurrency", SAMPLE_STREAMS, "--calls", SAMPLE_CALLS)


# ---------------------------------------------------------------- layout

MIN_CPUS = 2  # one for the servers, one for the client


class Layout:
    """Which CPUs the servers and the clients get, planned from the CPUs this process may use (its
    affinity mask, as taskset or a cgroup sets it), never beyond them."""

    def __init__(self, cpus=None):
        cpus = sorted(os.sched_getaffinity(0) if cpus is None else cpus)
        self.cpus = cpus
        n = len(cpus)
        self.enough = n >= MIN_CPUS
        if not self.enough:
            return
        self.one = cpus[:1]
        self.one_client = cpus[1:]
        # Four server cores when at least four more are left for the client; fewer on small
        # machines, always leaving the client at least as many CPUs as the servers get.
        self.k = 4 if n >= 8 else max(1, n // 2)
        self.multi = cpus[:self.k]
        self.multi_client = cpus[self.k:]
        self.one_threads = min(8, len(self.one_client))
        self.multi_threads = min(8, len(self.multi_client))
        self.notes = []
        if self.k != 4:
            self.notes.append("only %d CPUs: scenario b runs on %d server core(s) instead of four; %s"
                              % (n, self.k, "its self-scaling targets become %.1fx (h2load) and %.1fx (mix) the "
                                 "one-core figure (0.8 and 0.85 per core)" % (0.8 * self.k, 0.85 * self.k)
                                 if self.k > 1 else "it has no self-scaling target"))
        if self.one_threads < 4:
            self.notes.append("only %d client CPU(s) in scenario a: the client may be the bottleneck"
                              % len(self.one_client))

    def too_few(self):
        return ("bench: needs at least %d CPUs (one for the servers, one for the client); this process may use "
                "%d (CPU %s). Give it more, e.g. taskset -c 0-3 make bench" % (
                    MIN_CPUS, len(self.cpus), procfs.cpu_list(self.cpus) or "none"))

    def describe(self):
        mix = ClientLoad("mix")

        def mix_threads(client, conns):
            return mix.threads(None, client, conns)
        return [
            "CPUs available: %d (%s, this process's affinity mask); load average at start: %s" % (
                len(self.cpus), procfs.cpu_list(self.cpus), procfs.loadavg()),
            "a: servers and the floor on CPU %s (nghttpd -n 1); h2load -c 32 -m 32 -t %d or h2client load with %d "
            "threads on CPUs %s" % (procfs.cpu_list(self.one), self.one_threads, mix_threads(self.one_client, 32),
                                    procfs.cpu_list(self.one_client)),
            "b: servers on CPUs %s (nghttpd -n %d); h2load -c 64 -m 32 -t %d or h2client load with %d threads on "
            "CPUs %s" % (procfs.cpu_list(self.multi), self.k, self.multi_threads, mix_threads(self.multi_client, 64),
                         procfs.cpu_list(self.multi_client)),
            "c, d, e: servers on CPUs %s (nghttpd -n %d); client on CPUs %s" % (
                procfs.cpu_list(self.multi), self.k, procfs.cpu_list(self.multi_client)),
            "f: servers under callgrind on CPU %s (nghttpd -n 1); valgrind runs threads one at a time" % (
                procfs.cpu_list(self.one)),
            "g, h, i: servers on CPUs %s (nghttpd -n %d); h2load -t %d (h: or h2client load with %d threads) on "
            "CPUs %s" % (procfs.cpu_list(self.multi), self.k, self.multi_threads,
                         mix_threads(self.multi_client, MANY_CONNS), procfs.cpu_list(self.multi_client)),
        ] + ["note: " + n for n in self.notes]


# ---------------------------------------------------------------- scenarios

def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


SPOILT_SHARE = 0.10  # other work (or steal) on more than this share of the server CPUs spoils a round


def throughput(tag, title, cpus, workers, client_cpus, conns, streams, threads, saturating, load, floor=False):
    """Rounds of A B (with `floor`, A B F: the HTTP/2 floor takes its turn too). When the servers are
    meant to saturate their CPUs, a round in which other work or steal took more than SPOILT_SHARE
    of them is spoilt: extra rounds (up to ROUNDS more) are run until each side has min(3, ROUNDS)
    clean ones, and the medians are taken over the clean rounds."""
    threads = load.threads(threads, client_cpus, conns)
    log("[%s] %s, %s%s" % (tag, title, load.name, " (h2client load, %d threads)" % threads
                           if load.client != "h2load" else ""))
    contenders = [start_server("ours", cpus, workers), start_server("ref", cpus, workers)]
    if floor:
        contenders.append(start_server("h2floor", cpus, workers))
    runs = {srv.name: [] for srv in contenders}
    want_clean = min(3, ROUNDS)

    def clean(side):
        return [x for x in runs[side] if not x["spoilt"]]
    try:
        r = 0
        while r < ROUNDS or (saturating and r < 2 * ROUNDS and
                             min(len(clean("ours")), len(clean("ref"))) < want_clean):
            r += 1
            for srv in contenders:
                res = load.run(srv, client_cpus, conns, streams, threads, seconds=SECONDS, tag=tag)
                chk = load.check(srv, client_cpus)
                res["failures"] += chk["failures"]
                res["reasons"] += chk["reasons"]
                own = (res.get("cpu") or 0) / (SECONDS * len(cpus))
                taken = (res.get("cpus_busy") or 0) + (res.get("steal") or 0) - own
                # The floor is there for its CPU per call, which others' work on its CPU hardly
                # changes, and it often leaves its CPU to the kernel's loopback work (the client
                # may not keep up with it): its rounds are never judged spoilt, and add none.
                res["spoilt"] = saturating and taken > SPOILT_SHARE and srv.name != "h2floor"
                runs[srv.name].append(res)
                log("  round %d %-7s %10.0f req/s  server cpu %5.2f s (%3.0f%% of its CPUs; busy %3.0f%%, steal %3.0f%%)"
                    "  %s %4.1f of %d cores%s  failures %d%s%s" % (
                        r, srv.name, res["rps"], res.get("cpu") or 0, 100 * own, 100 * (res.get("cpus_busy") or 0),
                        100 * (res.get("steal") or 0), load.client, res.get("client_cores") or 0, threads,
                        " (client-bound)" if res.get("client_bound") else "", res["failures"],
                        "  SPOILT: %.0f%% of the CPUs went elsewhere" % (100 * taken) if res["spoilt"] else "",
                        ("  (" + "; ".join(res["reasons"][:3]) + ")") if res["reasons"] else ""))
    finally:
        for srv in contenders:
            srv.stop()
    out = {"client": load.client, "threads": threads}
    for side, rs in runs.items():
        good = clean(side)
        use = good if len(good) >= want_clean else rs
        rps = median([x["rps"] for x in use])
        cpu = median([x.get("cpu") for x in use])
        out[side] = {"rps": rps, "cpu": cpu, "failures": sum(x["failures"] for x in rs),
                     "rounds": [x["rps"] for x in rs], "clean": len(good), "total": len(rs),
                     "noisy": saturating and len(good) < want_clean,
                     "client_bound": sum(1 for x in use if x.get("client_bound")), "used": len(use),
                     "max_steal": max((x.get("steal") or 0) for x in rs) if rs else 0,
                     "cpu_us_per_call": (cpu / (rps * SECONDS) * 1e6) if rps and cpu else None}
    return out


def latency_stats(samples_ns):
    xs = sorted(samples_ns)
    if not xs:
        return {"mean_us": None, "p50_us": None, "p99_us": None, "p999_us": None, "calls": 0}

    def q(p):
        return xs[min(len(xs) - 1, int(p * (len(xs) - 1) + 0.5))] / 1000.0
    return {"mean_us": sum(xs) / len(xs) / 1000.0, "p50_us": q(0.5), "p99_us": q(0.99), "p999_us": q(0.999),
            "calls": len(xs)}


def latency(layout):
    slices = max(1, int(round(LAT_SECONDS / LAT_SLICE)))
    log("[d] latency: one connection, one call at a time; %d rounds of %d x %g s slices per side, A B "
        "alternating per slice; each round's round trips pooled" % (ROUNDS, slices, LAT_SLICE))
    ours = start_server("ours", layout.multi, layout.k)
    ref = start_server("ref", layout.multi, layout.k)
    floor = None
    client = layout.multi_client[:1]
    sides = ("ours", "ref", "floor")
    per_round = {k: [] for k in sides}
    failures = {k: 0 for k in sides}
    # Each server's user and system CPU over the timed slices, and the round trips timed in them.
    cpu_use = {k: [0.0, 0.0, 0] for k in sides}
    wire = {}
    dump = os.path.join(OUT, "latency.ns")
    try:
        # What one call takes on the wire each way, counted by the client over checked calls; the
        # floor then makes plain TCP round trips of our call's sizes, on the same CPUs.
        for srv in (ours, ref):
            res = run_client(srv, client, "--concurrency", 1, "--calls", 2000, "--warmup", 200)
            failures[srv.name] += res["failures"]
            wire[srv.name] = (res.get("out_bytes"), res.get("in_bytes"))
        if wire["ours"][0] and wire["ours"][1]:
            sizes = (int(round(wire["ours"][0])), int(round(wire["ours"][1])))
            floor = start_server("floor", layout.multi, 1, floor_sizes=sizes)
            log("  one call on the wire, request/reply bytes: ours %.1f/%.1f, ref %s; the floor (tcpfloor, one "
                "write each way) sends %d and answers %d" % (
                    wire["ours"][0], wire["ours"][1],
                    "%.1f/%.1f" % wire["ref"] if wire["ref"][0] else "-", sizes[0], sizes[1]))
        else:
            log("  the size of a call on the wire could not be measured: no floor this run")
        for r in range(ROUNDS):
            this_round = {k: [] for k in sides}
            reasons = {k: [] for k in sides}
            for _ in range(slices):
                for srv in (ours, ref) + ((floor,) if floor else ()):
                    u0, k0 = procfs.cpu_split(srv.pid)
                    if srv.name == "floor":
                        res = run_floor_client(srv, sizes, client, "--seconds", LAT_SLICE, "--warmup", 200, "--dump", dump)
                    else:
                        res = run_client(srv, client, "--concurrency", 1, "--seconds", LAT_SLICE, "--warmup", 200,
                                         "--dump", dump)
                    u1, k1 = procfs.cpu_split(srv.pid)
                    failures[srv.name] += res["failures"]
                    reasons[srv.name] += res["reasons"]
                    if os.path.exists(dump):
                        with open(dump) as f:
                            timed = [int(x) for x in f]
                        this_round[srv.name] += timed
                        os.remove(dump)
                        use = cpu_use[srv.name]
                        use[0] += u1 - u0
                        use[1] += k1 - k0
                        use[2] += len(timed)
            for side in sides if floor else ("ours", "ref"):
                st = latency_stats(this_round[side])
                per_round[side].append(st)
                log("  round %d %-4s mean %7.2f us  p50 %7.2f  p99 %7.2f  p99.9 %7.2f  (%d calls, %d failures)%s"
                    % (r + 1, side, st["mean_us"] or 0, st["p50_us"] or 0, st["p99_us"] or 0,
                       st["p999_us"] or 0, st["calls"], failures[side],
                       ("  (" + "; ".join(reasons[side][:3]) + ")") if reasons[side] else ""))
    finally:
        ours.stop()
        ref.stop()
        if floor:
            floor.stop()
    # Within a round both sides met the same machine, slice by slice; the median over rounds then
    # drops the rounds that a burst of other work spoilt for both.
    out = {}
    for side in sides if floor else ("ours", "ref"):
        out[side] = {k: median([st[k] for st in per_round[side]]) for k in ("mean_us", "p50_us", "p99_us")}
        out[side]["failures"] = failures[side]
        u, k, n = cpu_use[side]
        # Warm-up round trips are not timed but cost CPU too: an upper bound, alike for every side.
        out[side]["user_us"] = u * 1e6 / n if n else None
        out[side]["sys_us"] = k * 1e6 / n if n else None
    if floor:
        out["floor"]["sizes"] = sizes
    out["wire"] = wire
    return out


def hold_idle(srv, layout):
    """Opens IDLE_CONNS handshaken connections; returns (holder, ok, reason). Release with release_idle."""
    cmd = niced(["taskset", "-c", procfs.cpu_list(layout.multi_client), CLIENT, "idle", "--port", str(srv.port),
                 "--connections", str(IDLE_CONNS)])
    holder = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    line = holder.stdout.readline().strip()
    ok = line == "ready %d" % IDLE_CONNS
    return holder, ok, "" if ok else "idle connections: got %r" % line


def release_idle(holder):
    holder.stdin.write("\n")
    holder.stdin.flush()
    _, err = holder.communicate(timeout=60)
    return err.strip()


def idle_rss(layout):
    log("[e] RSS per idle connection: %d connections that completed the HTTP/2 handshake" % IDLE_CONNS)
    out = {}
    for side in ("ours", "ref"):
        srv = start_server(side, layout.multi, layout.k)
        try:
            # Warm every loop and worker first, so buffers shared per loop count in the baseline.
            warm = H2LOAD.run(srv, layout.multi_client, 16, 8, min(4, len(layout.multi_client)),
                              calls=20000, tag="e-warmup")
            time.sleep(0.5)
            before = procfs.rss_kib(srv.pid)
            holder, ok, reason = hold_idle(srv, layout)
            time.sleep(0.5)  # let the server settle after the last handshake
            after = procfs.rss_kib(srv.pid)
            err = release_idle(holder)
            per = (after - before) * 1024.0 / IDLE_CONNS
            failures = warm["failures"] + (0 if ok else 1)
            reasons = warm["reasons"] + ([] if ok else [reason + " " + err])
            out[side] = {"before_kib": before, "after_kib": after, "bytes_per_conn": per, "failures": failures}
            log("  %-4s VmRSS %d KiB -> %d KiB: %.0f bytes per connection%s" % (
                side, before, after, per, ("  (" + "; ".join(reasons) + ")") if reasons else ""))
        finally:
            srv.stop()
    if IDLE_DHAT:
        out["ours"]["dhat"] = idle_heap_sites(layout)
    return out


def idle_heap_sites(layout):
    """Our server under DHAT with the idle connections open: the heap each one holds, by site."""
    path = os.path.join(OUT, "dhat.ours.json")
    if os.path.exists(path):
        os.remove(path)
    wrapper = ["valgrind", "--tool=dhat", "--dhat-out-file=" + path]
    srv = start_server("ours", layout.multi, layout.k, wrapper=wrapper, start_timeout=90.0)
    try:
        run_client(srv, layout.multi_client, "--concurrency", 16, "--calls", 2000)
        holder, ok, reason = hold_idle(srv, layout)
        release_idle(holder)
    finally:
        srv.stop()  # DHAT writes its profile as the process ends
    if not ok or not os.path.exists(path):
        log("  DHAT run failed: %s" % (reason or "no profile written"))
        return None
    rows, total = dhat_live.per_connection_sites(path, IDLE_CONNS)
    text = dhat_live.format_sites(rows, total, IDLE_CONNS)
    with open(os.path.join(OUT, "idle-heap-ours.txt"), "w") as f:
        f.write(text + "\n")
    return text


def callgrind(layout, load):
    """Both servers under callgrind, one after the other: instructions, heap allocations and clock
    reads per call over CG_CALLS calls after a warm-up, and where they go."""
    log("[f] instructions per call under callgrind: %d calls on 4 connections x 16 streams, %s" % (CG_CALLS, load.name))
    # h2load's files keep their old names; another traffic's carry its name.
    stem = "" if load is H2LOAD else load.name + "."
    out = {}
    for side in ("ours", "ref"):
        dump = os.path.join(OUT, "callgrind.%s%s" % (stem, side))
        for old in os.listdir(OUT):
            if old.startswith("callgrind.%s%s" % (stem, side)):
                os.remove(os.path.join(OUT, old))
        wrapper = ["valgrind", "--tool=callgrind", "--dump-instr=yes", "--callgrind-out-file=" + dump]
        srv = start_server(side, layout.one, 1, wrapper=wrapper, start_timeout=90.0)
        try:
            warm = load.run(srv, layout.one_client, 4, 16, 1, calls=2000, tag="f-warmup")
            subprocess.run(["callgrind_control", "--zero", str(srv.pid)], capture_output=True, check=True)
            res = load.run(srv, layout.one_client, 4, 16, 1, calls=CG_CALLS, tag="f")
            subprocess.run(["callgrind_control", "--dump", str(srv.pid)], capture_output=True, check=True)
            part = dump + ".1"
            for _ in range(100):
                if os.path.exists(part) and os.path.getsize(part) > 0:
                    break
                time.sleep(0.1)
            chk = load.check(srv, layout.one_client)
        finally:
            srv.stop()
        failures = warm["failures"] + res["failures"] + chk["failures"]
        calls = res.get("succeeded", 0)
        if res.get("done") != CG_CALLS:
            failures += 1
        prof = callgrind_profile.parse(part)
        report = callgrind_profile.format_profile(prof, calls, top=30)
        with open(os.path.join(OUT, "profile-%s%s.txt" % (stem.replace(".", "-"), side)), "w") as f:
            f.write(report + "\n")
        ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", part], capture_output=True, text=True)
        with open(os.path.join(OUT, "annotate-%s%s.txt" % (stem.replace(".", "-"), side)), "w") as f:
            f.write(ann.stdout)
        out[side] = {"ir_per_call": prof.total_ir / calls if calls else None,
                     "allocs_per_call": prof.allocations / calls if calls else None,
                     "clocks_per_call": prof.clock_reads / calls if calls else None,
                     "threads_started": sum(n for f, n in prof.calls_to.items() if f.startswith("pthread_create")),
                     "failures": failures, "profile": prof, "calls": calls,
                     "profile_file": "profile-%s%s.txt" % (stem.replace(".", "-"), side)}
        log("  %-4s %.0f instructions per call, %.2f heap allocations per call, %.2f clock reads per call%s" % (
            side, out[side]["ir_per_call"] or 0, out[side]["allocs_per_call"] or 0, out[side]["clocks_per_call"] or 0,
            ("  (failures: %s)" % "; ".join(warm["reasons"] + res["reasons"] + chk["reasons"]))
            if failures else ""))
    return out


def h2load_log_stats(path):
    """Percentiles of every call in an h2load --log-file (bench/h2load-log reads it: millions of lines)."""
    p = subprocess.run([H2LOAD_LOG, path], capture_output=True, text=True, timeout=600)
    m = re.search(r"calls=(\d+) non200=(\d+) mean_us=([\d.]+) p50_us=([\d.]+) p99_us=([\d.]+) "
                  r"p999_us=([\d.]+) max_us=(\d+)", p.stdout)
    if p.returncode != 0 or not m:
        return None
    keys = ["calls", "non200", "mean_us", "p50_us", "p99_us", "p999_us", "max_us"]
    st = {k: float(v) for k, v in zip(keys, m.groups())}
    st["calls"], st["non200"] = int(st["calls"]), int(st["non200"])
    return st


def tail_latency(layout):
    """Row b's load, with every call's latency logged by h2load."""
    log("[g] tail latency under load: b's load (h2load -c 64 -m 32 -t %d, servers on CPUs %s) with h2load "
        "--log-file: p50/p99/p99.9 of every call in the measured window; %d rounds of A B" % (
            layout.multi_threads, procfs.cpu_list(layout.multi), ROUNDS))
    # A run logs millions of lines: memory-backed storage keeps the disk out of the measurement.
    logdir = "/dev/shm" if os.access("/dev/shm", os.W_OK) else OUT
    path = os.path.join(logdir, "bench-calls-%d.log" % os.getpid())
    ours = start_server("ours", layout.multi, layout.k)
    ref = start_server("ref", layout.multi, layout.k)
    runs = {"ours": [], "ref": []}
    try:
        for r in range(ROUNDS):
            for srv in (ours, ref):
                if os.path.exists(path):
                    os.remove(path)
                res = H2LOAD.run(srv, layout.multi_client, 64, 32, layout.multi_threads, seconds=LOAD_SECONDS,
                                 tag="g", extra=["--log-file=" + path])
                st = h2load_log_stats(path) if os.path.exists(path) else None
                if os.path.exists(path):
                    os.remove(path)
                chk = sample_check(srv, layout.multi_client)
                res["failures"] += chk["failures"]
                res["reasons"] += chk["reasons"]
                if st is None:
                    res["failures"] += 1
                    res["reasons"].append("h2load's log could not be read")
                    st = {"calls": 0, "non200": 0, "p50_us": None, "p99_us": None, "p999_us": None}
                elif st["non200"]:
                    res["failures"] += st["non200"]
                    res["reasons"].append("%d logged calls without :status 200" % st["non200"])
                res.update({k: st[k] for k in ("calls", "p50_us", "p99_us", "p999_us")})
                res["own"] = (res["cpu"] or 0) / (LOAD_SECONDS * len(layout.multi))
                runs[srv.name].append(res)
                log("  round %d %-4s p50 %7s us  p99 %7s  p99.9 %7s  (%d calls, %.0f req/s; server used %3.0f%% of "
                    "its CPUs; h2load %4.1f of %d cores%s)  failures %d%s" % (
                        r + 1, srv.name, fmt(res["p50_us"]), fmt(res["p99_us"]), fmt(res["p999_us"]), res["calls"],
                        res["rps"], 100 * res["own"], res.get("client_cores") or 0, layout.multi_threads,
                        ", client-bound" if res.get("client_bound") else "", res["failures"],
                        ("  (" + "; ".join(res["reasons"][:3]) + ")") if res["reasons"] else ""))
    finally:
        ours.stop()
        ref.stop()
        if os.path.exists(path):
            os.remove(path)
    out = {}
    for side, rs in runs.items():
        out[side] = {k: median([x.get(k) for x in rs]) for k in ("p50_us", "p99_us", "p999_us", "rps", "own")}
        out[side]["failures"] = sum(x["failures"] for x in rs)
        out[side]["client_bound"] = sum(1 for x in rs if x.get("client_bound"))
    return out


def raise_descriptor_limit(want):
    """Raises this process's descriptor limit (inherited by the servers and clients it starts) to
    `want`; returns the old limits to restore, or None when it cannot be raised."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    soft, hard = old
    if soft == resource.RLIM_INFINITY or soft >= want:
        return old
    new_hard = hard if hard == resource.RLIM_INFINITY or hard >= want else want  # above hard: root only
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, new_hard))
    except (ValueError, OSError):
        return None
    return old


def many_connections(layout, load):
    """MANY_CONNS connections, one call in flight on each: req/s, and the server's RSS per connection."""
    want = MANY_CONNS + 1024  # the connections plus the listeners, epoll and the client's own descriptors
    old = raise_descriptor_limit(want)
    if old is None:
        log("[h] many connections: SKIPPED: %d connections need %d descriptors per process; the limit is %d and "
            "cannot be raised here (run as root, or raise ulimit -n)" % (
                MANY_CONNS, want, resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
        return None
    threads = load.threads(layout.multi_threads, layout.multi_client, MANY_CONNS)
    log("[h] many connections, %s: %d connections, %s threads, one call in flight on each connection; servers on "
        "CPUs %s (nghttpd -n %d), started afresh for every run; RSS per connection = (peak VmRSS in the measured "
        "window - VmRSS after a warm-up) / %d; descriptor limit %d for servers and client" % (
            load.name, MANY_CONNS, threads, procfs.cpu_list(layout.multi), layout.k, MANY_CONNS, want))
    runs = {"ours": [], "ref": []}
    srv = None
    try:
        for r in range(ROUNDS):
            for side in ("ours", "ref"):
                # A fresh server each round: what a server keeps after its connections close (the
                # allocator's free lists) would otherwise make each round's peak start higher.
                srv = start_server(side, layout.multi, layout.k)
                # As in e: warm every loop and worker first, so buffers shared per loop count in the baseline.
                warm = load.run(srv, layout.multi_client, 16, 8, min(4, len(layout.multi_client)), calls=20000,
                                tag="h-warmup")
                time.sleep(0.5)
                before = procfs.rss_kib(srv.pid)
                res = load.run(srv, layout.multi_client, MANY_CONNS, 1, threads, seconds=LOAD_SECONDS, tag="h",
                               sample_rss=True)
                chk = load.check(srv, layout.multi_client)
                after = procfs.rss_kib(srv.pid)  # the connections are closed by now
                srv.stop()
                srv = None
                res["failures"] += warm["failures"] + chk["failures"]
                res["reasons"] += warm["reasons"] + chk["reasons"]
                res["per_conn"] = ((res["rss_peak_kib"] - before) * 1024.0 / MANY_CONNS
                                   if res.get("rss_peak_kib") is not None else None)
                runs[side].append(res)
                log("  round %d %-4s %10.0f req/s  VmRSS %d KiB after warm-up -> peak %s KiB: %s bytes per connection; "
                    "%d KiB once they closed  server cpu %5.2f s  %s %4.1f of %d cores%s  failures %d%s" % (
                        r + 1, side, res["rps"], before, fmt(res.get("rss_peak_kib")), fmt(res["per_conn"]), after,
                        res.get("cpu") or 0, load.client, res.get("client_cores") or 0, threads,
                        " (client-bound)" if res.get("client_bound") else "", res["failures"],
                        ("  (" + "; ".join(res["reasons"][:3]) + ")") if res["reasons"] else ""))
    finally:
        if srv is not None:
            srv.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, old)
    out = {"client": load.client}
    for side, rs in runs.items():
        calls = [x["rps"] * LOAD_SECONDS for x in rs]
        out[side] = {"rps": median([x["rps"] for x in rs]), "per_conn": median([x["per_conn"] for x in rs]),
                     "rounds": [x["rps"] for x in rs],
                     # the server's CPU per call over the measured window, in microseconds
                     "user_us": median([x["cpu_user"] * 1e6 / c for x, c in zip(rs, calls) if c and x.get("cpu_user") is not None]),
                     "sys_us": median([x["cpu_sys"] * 1e6 / c for x, c in zip(rs, calls) if c and x.get("cpu_sys") is not None]),
                     "failures": sum(x["failures"] for x in rs),
                     "client_bound": sum(1 for x in rs if x.get("client_bound"))}
    return out


def varint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def large_request_file(size):
    """A request body of one gRPC message of exactly `size` bytes: GetEntityRequest with a single
    length-delimited field that its schema does not have, which the server must still decode."""
    path = os.path.join(OUT, "request-%dMiB.bin" % (size >> 20))
    key = varint(UNKNOWN_FIELD << 3 | 2)
    n = size - len(key) - len(varint(size))
    while len(key) + len(varint(n)) + n < size:
        n += 1
    msg = key + varint(n) + bytes((i * 7 + 3) & 0xFF for i in range(256)) * (n // 256) + b"\x01" * (n % 256)
    assert len(msg) == size
    with open(path, "wb") as f:
        f.write(b"\x00" + size.to_bytes(4, "big") + msg)
    return path


def large_requests(layout):
    body1 = large_request_file(1 << 20)
    body4 = large_request_file(4 << 20)  # the receive limit: the largest message a request may carry
    body_bytes = os.path.getsize(body1)
    threads = min(layout.multi_threads, LARGE_CONNS)
    log("[i] large requests: 1 MiB request messages (an unknown length-delimited field), h2load -c %d -m 1 -t %d; "
        "servers on CPUs %s (nghttpd -n %d); MB/s of request bodies taken in; then 4 MiB requests checked one by one"
        % (LARGE_CONNS, threads, procfs.cpu_list(layout.multi), layout.k))
    ours = start_server("ours", layout.multi, layout.k)
    ref = start_server("ref", layout.multi, layout.k)
    runs = {"ours": [], "ref": []}
    big = {}
    try:
        for r in range(ROUNDS):
            for srv in (ours, ref):
                res = H2LOAD.run(srv, layout.multi_client, LARGE_CONNS, 1, threads, seconds=LOAD_SECONDS, tag="i",
                                 data=body1)
                chk = run_client(srv, layout.multi_client, "--concurrency", 4, "--calls", 16, "--body", body1)
                res["failures"] += chk["failures"]
                res["reasons"] += chk["reasons"]
                res["mbps"] = res["rps"] * body_bytes / 1e6
                runs[srv.name].append(res)
                log("  round %d %-4s %8.1f MB/s (%6.1f req/s)  server cpu %5.2f s  h2load %4.1f of %d cores%s  "
                    "failures %d%s" % (
                        r + 1, srv.name, res["mbps"], res["rps"], res["cpu"] or 0, res.get("client_cores") or 0,
                        threads, " (client-bound)" if res.get("client_bound") else "", res["failures"],
                        ("  (" + "; ".join(res["reasons"][:3]) + ")") if res["reasons"] else ""))
        for srv in (ours, ref):
            chk = run_client(srv, layout.multi_client, "--concurrency", 2, "--calls", 8, "--body", body4)
            big[srv.name] = chk
            log("  %-4s 4 MiB requests: %d of 8 replies checked and correct%s" % (
                srv.name, int(chk.get("calls", 0)) - chk["failures"] if chk.get("calls") else 0,
                ("  (" + "; ".join(chk["reasons"][:3]) + ")") if chk["reasons"] else ""))
    finally:
        ours.stop()
        ref.stop()
    out = {}
    for side, rs in runs.items():
        ok4 = int(big[side].get("calls", 0)) - big[side]["failures"] if side in big and big[side].get("calls") else 0
        out[side] = {"mbps": median([x["mbps"] for x in rs]), "failures": sum(x["failures"] for x in rs),
                     "big_ok": max(0, ok4), "big_failures": big[side]["failures"] if side in big else 1,
                     "client_bound": sum(1 for x in rs if x.get("client_bound"))}
    return out


# ---------------------------------------------------------------- the table's lines

def verdict(ok, failures):
    if failures:
        return "FAIL (calls failed)"
    if ok is None:
        return "n/a"
    return "PASS" if ok else "FAIL"


def fmt(v, form="%.0f"):
    return "-" if v is None else form % v


def ratio(a, b):
    return a / b if a and b else None


def throughput_verdict(ok, o, r, client="h2load"):
    """The verdict of a throughput target, ours `o` against the reference `r`; None when the row
    has no target and no call failed."""
    if ok is None and not o["failures"]:
        return None
    v = verdict(ok, o["failures"])
    if v == "FAIL" and 2 * o["client_bound"] > o.get("used", ROUNDS):
        v = "n/a (%s was the limit)" % client  # our figure is only a floor: the miss proves nothing
    if r["failures"]:
        v += " (ref had failures)"
    return v


class Columns:
    """A table's columns as data: each a heading, a width, an alignment ("<" left, ">" right) and
    the spaces before it. A line fills the first columns it has cells for."""

    def __init__(self, *columns):
        self.columns = columns

    def render(self, cells):
        return "".join(" " * gap + (cell.ljust(width) if align == "<" else cell.rjust(width))
                       for (_, width, align, gap), cell in zip(self.columns, cells))

    def header(self):
        return self.render([heading for heading, _, _, _ in self.columns])

    def blank(self, n):
        """The first `n` columns left empty: what a note under their figures starts with."""
        return self.render([""] * n)


# Throughput lines give req/s with the servers' CPU; figure lines any other figure.
THROUGHPUT = Columns(
    ("scenario", 30, "<", 0), ("ours req/s", 11, ">", 1), ("ref req/s", 11, ">", 1), ("ratio", 6, ">", 1),
    ("fail ours", 9, ">", 1), ("fail ref", 9, ">", 1), ("CPU s ours", 9, ">", 1), ("CPU s ref", 8, ">", 1),
    ("us/call", 8, ">", 1), ("target", 26, "<", 2), ("result", 0, "<", 1))
FIGURES = Columns(
    ("scenario", 30, "<", 0), ("ours", 14, ">", 1), ("ref", 14, ">", 1), ("ratio", 8, ">", 1),
    ("fail ours", 9, ">", 1), ("fail ref", 9, ">", 1), ("target", 26, "<", 2), ("result", 0, "<", 1))


class Line:
    """One line of the table: its cells under `columns`, already formatted, and its verdict. A line
    whose verdict is None has no target and is not counted."""

    def __init__(self, columns, cells, verdict):
        self.columns, self.cells, self.verdict = columns, cells, verdict

    @property
    def text(self):
        return self.columns.render(self.cells)


def throughput_line(label, o, r, target, v):
    us = "%s/%s" % (fmt(o["cpu_us_per_call"], "%.2f"), fmt(r["cpu_us_per_call"], "%.2f"))
    return Line(THROUGHPUT, [label, fmt(o["rps"]), fmt(r["rps"]), fmt(ratio(o["rps"], r["rps"]), "%.2f"),
                             "%d" % o["failures"], "%d" % r["failures"], fmt(o["cpu"], "%.2f"), fmt(r["cpu"], "%.2f"),
                             us, target or "-", v or "-"], v)


def figure_line(label, ours, ref, q, fail_ours, fail_ref, target, v):
    """A line of figures already formatted."""
    return Line(FIGURES, [label, ours, ref, q, "%d" % fail_ours, "%d" % fail_ref, target or "-", v or "-"], v)


def info(label, ours, ref, q=""):
    """A figure line with no target: only its figures."""
    return Line(FIGURES, [label, ours, ref, q], None)


def client_bound_notes(row, why="", client="h2load"):
    return ["  note: %s%s was saturated in %d of %d %s rounds: that side's figure is bounded by the client"
            % (client, why, row[side]["client_bound"], row[side].get("used", ROUNDS), side)
            for side in ("ours", "ref", "h2floor") if side in row and row[side]["client_bound"]]


def print_table(items):
    """Prints the lines and notes in order, a header above each run of lines of one kind; returns
    the verdicts."""
    verdicts, columns = [], None
    for item in items:
        if not isinstance(item, Line):
            log(item)
            continue
        if item.columns is not columns:
            if columns is not None:
                log("")
            log(item.columns.header())
            log("-" * len(item.columns.header()))
            columns = item.columns
        log(item.text)
        if item.verdict is not None:
            verdicts.append(item.verdict)
    return verdicts


# ---------------------------------------------------------------- the rows

class Row:
    """One row of make bench. `letter` is what BENCH_SCENARIOS picks; `key` names its result (the
    letter, and for a row run once per traffic, the traffic too, as in "a mix"); `run(ctx)` measures
    and returns the result (None: skipped); `report(ctx, key, result)` returns the row's lines and
    notes, and so holds its targets. A row with `load_seconds` measures rounds of LOAD_SECONDS
    rather than SECONDS."""

    def __init__(self, letter, key, run, report, load_seconds=False):
        self.letter, self.key, self.run, self.report = letter, key, run, report
        self.load_seconds = load_seconds


class Context:
    """What the rows share: the CPU plan, and every result so far, by row key (row b's scaling
    target reads row a's)."""

    def __init__(self, layout):
        self.layout = layout
        self.results = {}


def twin_key(letter, load):
    return letter if load is H2LOAD else "%s %s" % (letter, load.name)


class VsRef:
    """ours >= factor x the reference's req/s."""

    def __init__(self, factor):
        self.factor = factor

    def evaluate(self, ctx, key, res):
        q = ratio(res["ours"]["rps"], res["ref"]["rps"])
        return ">= %.1fx ref" % self.factor, q is not None and q >= self.factor, None


class VsOwnRow:
    """ours >= per_core x the server cores of this row x our req/s in row `letter` (same traffic):
    how our server scales from one core to several. None when that row did not run or there is
    only one core."""

    def __init__(self, letter, per_core):
        self.letter, self.per_core = letter, per_core

    def evaluate(self, ctx, key, res):
        base = self.letter + key[1:]  # the same traffic's row
        other = ctx.results.get(base)
        if ctx.layout.k <= 1 or other is None:
            return None
        want = self.per_core * ctx.layout.k
        scale = ratio(res["ours"]["rps"], other["ours"]["rps"])
        note = THROUGHPUT.blank(4) + "   ours (%s) / ours (%s) = %s" % (key, base, fmt(scale, "%.2fx"))
        return ">= %.2gx (%s)" % (want, self.letter), scale is not None and scale >= want, note


# The targets of the rows that run once per traffic. h2load sends the same request with
# byte-identical header blocks on every call, so every per-connection cache of the server hits:
# its figures are the best case. Under mix every call differs as real clients' calls do; that is
# what the server is held to. Traffics missing here (fixed, mix-1k) are measured with no target.
THROUGHPUT_TARGETS = {
    ("a", "h2load"): [VsRef(3.0)],
    ("a", "mix"): [VsRef(3.5)],
    ("b", "h2load"): [VsRef(1.0), VsOwnRow("a", 0.8)],  # 3.2x row a on four cores
    ("b", "mix"): [VsOwnRow("a", 0.85)],  # 3.4x row a on four cores, the client not the limit
    ("c", "h2load"): [VsRef(2.0)],
    ("c", "mix"): [VsRef(2.0)],
}
CALLGRIND_TARGETS = {  # per call: instructions, heap allocations, clock reads (None: no target)
    "h2load": (INSTR_PER_CALL_TARGET, ALLOCS_PER_CALL_TARGET, None),
    "mix": (INSTR_PER_CALL_TARGET, ALLOCS_PER_CALL_TARGET, CLOCK_READS_PER_CALL_TARGET),
}
MANY_CONNS_TARGETS = {  # req/s >= x ref, RSS per connection <= y ref
    "h2load": (1.5, 0.25),
    "mix": (1.5, 0.25),
}


def report_throughput(label, targets, saturating):
    def report(ctx, key, res):
        o, r = res["ours"], res["ref"]
        texts, oks, notes = [], [], []
        for t in targets:
            got = t.evaluate(ctx, key, res)
            if got is None:
                continue
            texts.append(got[0])
            oks.append(got[1])
            if got[2]:
                notes.append(got[2])
        v = throughput_verdict(all(oks) if oks else None, o, r, res["client"])
        items = [throughput_line(label, o, r, ", ".join(texts), v)]
        steal = max(o["max_steal"], r["max_steal"])
        if steal > 0.05:
            items.append("  note: the hypervisor took up to %.0f%% of the server CPUs (steal time) in some rounds: "
                         "those rounds ran slower" % (100 * steal))
        sides = [s for s in ("ours", "ref", "h2floor") if s in res]
        if saturating:
            items.append("  medians over the clean rounds: %s%s" % (
                ", ".join("%s %d of %d" % (s, res[s]["clean"], res[s]["total"]) for s in sides),
                "; too few clean rounds, so over all rounds: NOISY, rerun on a quieter machine"
                if any(res[s]["noisy"] for s in sides) else ""))
        for side in sides:
            if res[side]["client_bound"]:
                items.append("  note: %s was the limit in %d of %d %s rounds (it used nearly all its threads, or "
                             "most of them while the server left 15%% or more of its CPUs unused): that side's "
                             "figure is a floor" % (res["client"], res[side]["client_bound"], res[side]["used"], side))
        fl = res.get("h2floor")
        if fl:
            # What a call costs above the least an HTTP/2 server can do for it.
            items.append("  floor (h2floor: frame headers walked, a canned reply): %s req/s, %s us of CPU per call; "
                         "ours takes %s its CPU per call, the ref %s" % (
                             fmt(fl["rps"]), fmt(fl["cpu_us_per_call"], "%.2f"),
                             fmt(ratio(o["cpu_us_per_call"], fl["cpu_us_per_call"]), "%.1fx"),
                             fmt(ratio(r["cpu_us_per_call"], fl["cpu_us_per_call"]), "%.1fx")))
        items += notes
        items.append("  per-round req/s: %s" % "; ".join(
            "%s %s" % (s, "/".join(fmt(x) for x in res[s]["rounds"])) for s in sides))
        return items
    return report


def report_latency(ctx, key, res):
    o, r = res["ours"], res["ref"]
    items = []
    for label, k in (("(d) latency mean, us", "mean_us"), ("(d) latency p99, us", "p99_us")):
        ok = o[k] is not None and r[k] is not None and o[k] <= r[k]
        v = verdict(ok, o["failures"]) + (" (ref had failures)" if r["failures"] else "")
        items.append(figure_line(label, fmt(o[k], "%.2f"), fmt(r[k], "%.2f"), fmt(ratio(o[k], r[k]), "%.2f"),
                                 o["failures"], r["failures"], "<= ref", v))
    items.append(info("(d) latency p50, us", fmt(o["p50_us"], "%.2f"), fmt(r["p50_us"], "%.2f")))
    fl = res.get("floor")
    if fl:
        items.append(FIGURES.render(["(d) TCP floor, us"]) + " mean %.2f, p99 %.2f, p50 %.2f (plain TCP, %d B request "
                     "and %d B reply, one write each way; %d failures)" % (
                         fl["mean_us"] or 0, fl["p99_us"] or 0, fl["p50_us"] or 0, fl["sizes"][0], fl["sizes"][1],
                         fl["failures"]))
        for label, k in (("(d) mean / TCP floor", "mean_us"), ("(d) p99 / TCP floor", "p99_us")):
            qo, qr = ratio(o[k], fl[k]), ratio(r[k], fl[k])
            ok = qo is not None and qo <= FLOOR_TARGET
            v = verdict(ok, o["failures"] + fl["failures"]) + (" (ref had failures)" if r["failures"] else "")
            items.append(figure_line(label, fmt(qo, "%.3f"), fmt(qr, "%.3f"), "", o["failures"], r["failures"],
                                     "ours <= %.2fx floor" % FLOOR_TARGET, v))
        if None not in (o.get("user_us"), o.get("sys_us"), fl.get("user_us"), fl.get("sys_us")):
            # Where a round trip above the floor goes: the server's own CPU per call beside the
            # floor server's (its blocking read and write), both on the same CPUs.
            items.append("  server CPU per round trip, us: ours user %.2f + system %.2f, floor user %.2f + system "
                         "%.2f, ref user %.2f + system %.2f" % (o["user_us"], o["sys_us"], fl["user_us"],
                                                                fl["sys_us"], r.get("user_us") or 0,
                                                                r.get("sys_us") or 0))
    return items


def report_idle(ctx, key, res):
    o, r = res["ours"], res["ref"]
    ok = o["bytes_per_conn"] <= IDLE_CONN_TARGET
    items = [figure_line("(e) RSS per idle conn, B", fmt(o["bytes_per_conn"]), fmt(r["bytes_per_conn"]),
                         fmt(ratio(o["bytes_per_conn"], r["bytes_per_conn"]), "%.2f"), o["failures"], r["failures"],
                         "<= %d B" % IDLE_CONN_TARGET, verdict(ok, o["failures"])),
             info("    VmRSS before -> after", "%d->%d KiB" % (o["before_kib"], o["after_kib"]),
                  "%d->%d KiB" % (r["before_kib"], r["after_kib"]))]
    if o.get("dhat"):
        items.append("  where an idle connection's heap goes (ours, DHAT at the peak):")
        items.append("\n".join("  " + l for l in o["dhat"].splitlines()))
    return items


def report_callgrind(load):
    instr, allocs, clocks = CALLGRIND_TARGETS.get(load.name, (None, None, None))
    tail = "" if load is H2LOAD else ", " + load.name

    def target(label, o, r, key, form, bound):
        ok = o[key] is not None and o[key] <= bound if bound is not None else None
        v = None if bound is None and not o["failures"] else verdict(ok, o["failures"])
        if v is not None and r["failures"]:
            v += " (ref had failures)"
        return figure_line(label + tail, fmt(o[key], form), fmt(r[key], form), fmt(ratio(o[key], r[key]), "%.2f"),
                           o["failures"], r["failures"], "<= %g" % bound if bound is not None else "", v)

    def report(ctx, key, res):
        o, r = res["ours"], res["ref"]
        items = [target("(f) instructions / call", o, r, "ir_per_call", "%.0f", instr),
                 target("(f) heap allocations / call", o, r, "allocs_per_call", "%.2f", allocs),
                 target("(f) clock reads / call", o, r, "clocks_per_call", "%.2f", clocks)]
        if o["threads_started"]:
            items.append("  note: our loop monitor started %d thread(s) during the callgrind window (valgrind's "
                         "slowdown makes tasks look stalled); their cost is included" % o["threads_started"])
        for side in ("ours", "ref"):
            items.append("")
            items.append("profile, %s, %s (full: %s):" % (side, load.name, os.path.relpath(
                os.path.join(OUT, res[side]["profile_file"]), ROOT)))
            text = callgrind_profile.format_profile(res[side]["profile"], res[side]["calls"], top=12)
            items.append("\n".join("  " + l for l in text.splitlines()))
        return items
    return report


def report_tail(ctx, key, res):
    o, r = res["ours"], res["ref"]
    items = []
    for label, k in (("(g) p50 under load, us", "p50_us"), ("(g) p99 under load, us", "p99_us"),
                     ("(g) p99.9 under load, us", "p999_us")):
        ok = o[k] is not None and r[k] is not None and o[k] <= r[k]
        v = verdict(ok, o["failures"])
        if v == "FAIL" and 2 * o["client_bound"] > ROUNDS and 2 * r["client_bound"] > ROUNDS:
            # Neither server was saturated: both figures are the client's own queueing.
            v = "n/a (h2load was the limit)"
        v += " (ref had failures)" if r["failures"] else ""
        items.append(figure_line(label, fmt(o[k]), fmt(r[k]), fmt(ratio(o[k], r[k]), "%.2f"), o["failures"],
                                 r["failures"], "<= ref", v))
    b = ctx.results.get("b")
    figures = FIGURES.render(["    req/s meanwhile", fmt(o["rps"]), fmt(r["rps"]), fmt(ratio(o["rps"], r["rps"]), "%.2f")])
    items.append(figures + "   (share of their CPUs the servers used: %s / %s%s)" % (
        fmt(100 * (o["own"] or 0), "%.0f%%"), fmt(100 * (r["own"] or 0), "%.0f%%"),
        "; of (b)'s req/s without the log: %s / %s" % (fmt(ratio(o["rps"], b["ours"]["rps"]), "%.2f"),
                                                        fmt(ratio(r["rps"], b["ref"]["rps"]), "%.2f"))
        if b else ""))
    return items + client_bound_notes(res, " (it writes a log line per call)")


def report_many(load):
    rps_factor, rss_factor = MANY_CONNS_TARGETS.get(load.name, (None, None))
    tail = "" if load is H2LOAD else ", " + load.name

    def report(ctx, key, res):
        o, r = res["ours"], res["ref"]
        q = ratio(o["rps"], r["rps"])
        ok = q is not None and q >= rps_factor if rps_factor is not None else None
        items = [figure_line("(h) %d conns m1, req/s%s" % (MANY_CONNS, tail), fmt(o["rps"]), fmt(r["rps"]),
                             fmt(q, "%.2f"), o["failures"], r["failures"],
                             ">= %gx ref" % rps_factor if rps_factor is not None else "",
                             throughput_verdict(ok, o, r, res["client"]))]
        q = ratio(o["per_conn"], r["per_conn"])
        ok = q is not None and q <= rss_factor if rss_factor is not None else None
        v = None if ok is None and not o["failures"] else verdict(ok, o["failures"])
        if v is not None and r["failures"]:
            v += " (ref had failures)"
        items.append(figure_line("(h) RSS per busy conn, B" + tail, fmt(o["per_conn"]), fmt(r["per_conn"]),
                                 fmt(q, "%.2f"), o["failures"], r["failures"],
                                 "<= %gx ref" % rss_factor if rss_factor is not None else "", v))
        items.append("  (per-round req/s: ours %s ref %s)" % ("/".join(fmt(x) for x in o["rounds"]),
                                                             "/".join(fmt(x) for x in r["rounds"])))
        if None not in (o.get("user_us"), o.get("sys_us"), r.get("user_us"), r.get("sys_us")) and o["sys_us"] > 0:
            # What bounds the row: the kernel's share of a call, which no user-space work can save.
            items.append("  server CPU per call, us: ours user %.2f + system %.2f, ref user %.2f + system %.2f; with "
                         "no user time at all ours would reach %.2fx the ref's req/s at its system time per call" % (
                             o["user_us"], o["sys_us"], r["user_us"], r["sys_us"],
                             (r["user_us"] + r["sys_us"]) / o["sys_us"]))
        return items + client_bound_notes(res, client=res["client"])
    return report


def report_large(ctx, key, res):
    o, r = res["ours"], res["ref"]
    q = ratio(o["mbps"], r["mbps"])
    v = verdict(o["big_ok"] == 8, o["big_failures"]) + (" (ref had failures)" if r["big_failures"] else "")
    return [figure_line("(i) 1 MiB requests, MB/s in", fmt(o["mbps"], "%.1f"), fmt(r["mbps"], "%.1f"),
                        fmt(q, "%.2f"), o["failures"], r["failures"], ">= 1.0x ref",
                        throughput_verdict(q is not None and q >= 1.0, o, r)),
            figure_line("(i) 4 MiB requests correct", "%d of 8" % o["big_ok"], "%d of 8" % r["big_ok"], "",
                        o["big_failures"], r["big_failures"], "every reply checked", v)] + client_bound_notes(res)


def table(layout, loads):
    """Every row, in the order they run and print; a row run once per traffic appears once for each
    of `loads`, beside its twins."""
    k = layout.k
    rows = []

    def twins(letter, run, report, load_seconds=False):
        for load in loads:
            key = twin_key(letter, load)
            rows.append(Row(letter, key, lambda ctx, load=load: run(ctx, load), report(key, load), load_seconds))

    def throughput_row(letter, title, saturating, plan, floor=False):
        def run(ctx, load):
            cpus, workers, client, conns, streams, threads = plan
            return throughput(twin_key(letter, load), title, cpus, workers, client, conns, streams, threads,
                              saturating, load, floor=floor)
        twins(letter, run, lambda key, load: report_throughput(
            "(%s) %s, %s" % (letter, title, load.name), THROUGHPUT_TARGETS.get((letter, load.name), []), saturating))

    throughput_row("a", "1 core, c32 m32", True, (layout.one, 1, layout.one_client, 32, 32, layout.one_threads),
                   floor=True)
    throughput_row("b", "%d core%s, c64 m32" % (k, "s" if k > 1 else ""), True,
                   (layout.multi, k, layout.multi_client, 64, 32, layout.multi_threads))
    # One connection keeps one server thread partly busy: other work elsewhere on the CPUs says
    # nothing about it, so no round is judged spoilt here.
    throughput_row("c", "1 conn, 100 streams", False, (layout.multi, k, layout.multi_client[:1], 1, 100, 1))
    rows.append(Row("d", "d", lambda ctx: latency(ctx.layout), report_latency))
    rows.append(Row("e", "e", lambda ctx: idle_rss(ctx.layout), report_idle))
    twins("f", lambda ctx, load: callgrind(ctx.layout, load), lambda key, load: report_callgrind(load))
    rows.append(Row("g", "g", lambda ctx: tail_latency(ctx.layout), report_tail, load_seconds=True))
    twins("h", lambda ctx, load: many_connections(ctx.layout, load), lambda key, load: report_many(load),
          load_seconds=True)
    rows.append(Row("i", "i", lambda ctx: large_requests(ctx.layout), report_large, load_seconds=True))
    return rows


def chosen_loads():
    unknown = [t for t in TRAFFIC_NAMES if t not in LOADS]
    if unknown or not TRAFFIC_NAMES:
        sys.exit("bench: BENCH_TRAFFIC=%s: each must be one of %s" % (",".join(TRAFFIC_NAMES), ", ".join(LOADS)))
    return [LOADS[t] for t in TRAFFIC_NAMES]


def main(argv):
    layout = Layout()
    if "--plan" in argv[1:]:
        if not layout.enough:
            print(layout.too_few(), file=sys.stderr)
            return 2
        for line in layout.describe():
            print(line)
        return 0
    if not layout.enough:
        print(layout.too_few(), file=sys.stderr)
        return 2
    loads = chosen_loads()
    rows = [row for row in table(layout, loads) if row.letter in SCENARIOS]
    os.makedirs(OUT, exist_ok=True)
    if os.path.exists(os.path.join(OUT, "h2load.log")):
        os.remove(os.path.join(OUT, "h2load.log"))
    for tool in (OUR_BIN, CLIENT, FLOOR, H2FLOOR, H2LOAD_LOG):
        if not os.access(tool, os.X_OK):
            sys.exit("bench: %s is missing; run bench/run.sh (make bench)" % tool)
    # Port 50051 may be held for a while by some other program's client socket: each start of
    # our server waits up to PORT_WAIT seconds for it, then the run fails.
    servers.port_wait(per_start=PORT_WAIT, total=float("inf"), fail=True)
    started = time.time()
    log("== make bench: Inventory server (ours) vs nghttpd (ref), %d rounds, A B alternating ==" % ROUNDS)
    log("rounds of %g s measured after %g s warm-up; latency %g s per round and side; niceness %d; logs in %s"
        % (SECONDS, WARMUP, LAT_SECONDS, NICE, os.path.relpath(OUT, ROOT)))
    log("rows a, b, c, f, h run once per traffic: %s" % ", ".join(l.name for l in loads))
    paced = sorted({row.letter for row in rows if row.load_seconds})
    if paced:
        log("rows %s: rounds of %g s measured after %g s warm-up" % (", ".join(paced), LOAD_SECONDS, WARMUP))
    for line in layout.describe():
        log(line)
    if ROUNDS < 3:
        log("note: BENCH_ROUNDS=%d is below 3; figures are indicative only" % ROUNDS)
    log("")

    ctx = Context(layout)
    for row in rows:
        res = row.run(ctx)
        if res is not None:
            ctx.results[row.key] = res

    log("")
    log("== results (medians over the rounds; ratio = ours / ref) ==")
    items = []
    for row in rows:
        if row.key in ctx.results:
            items += row.report(ctx, row.key, ctx.results[row.key])
    verdicts = print_table(items)
    passed = sum(1 for v in verdicts if v.startswith("PASS"))
    failed = sum(1 for v in verdicts if v.startswith("FAIL"))
    log("")
    log("targets: %d PASS, %d FAIL, %d n/a; load average at end: %s; took %.0f s" % (
        passed, failed, len(verdicts) - passed - failed, procfs.loadavg(),
        time.time() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: (servers.stop_all(), sys.exit(143)))
    try:
        code = main(sys.argv)
    except KeyboardInterrupt:
        code = 130
    except (AssertionError, RuntimeError, subprocess.SubprocessError, OSError) as e:
        print("bench: %s" % e, file=sys.stderr)
        code = 2
    finally:
        servers.stop_all()
    sys.exit(code)
