#!/usr/bin/python3
"""Event loops under a container's CPU limit: req/s and p99 of the image with its loops following
the quota, beside an image of an older binary that starts one loop per CPU of the node, both
under `podman run --cpus=N` and the same h2load load (make bench's four-core row b: -c 64 -m 32),
alternating A B A B. Root, podman (make deps); runs in a private network namespace of its own.

  python3 bench/container_loops.py OLD_BUILD_DIR    (a folder with an older `inventory`)

Environment: LOOPS_CPUS=2 (the limit), LOOPS_SECONDS=8, LOOPS_ROUNDS=3, LOOPS_CLIENT_THREADS=4,
LOOPS_BUILD=build/release (the new binary and inventory-call).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
import containers  # noqa: E402
import procfs  # noqa: E402
import scale  # noqa: E402

CPUS = os.environ.get("LOOPS_CPUS", "2")
SECONDS = int(os.environ.get("LOOPS_SECONDS", "8"))
ROUNDS = int(os.environ.get("LOOPS_ROUNDS", "3"))
THREADS = int(os.environ.get("LOOPS_CLIENT_THREADS", "4"))
# Each request names this many facts (include_facts), so that a call costs the server enough for
# the client to offer more than the quota: with the empty request the server needs less than one
# CPU at the rate h2load reaches here, and no quota of two binds.
FACTS = int(os.environ.get("LOOPS_FACTS", "64"))
BUILD = os.path.join(ROOT, os.environ.get("LOOPS_BUILD", "build/release"))


def image_of(build, tag):
    """An image of `build`'s server (with this build's inventory-call beside it, if it has none)."""
    stage = tempfile.mkdtemp(prefix="loops-image-")
    for prog in ("inventory", "inventory-call"):
        src = os.path.join(build, prog)
        shutil.copy(src if os.path.exists(src) else os.path.join(BUILD, prog), os.path.join(stage, prog))
    subprocess.run([os.path.join(ROOT, "scripts", "image.sh"), stage, tag], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(stage)
    return tag


def one_round(tag, body, log):
    name = f"loops-{os.getpid()}-{time.monotonic_ns()}"
    containers.podman("run", "-d", "--rm", "--name", name, f"--cpus={CPUS}", "--read-only", "--cap-drop=ALL", tag)
    try:
        info = containers.inspect(name)
        address = next(iter(info["NetworkSettings"]["Networks"].values()))["IPAddress"]
        containers.wait_for(lambda: containers.exec_probe(name, ["/usr/local/bin/inventory-call", "--quiet"])[0] == 0, 20)
        pid = info["State"]["Pid"]
        threads = procfs.threads(pid)
        # The quota's periods and the throttled ones, from the cgroup's cpu.stat.
        stat = os.path.join(procfs.cgroup_dir(pid, "cpu"), "cpu.stat")
        before = procfs.keyed_numbers(stat)
        cpu0, t0 = procfs.cpu_seconds(pid, children=True), time.monotonic()
        client = sorted(os.sched_getaffinity(0))[-THREADS:]
        out = subprocess.run(["taskset", "-c", ",".join(map(str, client)), "h2load", "-D", str(SECONDS),
                              "--warm-up-time=1", "-c", "64", "-m", "32", "-t", str(THREADS),
                              "-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body,
                              f"--log-file={log}", f"http://{address}:50051{scale.SERVICE_PATH}"],
                             capture_output=True, text=True, timeout=SECONDS + 60).stdout
        after = procfs.keyed_numbers(stat)
        used = (procfs.cpu_seconds(pid, children=True) - cpu0) / (time.monotonic() - t0)
        r = scale.parse_h2load(out)
        durations = sorted(d for _, st, d in scale.read_log([log]) if st == 200)
        os.unlink(log)
        p99 = durations[int(0.99 * (len(durations) - 1))] * 1000 if durations else float("nan")
        failed = r["failed"] + r["errored"] + r["timeout"] + r["non2xx"]
        periods = after.get("nr_periods", 0) - before.get("nr_periods", 0)
        throttled = after.get("nr_throttled", 0) - before.get("nr_throttled", 0)
        return {"rps": r["rps"], "p99_ms": p99, "threads": threads, "failed": failed,
                "throttled": throttled / periods if periods else 0.0, "cpus_used": used}
    finally:
        containers.podman("rm", "-f", "-t", "0", name, check=False)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.environ.get("LOOPS_NETNS") != "1":
        env = dict(os.environ, LOOPS_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    containers.require_engine()
    work = tempfile.mkdtemp(prefix="loops-")
    body = os.path.join(work, "req.bin")
    with open(body, "wb") as f:
        msg = b"".join(b"\x12\x08" + b"fact%04d" % i for i in range(FACTS))   # include_facts, field 2
        f.write(b"\x00" + len(msg).to_bytes(4, "big") + msg)
    images = [("one loop per CPU (old)", image_of(os.path.abspath(sys.argv[1]), "localhost/inventory-loops-old:bench")),
              ("loops follow the quota", image_of(BUILD, "localhost/inventory-loops-new:bench"))]
    print(f"== podman run --cpus={CPUS} on {len(os.sched_getaffinity(0))} CPUs; requests naming {FACTS} facts; "
          f"h2load -c 64 -m 32 -t {THREADS}, "
          f"{SECONDS} s per round, {ROUNDS} rounds alternating")
    results = {label: [] for label, _ in images}
    try:
        for rnd in range(ROUNDS):
            for label, tag in images:
                m = one_round(tag, body, os.path.join(work, "calls"))
                results[label].append(m)
                print(f"  round {rnd + 1} {label:24} {m['rps']:9.0f} req/s  p99 {m['p99_ms']:7.2f} ms  "
                      f"threads {m['threads']}  CPUs used {m['cpus_used']:.2f}  throttled {m['throttled'] * 100:3.0f}% of periods  failed {m['failed']}", flush=True)
    finally:
        for _, tag in images:
            containers.podman("rmi", "-f", tag, check=False)
        shutil.rmtree(work, ignore_errors=True)
    print(f"\n{'server':24} {'threads':>7} {'req/s (median)':>15} {'p99 ms (median)':>16} {'p99 ms (worst)':>15} "
          f"{'throttled':>10}")
    for label, ms in results.items():
        print(f"{label:24} {ms[0]['threads']:>7} {statistics.median(m['rps'] for m in ms):>15.0f} "
              f"{statistics.median(m['p99_ms'] for m in ms):>16.2f} {max(m['p99_ms'] for m in ms):>15.2f} "
              f"{statistics.median(m['throttled'] for m in ms) * 100:>9.0f}%")
    return 1 if any(m["failed"] for ms in results.values() for m in ms) else 0


if __name__ == "__main__":
    sys.exit(main())
