#!/usr/bin/python3
"""The balancer configs under deploy/ in front of two replicas, each replica in a network namespace
of its own (bench/scale.py's rig, with namespace names unique to this process): HAProxy retries
the calls of a killed replica and takes a hung one out quickly, and logs the calls it saw end
abnormally on standard error; nginx answers malformed requests itself, so that they cannot take
replicas out of its upstream; both terminate TLS (HTTP/2 with ALPN h2, a certificate made here)
in front of cleartext replicas. And the shipped files themselves, unchanged, started the way
their first lines say: as an unprivileged user, under a 20,000-descriptor hard limit it cannot
raise, in a network namespace of their own."""
import os
import re
import subprocess
import sys
import tempfile
import shutil
import time

import pwd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import procfs  # noqa: E402
import scale  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit, table  # noqa: E402

rig = None
layout = None
workdir = None


def calls_by_second(calls):
    t0 = min(s for s, _, _ in calls)
    per = {}
    for s, _, _ in calls:
        per[int(s - t0)] = per.get(int(s - t0), 0) + 1
    return [per.get(k, 0) for k in range(max(per) + 1)]


def nghttp(headers, path=scale.SERVICE_PATH):
    url = f"http://{scale.LB_ADDR}:{scale.LB_PORT}{path}"
    body = os.path.join(rig.workdir, "req.bin")
    args = []
    for k, v in headers:
        args += ["-H", f"{k}: {v}"]
    r = subprocess.run([*scale.in_ns(rig.net.ns("cl")), "nghttp", "-nv", "-H", ":method: POST"] + args
                       + ["-d", body, url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=20)
    return r.stdout


GRPC = ("content-type", "application/grpc")
TE = ("te", "trailers")


def setUpModule():
    global rig, layout, workdir
    binary = os.environ.get("INVENTORY_BIN")
    check(binary and os.access(binary, os.X_OK), "INVENTORY_BIN names no binary")
    cpus = sorted(os.sched_getaffinity(0))
    layout = {"all": cpus, "replicas": [cpus[0], cpus[1 % len(cpus)]], "balancer": [cpus[-1]]}
    workdir = tempfile.mkdtemp(prefix="inventory-balancer-test-")
    rig = scale.Rig(binary, 2, layout, workdir, tag=f"ibt{os.getpid() % 100000}")
    scale.install_signals(rig)
    try:
        rig.start()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    rig.close()
    if os.environ.get("SCALE_KEEP"):
        print(f"logs kept in {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)


class BalancerTest(testing.TestCase):
    time_limit = 20.0

    @limit(40)
    def test_haproxy_retries_the_calls_of_a_killed_replica(self):
        r = scale.fault_row(rig, "haproxy", "kill", layout, victim=1, n=2, pre=2.0, hold=3.0, post=2.0,
                            client_threads=1, conns=8, streams=16)
        print(f"  {r['calls']} calls, {r['failed']} failed; bytes to the killed replica stopped after "
              f"{r['out']} s; it rejoined {r['back']} s after its restart")
        check(r["calls"] >= 1000, f"only {r['calls']} calls completed")
        eq(r["failed"], 0, "calls failed (HAProxy could have retried every one)")
        eq(r["h2load_failed"], 0, "calls h2load counted as failed")
        check(r["out"] is not None, "HAProxy kept sending to the killed replica")
        # The survivor took the killed replica's calls: the rate did not collapse after the kill.
        per = calls_by_second(scale.read_log([os.path.join(rig.workdir, "calls-haproxy-kill.0")]))
        print(f"  calls per second: {per}")
        check(min(per[2:5]) >= 0.3 * per[1], f"the calls stopped after the kill: {per}")
        check(r["back"] is not None, "the restarted replica got no calls again")

    @limit(40)
    def test_haproxy_takes_a_hung_replica_out_within_two_seconds(self):
        r = scale.fault_row(rig, "haproxy", "stop", layout, victim=1, n=2, pre=2.0, hold=4.0, post=1.0,
                            client_threads=1, conns=8, streams=16)
        print(f"  {r['calls']} calls, {r['failed']} failed, {r['slow']} waited > 1 s, longest {r['max_s']:.2f} s;"
              f" last call caught {r['last_caught']} s after the stop, bytes stopped after {r['out']} s")
        eq(r["failed"], 0, "calls failed (a caught call is retried after the server time-out)")
        # Nominally out 1.2 s after the stop (checks every 500 ms, then 100 ms, 300 ms each, 2 misses);
        # the target is 2 s, and a loaded machine delays the checks a little.
        check(r["out"] is not None, "HAProxy kept sending to the hung replica until it resumed")
        check(r["last_caught"] is None or r["last_caught"] <= 2.5,
                f"a call sent {r['last_caught']} s after the stop was caught by the hung replica")
        check(r["max_s"] <= 2.5, f"a call waited {r['max_s']:.2f} s, beyond the balancer's time-out and retry")

    @limit(30)
    def test_haproxy_keeps_a_replica_whose_clients_end_requests_late(self):
        # The server resets such a stream with NO_ERROR after its trailers; HAProxy logs the call as
        # aborted ("SD--", status -1). The call succeeded, and no replica may be taken out for it.
        rig.balancers.start_haproxy(2, 1)
        try:
            check(servers.wait_for(lambda: rig.balancers.haproxy_up() == 2, 5), "the replicas did not come up")
            r = subprocess.run([*scale.in_ns(rig.net.ns("cl")), "/usr/bin/python3",
                                os.path.join(HERE, "late_end_stream.py"), scale.LB_ADDR, str(scale.LB_PORT), "300"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
            print(f"  {r.stdout.strip()}")
            check(r.stdout.startswith("ok 300 "), f"calls failed: {r.stdout}")
            time.sleep(1.0)   # two check intervals
            eq(rig.balancers.haproxy_up(), 2, "replicas up after the calls")
        finally:
            rig.balancers.stop("haproxy")
        # The README tells operators what these log lines are: they are there to be seen.
        with open(os.path.join(rig.workdir, "haproxy.log")) as f:
            aborted = [line for line in f if " SD-- " in line]
        print(f"  {len(aborted)} 'SD--' lines in HAProxy's log, e.g. {aborted[0].strip() if aborted else None!r}")
        check(len(aborted) >= 300, f"{len(aborted)} 'SD--' lines for 300 such calls")

    @limit(30)
    @table([("haproxy", "haproxy"), ("nginx", "nginx")])
    def test_tls_edge(self, kind):
        if kind == "haproxy":
            rig.balancers.start_haproxy(2, 1)
            check(servers.wait_for(lambda: rig.balancers.haproxy_up() == 2, 5), "the replicas did not come up")
        else:
            rig.balancers.start_nginx(2, 1)
        try:
            url = f"https://{scale.LB_ADDR}:{scale.TLS_PORT}{scale.SERVICE_PATH}"
            body = os.path.join(rig.workdir, "tls-request.bin")
            with open(body, "wb") as f:
                f.write(b"\x00" * 5)   # an empty GetEntityRequest, length-prefixed
            reply = os.path.join(rig.workdir, f"tls-reply-{kind}")
            # curl checks the certificate made for the balancer's address, and says which HTTP
            # version ALPN gave it.
            r = subprocess.run([*scale.in_ns(rig.net.ns("cl")), "curl", "-sS", "--http2", "--cacert",
                                os.path.join(rig.workdir, "tls", "edge.crt"), "-H", "content-type: application/grpc",
                                "-H", "te: trailers", "--data-binary", f"@{body}", "-o", reply,
                                "-w", "%{http_code} %{http_version} %header{grpc-status}", url],
                               capture_output=True, text=True, timeout=20)
            eq((r.returncode, r.stdout), (0, "200 2 0"), f"curl over TLS (stderr {r.stderr.strip()!r}): code, version, grpc-status")
            with open(reply, "rb") as f:
                eq(f.read(), b"\x00" * 5, "the reply through the TLS edge")
            out = subprocess.run([*scale.in_ns(rig.net.ns("cl")), "nghttp", "-v", "-H", ":method: POST", "-H",
                                  "content-type: application/grpc", "-H", "te: trailers", "-d", body, url],
                                 capture_output=True, text=True, timeout=20).stdout
            check("The negotiated protocol: h2" in out, f"nghttp did not negotiate h2:\n{out[-2000:]}")
            check(re.search(r"recv \(stream_id=\d+\) grpc-status: 0", out), f"nghttp over TLS:\n{out[-2000:]}")
        finally:
            rig.balancers.stop(kind)

    @limit(30)
    @table([
        ("haproxy", "deploy/haproxy/haproxy.cfg", lambda cfg, prefix: ["haproxy", "-db", "-f", cfg]),
        ("nginx", "deploy/nginx/inventory.conf",
         lambda cfg, prefix: ["nginx", "-p", prefix + "/", "-c", cfg, "-e", "stderr", "-g", "daemon off;"]),
    ])
    def test_the_shipped_config_starts_as_shipped(self, shipped, command):
        started = shipped_balancer(shipped, command)
        try:
            eq(started.poll(), None, f"it exited: {started.log()}")
            listening = subprocess.run(["nsenter", f"--net=/proc/{started.pid}/ns/net", "ss", "-Hltn"],
                                       capture_output=True, text=True).stdout
            for port in (scale.LB_PORT, scale.TLS_PORT):
                check(re.search(rf":{port}\s", listening), f"nothing listens on :{port}:\n{listening}")
            # A call with no replica to take it (the example addresses lead nowhere in this
            # namespace): answered by the balancer, and logged on its standard error.
            call = subprocess.run(["nsenter", f"--net=/proc/{started.pid}/ns/net", "curl", "-sS",
                                   "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                   "content-type: application/grpc", "-d", "", f"http://127.0.0.1:{scale.LB_PORT}/x.Y/Z"],
                                  capture_output=True, text=True, timeout=20)
            check(call.stdout.strip() not in ("", "000"), f"no answer on :{scale.LB_PORT}: {call.stderr}")
            time.sleep(0.3)
        finally:
            log = started.stop()
        print(f"  its standard error: {log.strip()[-300:]!r}")
        # What a start that had to give something up writes (HAProxy's "Cannot raise FD limit",
        # nginx's setrlimit and root-only paths); an empty backend is this namespace's doing.
        for line in log.splitlines():
            if "no server available" in line:
                continue
            for bad in ("ALERT", "emerg", "setrlimit", "Cannot raise", "Permission denied", "could not open"):
                check(bad not in line, f"{bad!r} in what it wrote:\n{log}")
        if shipped.startswith("deploy/haproxy"):
            check(re.search(r"\S+ \[\d+/\w+/\d+:[\d:.]+\] inventory replicas/", log), f"no log line on standard error:\n{log}")

    @limit(30)
    @table([
        ("no content-type", [TE], scale.SERVICE_PATH, "13"),
        ("json content-type", [("content-type", "application/json"), TE], scale.SERVICE_PATH, "13"),
        ("grpc-timeout 1.5S", [GRPC, TE, ("grpc-timeout", "1.5S")], scale.SERVICE_PATH, "13"),
        ("grpc-timeout of 10 characters", [GRPC, TE, ("grpc-timeout", "123456789S")], scale.SERVICE_PATH, "13"),
        ("unknown service", [GRPC, TE], "/other.Service/Do", "12"),
    ])
    def test_nginx_answers_a_malformed_request_itself(self, headers, path, status):
        rig.balancers.start_nginx(2, 1)
        try:
            for _ in range(8):   # more than max_fails per replica, had they reached the replicas
                out = nghttp(headers, path)
                check("RST_STREAM" not in out, f"the stream was reset:\n{out}")
                check(re.search(r"recv \(stream_id=\d+\) :status: 200", out), f"no :status 200:\n{out}")
                check(re.search(r"recv \(stream_id=\d+\) content-type: application/grpc", out),
                        f"no gRPC content-type:\n{out}")
                m = re.search(r"recv \(stream_id=\d+\) grpc-status: (\d+)", out)
                eq(m and m.group(1), status, "grpc-status")
            good = nghttp([GRPC, TE, ("grpc-timeout", "5S")])
            check(re.search(r"grpc-status: 0", good), f"a good call with a timeout failed:\n{good}")
            load = scale.Load(rig, [f"http://{scale.LB_ADDR}:{scale.LB_PORT}{scale.SERVICE_PATH}"], 2, 4, 4, 1, [],
                              warmup=0, log_file=os.path.join(rig.workdir, "calls-after-bad"))
            res = load.wait(30)
            calls = scale.read_log(load.log_files)
            failed = sum(1 for _, st, _ in calls if st != 200)
            print(f"  then {len(calls)} good calls, {failed} failed")
            check(len(calls) >= 200, f"only {len(calls)} calls completed")
            eq(failed, 0, "good calls failed after the malformed ones")
            eq(res["non2xx"] + res["failed"] + res["errored"], 0, "calls h2load counted as failed")
        finally:
            rig.balancers.stop("nginx")


HARD_NOFILE = 20000


class ShippedBalancer:
    """A balancer started from a copy of a shipped config, byte for byte, with a certificate made
    beside it, as nobody (or as root without CAP_SYS_RESOURCE), under a descriptor hard limit of
    HARD_NOFILE that it cannot raise, in a
    new network namespace (only loopback: the example replica addresses lead nowhere)."""

    def __init__(self, shipped, command):
        nobody = pwd.getpwnam("nobody")
        self.dir = tempfile.mkdtemp(prefix="inventory-shipped-")
        cfg = os.path.join(self.dir, os.path.basename(shipped))
        shutil.copyfile(os.path.join(HERE, "..", "..", shipped), cfg)
        subprocess.run([os.path.join(HERE, "..", "..", "scripts", "edge-cert.sh"), os.path.join(self.dir, "tls")],
                       check=True)
        prefix = os.path.join(self.dir, "prefix")
        os.mkdir(prefix)
        # As nobody; where other users cannot even enter the root folder (a private root made by
        # mktemp, as a fresh-machine run's is), as root without CAP_SYS_RESOURCE instead: either
        # way nothing can raise the descriptor limit.
        as_nobody = bool(os.stat("/").st_mode & 0o001)
        if as_nobody:
            for root, dirs, files in os.walk(self.dir):
                for name in [root] + [os.path.join(root, x) for x in dirs + files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            who = [f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        else:
            who = ["--inh-caps=-all", "--bounding-set=-sys_resource"]
        self.err = open(os.path.join(self.dir, "stderr"), "w+")
        argv = command(cfg, prefix)
        # The limit is lowered while still root; past setpriv no capability is left to raise it.
        self.proc = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
             "prlimit", f"--nofile={HARD_NOFILE}:{HARD_NOFILE}", "setpriv", *who, "--", *argv],
            stdout=self.err, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir, start_new_session=True)
        self.pid = None
        # The balancer itself, once sh has become it and it has had time to start or fail.
        end = time.monotonic() + 10
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                if procfs.command_name(self.proc.pid) == os.path.basename(argv[0]):
                    self.pid = self.proc.pid
                    break
            except OSError:
                break
            time.sleep(0.05)
        time.sleep(1.0)

    def poll(self):
        return self.proc.poll()

    def log(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
        out = self.log()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return out


def shipped_balancer(shipped, command):
    return ShippedBalancer(shipped, command)


if __name__ == "__main__":
    testing.main()
