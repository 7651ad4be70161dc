#!/usr/bin/python3
"""make scale: Inventory replicas behind real balancers, each in its own network namespace.

Layout (all inside namespaces this script creates and removes; traffic never leaves them):
  <p>-hub   a Linux bridge; every other namespace hangs on it by a veth pair
  <p>-r<i>  replica i at 10.251.0.(11+i), its own :50051, pinned to one CPU (one event loop)
  <p>-lb    10.251.0.2: nginx and HAProxy (configs rendered from deploy/) on :8080, and the
            kernel's L4 balancing: nftables DNAT of :50051 over the replicas (numgen inc mod N)
  <p>-cl    10.251.0.3: h2load

Rows: straight to one replica; L4 (DNAT), client-side (one h2load per replica, in parallel),
HAProxy and nginx, to 1, 2, 4 and 8 replicas. Configurations alternate within each round;
req/s are medians over the rounds. Then fault rows under load through each L7 balancer.

tests/deploy/balancer_test.py runs a short version of the fault rows in the test suite.
"""

import json
import os
import re
import resource
import shutil
import socket
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import h2load_summary  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402

SERVICE_PATH = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"
SUBNET = "10.251.0"
LB_ADDR = f"{SUBNET}.2"
CLIENT_ADDR = f"{SUBNET}.3"
LB_PORT = 8080
TLS_PORT = 8443
PORT = 50051
# A call that took this long waited out a balancer's time-out (1 s in both configs).
CAUGHT = 0.95
# As root the replicas, balancers and clients run at niceness -10, ahead of other work on a
# shared machine.
NICE = int(os.environ.get("SCALE_NICE") or (-10 if os.geteuid() == 0 else 0))


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def env_float(name, default):
    v = os.environ.get(name, "")
    return float(v) if v.strip() else default


def run(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: exit {r.returncode}: {r.stderr.strip()}")
    return r.stdout


def in_ns(name):
    """A command prefix that runs in a named network namespace. nsenter enters only the network
    namespace; "ip netns exec" would also remount /sys, which fails in a chroot."""
    return ["nsenter", f"--net=/run/netns/{name}"]


def replica_addr(i):
    return f"{SUBNET}.{11 + i}"


class Network:
    """The namespaces and their addresses: a bridge in <tag>-hub, and a host on it for the
    balancers (lb), the client (cl) and each replica (r<i>); the nftables counters of the bytes
    the balancer namespace sends to each replica, its L4 rules, and each replica's link.
    close() removes every namespace."""

    def __init__(self, tag, replicas):
        self.tag, self.replicas = tag, replicas
        self.namespaces = []

    def ns(self, role):
        return f"{self.tag}-{role}"

    def add_host(self, role, addr):
        name = self.ns(role)
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run(*in_ns(name), "ip", "link", "set", "lo", "up")
        run(*in_ns(self.ns("hub")), "ip", "link", "add", f"v-{role}", "type", "veth",
            "peer", "name", "eth0", "netns", name)
        run(*in_ns(self.ns("hub")), "ip", "link", "set", f"v-{role}", "master", "br0", "up")
        run(*in_ns(name), "ip", "addr", "add", f"{addr}/24", "dev", "eth0")
        run(*in_ns(name), "ip", "link", "set", "eth0", "up")

    def setup(self):
        hub = self.ns("hub")
        run("ip", "netns", "add", hub)
        self.namespaces.append(hub)
        run(*in_ns(hub), "ip", "link", "add", "br0", "type", "bridge")
        run(*in_ns(hub), "ip", "link", "set", "br0", "up")
        self.add_host("lb", LB_ADDR)
        self.add_host("cl", CLIENT_ADDR)
        for i in range(self.replicas):
            self.add_host(f"r{i}", replica_addr(i))
        lb = self.ns("lb")
        for key in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
                    "net.ipv4.conf.eth0.send_redirects=0", "net.ipv4.ip_local_port_range=10000 60999",
                    "net.ipv4.tcp_tw_reuse=1"):
            run(*in_ns(lb), "sysctl", "-qw", key)
        run(*in_ns(self.ns("cl")), "sysctl", "-qw",
            "net.ipv4.ip_local_port_range=10000 60999")
        # Bytes the balancer namespace sends to each replica, counted after DNAT: traffic from
        # nginx/HAProxy (locally generated) and forwarded L4 traffic alike.
        lines = ["table ip tally {"]
        for i in range(self.replicas):
            lines.append(f"  counter r{i} {{}}")
        lines.append("  chain post { type filter hook postrouting priority 0; policy accept;")
        for i in range(self.replicas):
            lines.append(f"    ip daddr {replica_addr(i)} tcp dport {PORT} counter name r{i}")
        lines.append("  }")
        lines.append("}")
        self.nft("\n".join(lines))

    def nft(self, text):
        p = subprocess.run([*in_ns(self.ns("lb")), "nft", "-f", "-"], input=text,
                           text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise RuntimeError(f"nft: {p.stderr.strip()}\n{text}")

    def replica_bytes(self):
        out = run(*in_ns(self.ns("lb")), "nft", "-j", "list", "counters", "table", "ip", "tally")
        got = {}
        for item in json.loads(out).get("nftables", []):
            c = item.get("counter")
            if c:
                got[c["name"]] = c["bytes"]
        return [got.get(f"r{i}", 0) for i in range(self.replicas)]

    def set_l4(self, n):
        """deploy/nftables/inventory-l4.nft: DNAT of LB_ADDR:50051 over the first n replicas."""
        self.nft(render_nft(shipped("deploy/nftables/inventory-l4.nft"), LB_ADDR, [replica_addr(i) for i in range(n)]))

    def link(self, i, up):
        run(*in_ns(self.ns("hub")), "ip", "link", "set", f"v-r{i}", "up" if up else "down")

    def close(self):
        for ns in reversed(self.namespaces):
            # Any process still in the namespace (none should be) goes first, by pid.
            r = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.namespaces = []


def spawn(net, role, cpus, argv, log, name=None):
    """A server in the namespace of `role`, pinned to `cpus`, at the run's niceness, with its
    descriptor limit raised to the hard one; in a session of its own (stopped with its workers)."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return servers.Server(argv, name=name or role, wrapper=in_ns(net.ns(role)), cpus=cpus, nice=NICE, nofile=(hard, hard),
                          log=log, new_session=True, stop_by="sigterm", stop_timeout=3.0, reports_port=False)


def wait_listening(server, addr, port, timeout=10.0):
    if not servers.wait_for(lambda: server.listens_on(port), timeout, interval=0.05):
        raise RuntimeError(f"nothing listens on {addr}:{port} ({server.name})")


class Replicas:
    """The replicas: replica i in its namespace on replica_addr(i):50051, pinned to its CPU."""

    def __init__(self, net, binary, cpus, workdir):
        self.net, self.binary, self.cpus, self.workdir = net, binary, cpus, workdir
        self.servers = [None] * net.replicas

    def start(self, i):
        cpu = self.cpus[i % len(self.cpus)]
        self.servers[i] = spawn(self.net, f"r{i}", [cpu], [self.binary], os.path.join(self.workdir, f"replica{i}.log"))
        return self.servers[i]

    def start_all(self):
        for i in range(len(self.servers)):
            self.start(i)
        for i, s in enumerate(self.servers):
            wait_listening(s, replica_addr(i), PORT)

    def kill(self, i):
        self.servers[i].proc.kill()
        self.servers[i].stop()

    def pause(self, i):
        os.kill(self.servers[i].pid, signal.SIGSTOP)

    def resume(self, i):
        os.kill(self.servers[i].pid, signal.SIGCONT)

    def cpu_seconds(self):
        return [procfs.cpu_seconds(s.pid, children=True) for s in self.servers]

    def stop(self):
        for s in self.servers:
            if s:
                s.stop()


class Balancers:
    """nginx and HAProxy in the balancer namespace, from the configs under deploy/ with this run's
    replicas, threads and addresses written in, and their TLS edge's certificate made for LB_ADDR."""

    def __init__(self, net, cpus, workdir):
        self.net, self.cpus, self.workdir = net, cpus, workdir
        self.running = {}  # "haproxy" / "nginx" -> Server

    def make_certificate(self):
        # The TLS edge loads tls/edge.pem beside the rendered configs.
        run(os.path.join(ROOT, "scripts/edge-cert.sh"), os.path.join(self.workdir, "tls"), LB_ADDR)

    def _start(self, kind, cfg, name, argv):
        """Writes the rendered config to `name` in the work folder, and starts argv(its path)."""
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(cfg)
        s = spawn(self.net, "lb", self.cpus, argv(path), os.path.join(self.workdir, f"{kind}.log"), name=kind)
        self.running[kind] = s
        wait_listening(s, LB_ADDR, LB_PORT)
        return s

    def start_haproxy(self, n, threads):
        cfg = render_haproxy(shipped("deploy/haproxy/haproxy.cfg"), [replica_addr(i) for i in range(n)], threads,
                             os.path.join(self.workdir, "haproxy.sock"))
        return self._start("haproxy", cfg, "haproxy.cfg", lambda path: ["haproxy", "-db", "-f", path])

    def start_nginx(self, n, workers):
        cfg = render_nginx(shipped("deploy/nginx/inventory.conf"), [replica_addr(i) for i in range(n)], workers,
                           self.workdir)
        return self._start("nginx", cfg, "nginx.conf",
                           lambda path: ["nginx", "-c", path, "-p", self.workdir, "-g", "daemon off;"])

    def haproxy_up(self):
        """How many servers HAProxy's stats socket shows as UP."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.workdir, "haproxy.sock"))
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        rows = data.decode().splitlines()
        head = rows[0].lstrip("# ").split(",")
        up = 0
        for row in rows[1:]:
            f = dict(zip(head, row.split(",")))
            if f.get("pxname") == "replicas" and f.get("svname") not in ("FRONTEND", "BACKEND") \
                    and f.get("status", "").startswith("UP"):
                up += 1
        return up

    def stop(self, kind):
        s = self.running.pop(kind, None)
        if s:
            s.stop()

    def stop_all(self):
        for kind in list(self.running):
            self.stop(kind)


class Rig:
    """Namespaces, replicas and balancers (each a part of its own: net, replicas, balancers);
    start() sets them up, close() removes all of it."""

    def __init__(self, binary, replicas, cpus, workdir, tag=None):
        self.workdir = workdir
        self.net = Network(tag or f"isc{os.getpid() % 100000}", replicas)
        self.replicas = Replicas(self.net, binary, cpus["replicas"], workdir)
        self.balancers = Balancers(self.net, cpus["balancer"], workdir)
        self.closed = False

    def start(self):
        self.net.setup()
        self.balancers.make_certificate()
        self.replicas.start_all()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.balancers.stop_all()
        self.replicas.stop()
        self.net.close()


# -- config rendering ------------------------------------------------------------------------

def shipped(path):
    """The text of a file under deploy/."""
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def render_nginx(text, addrs, workers, workdir):
    """The committed config with the replica addresses, and paths and ports of this run."""
    m = re.search(r"^(\s*)server\s+\S+:50051(\s[^;]*)?;\n", text, re.M)
    if not m:
        raise RuntimeError("no upstream server line in deploy/nginx/inventory.conf")
    indent, params = m.group(1), m.group(2) or ""
    lines = "".join(f"{indent}server {a}:{PORT}{params};\n" for a in addrs)
    text = re.sub(r"^\s*server\s+\S+:50051(\s[^;]*)?;\n", "", text, flags=re.M)
    text = text[:m.start()] + lines + text[m.start():]
    text = re.sub(r"^worker_processes\s+\S+;", f"worker_processes {workers};", text, flags=re.M)
    # Its pid file and temporary files are under the prefix (nginx -p), its TLS certificate in
    # tls/ beside the rendered file, its log on standard error: all as shipped.
    text = re.sub(r"listen\s+8080", f"listen {LB_ADDR}:{LB_PORT}", text)
    text = re.sub(r"listen\s+8443", f"listen {LB_ADDR}:{TLS_PORT}", text)
    return text


def render_haproxy(text, addrs, threads, sock):
    m = re.search(r"^(\s*)server\s+\S+\s+\S+:50051([^\n]*)\n", text, re.M)
    if not m:
        raise RuntimeError("no server line in deploy/haproxy/haproxy.cfg")
    indent, params = m.group(1), m.group(2)
    lines = "".join(f"{indent}server r{i} {a}:{PORT}{params}\n" for i, a in enumerate(addrs))
    text = re.sub(r"^\s*server\s+\S+\s+\S+:50051[^\n]*\n", "", text, flags=re.M)
    text = text[:m.start()] + lines + text[m.start():]
    text = re.sub(r"^(\s*)nbthread\s+\d+", rf"\g<1>nbthread {threads}", text, flags=re.M)
    # The stats socket this run reads the replicas' health from.
    text = text.replace("global\n", f"global\n    stats socket {sock} mode 600 level admin\n", 1)
    text = re.sub(r"bind :8080", f"bind {LB_ADDR}:{LB_PORT}", text)
    text = re.sub(r"bind :8443", f"bind {LB_ADDR}:{TLS_PORT}", text)
    return text


def render_nft(text, service, addrs):
    """deploy/nftables/inventory-l4.nft with this run's service address and replicas."""
    m = re.search(r"ip daddr (\S+) tcp dport 50051 dnat to numgen inc mod \d+ map \{[^}]*\}", text)
    if not m:
        raise RuntimeError("no DNAT rule in deploy/nftables/inventory-l4.nft")
    targets = ", ".join(f"{i} : {a}" for i, a in enumerate(addrs))
    text = text.replace(m.group(0), f"ip daddr {service} tcp dport {PORT} dnat to numgen inc mod {len(addrs)} "
                                     f"map {{ {targets} }}")
    return text.replace(m.group(1), service)


# -- load --------------------------------------------------------------------------------------

def parse_h2load(out):
    """h2load's summary; zeros where it printed none."""
    try:
        return h2load_summary.parse(out)
    except ValueError:
        return {"rps": 0.0, "done": 0, "succeeded": 0, "failed": 0, "errored": 0, "timeout": 0, "non2xx": 0}


class Load:
    """One or more h2load processes in the client namespace, started together."""

    def __init__(self, rig, targets, seconds, conns, streams, threads, cpus, warmup=1, log_file=None):
        self.rig = rig
        self.procs = []
        self.outs = []
        self.start_cpu = 0.0
        if log_file:   # h2load appends to its log file
            for k in range(len(targets)):
                if os.path.exists(f"{log_file}.{k}"):
                    os.unlink(f"{log_file}.{k}")
        body = os.path.join(rig.workdir, "req.bin")
        if not os.path.exists(body):
            with open(body, "wb") as f:
                f.write(b"\x00\x00\x00\x00\x00")
        per_conns = max(1, conns // len(targets))
        per_threads = max(1, threads // len(targets))
        for k, url in enumerate(targets):
            argv = ["h2load", "-D", str(max(1, int(round(seconds)))), f"--warm-up-time={int(round(warmup))}", "-c", str(per_conns),
                    "-m", str(streams), "-t", str(min(per_threads, per_conns)),
                    "-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body]
            if log_file:
                argv.append(f"--log-file={log_file}.{k}")
            argv.append(url)
            out = os.path.join(rig.workdir, f"h2load.{k}.out")
            self.outs.append(out)
            cmd = [*in_ns(rig.net.ns("cl"))]
            if cpus:
                cmd += ["taskset", "-c", ",".join(str(c) for c in cpus)]
            self.procs.append(subprocess.Popen(cmd + argv, stdout=open(out, "w"), stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL))
        self.log_files = [f"{log_file}.{k}" for k in range(len(targets))] if log_file else []

    def cpu(self):
        return sum(procfs.cpu_seconds(p.pid, children=True) for p in self.procs)

    def wait(self, timeout):
        deadline = time.time() + timeout
        for p in self.procs:
            while p.poll() is None:
                if time.time() > deadline:
                    p.kill()
                time.sleep(0.05)
        results = []
        for out in self.outs:
            text = open(out).read()
            with open(os.path.join(self.rig.workdir, "h2load.log"), "a") as f:
                f.write(text + "\n")
            results.append(parse_h2load(text))
        total = {k: sum(r[k] for r in results) for k in results[0]}
        return total


# -- the throughput table ----------------------------------------------------------------------

# Each replica has a CPU of its own, and so do the L7 balancer (at least one) and the client.
FAULT_REPLICAS = 4


def plan_cpus(cpus, counts, balancer_cpus, faults):
    """The CPUs of this process's affinity mask, in order: the replicas on the first, then the
    balancer's, the client on the rest. Returns the layout, the replica counts that fit, and
    whether the fault rows (four replicas) fit; None for the layout when nothing does."""
    cpus = sorted(cpus)
    fit = [n for n in counts if n + 2 <= len(cpus)]
    fault_fit = bool(faults) and FAULT_REPLICAS + 2 <= len(cpus)
    if not fit and not fault_fit:
        return None, fit, fault_fit
    max_n = max(fit + ([FAULT_REPLICAS] if fault_fit else []))
    bal = max(1, min(balancer_cpus, len(cpus) - max_n - 1))
    layout = {"all": cpus, "replicas": cpus[:max_n], "balancer": cpus[max_n:max_n + bal],
              "client": cpus[max_n + bal:]}
    return layout, fit, fault_fit


def measure(rig, kind, n, seconds, warmup, layout):
    """One configuration for one round: returns req/s, failures, shares, CPU figures."""
    bal_cpus = layout["balancer"] if kind in ("haproxy", "nginx") else []
    # Behind an L7 balancer the client has the CPUs past the balancer's; without one, every CPU
    # that none of the row's replicas has.
    if bal_cpus:
        client_cpus = layout["client"]
    else:
        client_cpus = [c for c in layout["all"] if c not in layout["replicas"][:n]]
    threads = max(1, len(client_cpus))
    bal = None
    if kind == "haproxy":
        bal = rig.balancers.start_haproxy(n, len(bal_cpus))
        targets = [f"http://{LB_ADDR}:{LB_PORT}{SERVICE_PATH}"]
    elif kind == "nginx":
        bal = rig.balancers.start_nginx(n, len(bal_cpus))
        targets = [f"http://{LB_ADDR}:{LB_PORT}{SERVICE_PATH}"]
    elif kind == "l4":
        rig.net.set_l4(n)
        targets = [f"http://{LB_ADDR}:{PORT}{SERVICE_PATH}"]
    elif kind == "client":
        targets = [f"http://{replica_addr(i)}:{PORT}{SERVICE_PATH}" for i in range(n)]
    else:  # direct
        targets = [f"http://{replica_addr(0)}:{PORT}{SERVICE_PATH}"]
    time.sleep(0.3 if bal else 0.05)
    load = Load(rig, targets, seconds, 64, 32, threads, client_cpus, warmup=warmup)
    time.sleep(warmup)
    t0 = time.time()
    rep0 = rig.replicas.cpu_seconds()
    bal0 = procfs.cpu_seconds(bal.pid, children=True) if bal else 0.0
    cl0 = load.cpu()
    busy0 = cpu_busy(bal_cpus or layout["replicas"][:n])
    time.sleep(seconds * 0.9)
    busy1 = cpu_busy(bal_cpus or layout["replicas"][:n])
    rep1 = rig.replicas.cpu_seconds()
    bal1 = procfs.cpu_seconds(bal.pid, children=True) if bal else 0.0
    cl1 = load.cpu()
    t1 = time.time()
    res = load.wait(seconds + warmup + 30)
    if bal:
        rig.balancers.stop(kind)
    wall = t1 - t0
    calls = res["rps"] * wall
    rep = [b - a for a, b in zip(rep0, rep1)]
    rep_total = sum(rep[:n]) or 1e-9
    return {
        "rps": res["rps"],
        "failed": res["failed"] + res["errored"] + res["timeout"] + res["non2xx"],
        "shares": [r / rep_total for r in rep[:n]],
        "rep_util": max(rep[:n]) / wall,
        "rep_us": 1e6 * rep_total / calls if calls else 0.0,
        "bal_us": 1e6 * (bal1 - bal0) / calls if (bal and calls) else None,
        "bal_util": (bal1 - bal0) / (wall * len(bal_cpus)) if bal else None,
        "cl_util": (cl1 - cl0) / (wall * threads),
        "client_cpus": threads,
        # How busy the balancer's CPUs (the replicas' without one) were in all, and their steal.
        "set_busy": (busy1[0] - busy0[0]) / max(1, busy1[2] - busy0[2]),
        "set_steal": (busy1[1] - busy0[1]) / max(1, busy1[2] - busy0[2]),
        "bal_cpus": len(bal_cpus),
    }


def cpu_busy(cpus):
    """Busy jiffies (steal included: time the CPUs were not free for the run), steal and all
    jiffies of some CPUs."""
    busy, steal, total = procfs.cpu_times(cpus)
    return busy + steal, steal, total


def limit_of(m):
    """What held the row back: the component nearest to filling its CPUs, or other work on them."""
    cand = [("replicas", m["rep_util"]), ("client", m["cl_util"])]
    if m["bal_util"] is not None:
        cand.append(("balancer", m["bal_util"]))
    name, util = max(cand, key=lambda x: x[1])
    which = "balancer's" if m["bal_util"] is not None else "replicas'"
    detail = (f"{name} {util * 100:.0f}%; the {which} CPUs {m['set_busy'] * 100:.0f}% busy in all, "
              f"steal {m['set_steal'] * 100:.0f}%")
    if util < 0.8 and m["set_busy"] >= 0.9:
        return "other work (" + detail + ")"
    return detail


def throughput_table(rig, layout, counts, seconds, rounds, warmup):
    configs = [("direct", 1)]
    for kind in ("l4", "client", "haproxy", "nginx"):
        for n in counts:
            configs.append((kind, n))
    results = {c: [] for c in configs}
    for rnd in range(rounds):
        for c in configs:
            m = measure(rig, c[0], c[1], seconds, warmup, layout)
            results[c].append(m)
            print(f"  round {rnd + 1}: {c[0]:8} x{c[1]}: {m['rps']:10.0f} req/s  failed {m['failed']}", flush=True)
    names = {"direct": "straight", "l4": "L4 (nft DNAT)", "client": "client-side",
             "haproxy": "HAProxy", "nginx": "nginx"}
    base = None
    print()
    print(f"{'path':14} {'N':>2} {'req/s':>10} {'xN=1':>5} {'failed':>6}  {'shares % (by CPU time)':30} "
          f"{'bal us/call':>11} {'rep us/call':>11} {'cpus b/c':>8}  limit")
    for c in configs:
        ms = results[c]
        rps = statistics.median(m["rps"] for m in ms)
        mid = sorted(ms, key=lambda m: m["rps"])[len(ms) // 2]
        if c[0] == "direct":
            base = rps
        shares = "/".join(f"{s * 100:.0f}" for s in mid["shares"])
        bal = f"{mid['bal_us']:.1f}" if mid["bal_us"] is not None else ("kernel" if c[0] == "l4" else "-")
        cpus = f"{mid['bal_cpus'] or '-'}/{mid['client_cpus']}"
        ratio = rps / base if base else 0.0
        print(f"{names[c[0]]:14} {c[1]:>2} {rps:>10.0f} {ratio:>5.2f} {sum(m['failed'] for m in ms):>6}  "
              f"{shares:30} {bal:>11} {mid['rep_us']:>11.2f} {cpus:>8}  {limit_of(mid)}")
    return results


# -- fault rows --------------------------------------------------------------------------------

class Meter(threading.Thread):
    """Samples the bytes the balancer namespace sends to each replica, every 50 ms."""

    def __init__(self, rig):
        super().__init__(daemon=True)
        self.rig = rig
        self.samples = []    # (time, [bytes per replica])
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                self.samples.append((time.time(), self.rig.net.replica_bytes()))
            except Exception:
                pass
            self.halt.wait(0.05)

    def rates(self, i):
        out = []
        for (t0, a), (t1, b) in zip(self.samples, self.samples[1:]):
            out.append((t1, (b[i] - a[i]) / (t1 - t0)))
        return out


def fault_timing(rates, t_fault, t_back, t_end):
    """When the balancer stopped sending to the replica, and when it sent to it again."""
    before = [r for t, r in rates if t_fault - 1.5 <= t < t_fault]
    ref = statistics.median(before) if before else 0.0
    low = 0.05 * ref
    during = [(t, r) for t, r in rates if t_fault <= t < t_back]
    out = None
    for k, (t, r) in enumerate(during):
        if all(rr < low for _, rr in during[k:]):
            out = t - t_fault
            break
    back = None
    for t, r in rates:
        if t_back <= t <= t_end and r >= 0.5 * ref:
            back = t - t_back
            break
    return ref, out, back


def read_log(paths):
    """h2load --log-file lines: start (us since epoch), status, duration (us)."""
    calls = []
    for p in paths:
        try:
            with open(p) as f:
                for line in f:
                    parts = line.split("\t")
                    if len(parts) >= 3:
                        calls.append((int(parts[0]) / 1e6, int(parts[1]), int(parts[2]) / 1e6))
        except OSError:
            pass
    return calls


def fault_row(rig, kind, fault, layout, victim=3, n=4, pre=3.0, hold=5.0, post=5.0, client_threads=None,
              conns=64, streams=32):
    bal_cpus = layout["balancer"]
    if kind == "haproxy":
        rig.balancers.start_haproxy(n, len(bal_cpus))
    else:
        rig.balancers.start_nginx(n, len(bal_cpus))
    time.sleep(0.5)
    client_cpus = [c for c in layout["all"] if c not in layout["replicas"][:n] and c not in bal_cpus]
    threads = client_threads or min(4, len(client_cpus))
    seconds = pre + hold + post
    logf = os.path.join(rig.workdir, f"calls-{kind}-{fault}")
    for old in os.listdir(rig.workdir):
        if old.startswith(os.path.basename(logf) + "."):
            os.unlink(os.path.join(rig.workdir, old))
    meter = Meter(rig)
    meter.start()
    load = Load(rig, [f"http://{LB_ADDR}:{LB_PORT}{SERVICE_PATH}"], seconds, conns, streams, threads,
                client_cpus, warmup=0, log_file=logf)
    inject, repair = {
        "kill": (rig.replicas.kill, rig.replicas.start),
        "stop": (rig.replicas.pause, rig.replicas.resume),
        "link": (lambda i: rig.net.link(i, False), lambda i: rig.net.link(i, True)),
    }[fault]
    time.sleep(pre)
    t_fault = time.time()
    inject(victim)
    time.sleep(hold)
    t_back = time.time()
    repair(victim)
    res = load.wait(seconds + 30)
    t_end = time.time()
    meter.halt.set()
    meter.join()
    rig.balancers.stop(kind)
    calls = read_log(load.log_files)
    failed = sum(1 for _, st, _ in calls if st != 200)
    slow = [(s, d) for s, st, d in calls if st == 200 and d > 1.0]
    ref, out, back = fault_timing(meter.rates(victim), t_fault, t_back, t_end)
    # The last call started after the fault that the faulty replica cost anything (it failed, or
    # it waited out a balancer time-out: healthy replicas answer in milliseconds): when the
    # balancer stopped sending calls to it. Unlike the byte count this sees through a downed
    # link, where TCP's retransmissions go on after the balancer has moved away.
    caught = [st for st, code, d in calls if t_fault <= st < t_back and (code != 200 or d >= CAUGHT)]
    last_caught = (max(caught) - t_fault) if caught else None
    return {"last_caught": last_caught, "stall": service_stall(calls, t_fault, t_back), "kind": kind, "fault": fault, "rps": res["rps"], "calls": len(calls), "failed": failed,
            "h2load_failed": res["failed"] + res["errored"] + res["timeout"] + res["non2xx"],
            "slow": len(slow), "max_s": max((d for _, _, d in calls), default=0.0),
            "out": out, "back": back, "hold": hold}


def service_stall(calls, t0, t1):
    """The longest time from t0 to t1 in which no call anywhere completed: the gaps between
    successive successful completions (start + duration), and from t0 to the first of them."""
    ends = sorted(s + d for s, code, d in calls if code == 200 and t0 <= s + d <= t1)
    edges = [t0] + ends + [t1]
    return max(b - a for a, b in zip(edges, edges[1:]))


# The longest a hung replica may stall the whole service (every client's calls at once).
STALL_TARGET = 0.1


def bad_burst_row(rig, layout, bad=8, good=4000):
    """nginx: a burst of refused requests, then good calls one connection at a time."""
    rig.balancers.start_nginx(4, len(layout["balancer"]))
    time.sleep(0.3)
    url = f"http://{LB_ADDR}:{LB_PORT}{SERVICE_PATH}"
    body = os.path.join(rig.workdir, "req.bin")
    bad_answers = []
    for k in range(bad):
        hdrs = ["-H", "te: trailers"] if k % 2 == 0 else \
            ["-H", "content-type: application/grpc", "-H", "te: trailers", "-H", "grpc-timeout: 1.5S"]
        r = subprocess.run([*in_ns(rig.net.ns("cl")), "nghttp", "-v", "-H", ":method: POST"] + hdrs
                           + ["-d", body, url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        m = re.search(r"grpc-status: (\d+)", r.stdout)
        bad_answers.append(m.group(1) if m else ("RST" if "RST_STREAM" in r.stdout else "?"))
    logf = os.path.join(rig.workdir, "calls-burst")
    load = Load(rig, [url], 3, 8, 8, 1, [], warmup=0, log_file=logf)
    res = load.wait(40)
    calls = read_log(load.log_files)
    rig.balancers.stop("nginx")
    return {"bad": bad, "bad_answers": bad_answers, "calls": len(calls),
            "failed": sum(1 for _, st, _ in calls if st != 200), "rps": res["rps"]}


def print_faults(rows):
    print()
    print(f"{'balancer':9} {'fault (replica 4 of 4)':24} {'calls':>8} {'failed':>6} {'>1s':>6} {'max s':>6} "
          f"{'stall ms':>8} {'last caught s':>13} {'bytes stop s':>12} {'rejoined s':>10}")
    names = {"kill": "SIGKILL", "stop": "SIGSTOP (hung)", "link": "link down"}
    for r in rows:
        out = f"{r['out']:.2f}" if r["out"] is not None else f"> {r['hold']:.0f}"
        back = f"{r['back']:.2f}" if r["back"] is not None else "never"
        caught = f"{r['last_caught']:.2f}" if r["last_caught"] is not None else "none"
        print(f"{r['kind']:9} {names[r['fault']] + ' for ' + str(int(r['hold'])) + ' s':24} {r['calls']:>8} "
              f"{r['failed']:>6} {r['slow']:>6} {r['max_s']:>6.2f} {r['stall'] * 1000:>8.0f} {caught:>13} {out:>12} "
              f"{back:>10}")
    hung = [r for r in rows if r["fault"] == "stop"]
    for r in hung:
        verdict = "PASS" if r["stall"] <= STALL_TARGET else "FAIL"
        print(f"{verdict}: {r['kind']}, one replica of four hung: no call completed anywhere for at most "
              f"{r['stall'] * 1000:.0f} ms (target {STALL_TARGET * 1000:.0f} ms)")
    return all(r["stall"] <= STALL_TARGET for r in hung)


# -- main --------------------------------------------------------------------------------------

def build_binary():
    b = os.environ.get("SCALE_BINARY") or os.path.join(ROOT, os.environ.get("SCALE_BUILD", "build/release"), "inventory")
    if not os.access(b, os.X_OK):
        sys.exit(f"scale: no server binary at {b}")
    return b


def check_tools():
    for t in ("ip", "nsenter", "nft", "nginx", "haproxy", "h2load", "nghttp", "taskset"):
        if not shutil.which(t):
            sys.exit(f"scale: {t} is missing (make deps installs it)")
    if os.geteuid() != 0:
        sys.exit("scale: network namespaces need root")


def install_signals(rig):
    def handler(signum, frame):
        rig.close()
        sys.exit(128 + signum)
    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)


def main():
    check_tools()
    binary = build_binary()
    seconds = env_float("SCALE_SECONDS", 3)
    rounds = max(1, env_int("SCALE_ROUNDS", 3))
    warmup = env_float("SCALE_WARMUP", 1)
    counts = [int(x) for x in os.environ.get("SCALE_REPLICAS", "1 2 4 8").split()]
    bal_cpus = env_int("SCALE_BALANCER_CPUS", 4)
    faults = os.environ.get("SCALE_FAULTS", "kill stop link burst").split()
    hold = env_float("SCALE_FAULT_HOLD", 5)
    balancers = os.environ.get("SCALE_FAULT_BALANCERS", "haproxy nginx").split()
    mask = sorted(os.sched_getaffinity(0))
    ncpu = len(mask)

    # Replicas, balancer and client each need CPUs of their own, all from this process's mask.
    layout, fit, fault_fit = plan_cpus(mask, counts, bal_cpus, faults)
    if layout is None:
        print(f"make scale: needs at least 3 CPUs (a replica, the balancer and the client, each on its own; "
              f"{FAULT_REPLICAS + 2} for the fault rows), and this process may run on {ncpu}: {procfs.cpu_list(mask)}")
        return 2
    skipped = [n for n in counts if n not in fit]
    workdir = os.path.join(ROOT, os.environ.get("SCALE_BUILD", "build/release"), "scale-results")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    print(f"== make scale: {ncpu} CPUs ({procfs.cpu_list(mask)}); replicas on CPUs {layout['replicas']}, L7 balancer on "
          f"{layout['balancer']}, client on {layout['client']}; {rounds} rounds of {seconds:g} s (+{warmup:g} s warm-up)")
    if skipped:
        print(f"   skipped replica counts {skipped}: each needs a CPU per replica and two more, of {ncpu}")
    if faults and not fault_fit:
        print(f"   skipped the fault rows ({' '.join(faults)}): they need {FAULT_REPLICAS + 2} CPUs, of {ncpu}")
        faults = []
    print(f"   load average: {procfs.loadavg()}  (the machine may be shared: "
          "figures from a busy machine are lower and noisier)")
    rig = Rig(binary, len(layout["replicas"]), layout, workdir)
    install_signals(rig)
    status = 0
    try:
        rig.start()
        if fit:
            results = throughput_table(rig, layout, fit, seconds, rounds, warmup)
            if any(m["failed"] for ms in results.values() for m in ms):
                status = 1
        rows = []
        if rig.net.replicas >= FAULT_REPLICAS:
            for fault in ("kill", "stop", "link"):
                if fault not in faults:
                    continue
                for kind in balancers:
                    rows.append(fault_row(rig, kind, fault, layout, hold=hold))
                    print(f"  fault {kind} {fault}: failed {rows[-1]['failed']}", flush=True)
            if rows and not print_faults(rows):
                status = 1
        if "burst" in faults:
            b = bad_burst_row(rig, layout)
            print()
            print(f"nginx, {b['bad']} refused requests (no content-type / grpc-timeout 1.5S) answered "
                  f"grpc-status {','.join(b['bad_answers'])} by nginx itself; then {b['calls']} good calls, "
                  f"{b['failed']} failed")
            if b["failed"]:
                status = 1
        print(f"\n   load average at the end: {procfs.loadavg()}; "
              f"logs in {os.path.relpath(workdir, ROOT)}/")
    finally:
        rig.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
