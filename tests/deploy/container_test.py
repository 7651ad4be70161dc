"""The image (`make image`) and the Kubernetes manifests run under podman, as root.

`podman run` with CPU limits: the server starts one event loop per CPU of its mask, no more than
its quota rounded up (--cpus=2 and --cpus=1.5 give 2, --cpus=1 one).

`podman kube play` of deploy/kubernetes/deployment.yaml: its replicas come up from the image, each
pod answers a real call on its own address, the probe command of the YAML exec'd in the image
(no shell: the kubelet execs it the same way) passes, fails at its deadline while the server is
SIGSTOPped although the kernel still accepts connections, and passes once it continues; a
SIGKILLed server is restarted; the security context is the one the YAML gives (user and group,
no capabilities, no new privileges, the runtime's seccomp filter, a read-only root).

What podman does not model is left to the README, on paper: the kubelet's probe scheduling
(podman 4.3 turns an exec probe into a healthcheck run through /bin/sh, which the image has not,
on systemd timers, which this machine has not), readiness and endpoints, Services, the rolling
update, preStop and the PodDisruptionBudget."""

import copy
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import containers  # noqa: E402
from containers import podman  # noqa: E402
import procfs  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit, table  # noqa: E402

MANIFEST = os.path.join(containers.SOURCE, "deploy", "kubernetes", "deployment.yaml")
PORT = 50051
image = None


def setUpModule():
    global image
    image = containers.test_image()


def run_container(*options):
    """The image under podman run with `options`, detached and read-only; returns its name and pid
    once it serves (its own probe passes)."""
    name = f"inventory-test-{os.getpid()}-{time.monotonic_ns()}"
    podman("run", "-d", "--rm", "--name", name, "--network=none", "--read-only", "--cap-drop=ALL", *options, image)
    ok = containers.wait_for(lambda: containers.exec_probe(name, ["/usr/local/bin/inventory-call", "--quiet"])[0] == 0, 20)
    check(ok, f"the server in {name} ({' '.join(options)}) did not answer its probe")
    return name, containers.state(name)["Pid"]


def remove(name):
    podman("rm", "-f", "-t", "0", name, check=False)


_others = []


def loops(pid):
    """The server's event loops: its threads less the fixed few beside them, counted once in a
    server with one CPU in its mask (one loop)."""
    if not _others:
        name, one = run_container(f"--cpuset-cpus={sorted(os.sched_getaffinity(0))[0]}")
        try:
            _others.append(procfs.threads(one) - 1)
        finally:
            remove(name)
    return procfs.threads(pid) - _others[0]


class LoopsFollowTheCpuLimit(testing.TestCase):
    time_limit = 60.0

    @table([
        ("--cpus=2", ["--cpus=2"], 2),
        ("--cpus=1.5 (rounded up)", ["--cpus=1.5"], 2),
        ("--cpus=1", ["--cpus=1"], 1),
        ("--cpus=0.5 (at least one)", ["--cpus=0.5"], 1),
        ("no limit (one per CPU of the mask)", [], None),
    ])
    def test_loops(self, options, quota_cpus):
        mask = len(os.sched_getaffinity(0))
        want = mask if quota_cpus is None else min(mask, quota_cpus)
        name, pid = run_container(*options)
        try:
            got = loops(pid)
            print(f"  {' '.join(options) or 'no limit'}: {got} loops on {mask} CPUs")
            eq(got, want, f"event loops with {' '.join(options) or 'no limit'} on {mask} CPUs")
        finally:
            remove(name)


class TerminationSignals(testing.TestCase):
    """As a container's first process the kernel would drop SIGTERM, SIGINT and SIGHUP (their
    action being the default); the server must still end at once on each, not wait for SIGKILL."""
    time_limit = 60.0

    @table([("SIGTERM", "TERM", 143), ("SIGINT", "INT", 130), ("SIGHUP", "HUP", 129)])
    def test_ends_at_once(self, signal_name, exit_code):
        name = f"inventory-test-{os.getpid()}-{time.monotonic_ns()}"
        podman("run", "-d", "--name", name, "--network=none", "--read-only", "--cap-drop=ALL", image)
        try:
            check(containers.wait_for(lambda: containers.exec_probe(name, ["/usr/local/bin/inventory-call",
                                                                            "--quiet"])[0] == 0, 20),
                  f"the server in {name} did not answer its probe")
            eq(containers.state(name)["Pid"] > 0, True, "the server runs")
            start = time.monotonic()
            podman("kill", "--signal", signal_name, name)
            code = int(podman("wait", name, timeout=30))
            took = time.monotonic() - start
            print(f"  {signal_name}: exit {code} after {took:.2f} s")
            eq(code, exit_code, f"the exit status after {signal_name}")
            check(took < 3.0, f"{signal_name} took {took:.2f} s to end the server")
        finally:
            remove(name)


def deployment():
    import yaml
    with open(MANIFEST) as f:
        return next(d for d in yaml.safe_load_all(f) if d and d["kind"] == "Deployment")


def playable(d, name):
    """The Deployment as this podman can play it, changed only where it must be: a name and an
    image of this test's own, and no `ports`: podman 4.3 publishes every containerPort on the
    host, so the second replica's ":50051" fails to bind (Kubernetes treats them as information)."""
    d = copy.deepcopy(d)
    d["metadata"]["name"] = name
    c = d["spec"]["template"]["spec"]["containers"][0]
    c["image"] = image
    c.pop("ports", None)
    return d


class KubePlay(testing.TestCase):
    time_limit = 60.0
    shipped = None
    pods = []  # (pod name, container name, address)

    @classmethod
    def setUpClass(cls):
        import yaml
        cls.shipped = deployment()
        cls.name = f"inventory-t{os.getpid()}"
        cls.path = os.path.join(tempfile.gettempdir(), f"{cls.name}.yaml")
        with open(cls.path, "w") as f:
            yaml.safe_dump(playable(cls.shipped, cls.name), f)
        started = time.monotonic()
        try:
            podman("kube", "play", cls.path, timeout=180)
            replicas = cls.shipped["spec"]["replicas"]
            for i in range(replicas):
                pod = f"{cls.name}-pod-{i}"
                container_name = cls.shipped["spec"]["template"]["spec"]["containers"][0]["name"]
                ctr = f"{pod}-{container_name}"
                nets = containers.inspect(ctr)["NetworkSettings"]["Networks"]
                cls.pods.append((pod, ctr, next(iter(nets.values()))["IPAddress"]))
            print(f"  kube play: {replicas} pods in {time.monotonic() - started:.1f} s")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for i in range(cls.shipped["spec"]["replicas"]):
            podman("pod", "rm", "-f", "-t", "0", f"{cls.name}-pod-{i}", check=False)
        if os.path.exists(cls.path):
            os.unlink(cls.path)

    def probe(self):
        return self.shipped["spec"]["template"]["spec"]["containers"][0]["livenessProbe"]["exec"]["command"]

    def call(self, address):
        p = subprocess.run([os.path.join(os.path.dirname(servers.binary_path()), "inventory-call"),
                            f"{address}:{PORT}", "--deadline", "5s"], capture_output=True, text=True, timeout=20)
        return p.returncode, p.stdout + p.stderr

    def serving(self, ctr):
        return containers.wait_for(lambda: containers.exec_probe(ctr, self.probe())[0] == 0, 20)

    def test_each_replica_answers_on_its_own_address(self):
        addresses = [a for _, _, a in self.pods]
        eq(len(set(addresses)), self.shipped["spec"]["replicas"], f"pod addresses {addresses}")
        for pod, ctr, address in self.pods:
            eq(containers.inspect(ctr)["ImageName"], image, f"{ctr}'s image")
            check(self.serving(ctr), f"{ctr} never passed its probe")
            code, out = self.call(address)
            eq(code, 0, f"a call to {pod} at {address}: {out}")
            check("grpc-status 0" in out, f"the call's output: {out!r}")

    def test_the_security_context_is_the_yamls(self):
        pod_template = self.shipped["spec"]["template"]["spec"]
        want_ctx = pod_template["containers"][0]["securityContext"]
        pod_ctx = pod_template["securityContext"]
        _, ctr, _ = self.pods[0]
        check(self.serving(ctr), f"{ctr} never passed its probe")
        info = containers.inspect(ctr)
        s = procfs.status(info["State"]["Pid"])
        eq(s["Uid"].split()[:2], [str(pod_ctx["runAsUser"])] * 2, "user (real, effective)")
        eq(s["Gid"].split()[:2], [str(pod_ctx["runAsGroup"])] * 2, "group (real, effective)")
        eq(want_ctx["capabilities"]["drop"], ["ALL"], "the YAML drops every capability")
        for field in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
            eq(int(s[field], 16), 0, f"{field} of the server")
        eq(s["NoNewPrivs"], "0" if want_ctx["allowPrivilegeEscalation"] else "1", "no new privileges")
        eq(pod_ctx["seccompProfile"]["type"], "RuntimeDefault", "the YAML's seccomp profile")
        eq(s["Seccomp"], "2", "a seccomp filter")
        check(want_ctx["readOnlyRootFilesystem"], "the YAML asks for a read-only root")
        eq(info["HostConfig"]["ReadonlyRootfs"], True, "podman's read-only root")
        options = procfs.mount_options(info["State"]["Pid"], "/")
        check("ro" in options, f"the root mount's options: {','.join(options)}")
        # The CPU limit reached the cgroup, and the loops follow it.
        cpus = float(pod_template["containers"][0]["resources"]["limits"]["cpu"])
        eq(info["HostConfig"]["CpuQuota"] / info["HostConfig"]["CpuPeriod"], cpus, "CPU quota")
        eq(loops(info["State"]["Pid"]), min(len(os.sched_getaffinity(0)), int(-(-cpus // 1))),
           "event loops under the pod's limit")

    @limit(60)
    def test_a_sigstopped_server_fails_its_probe(self):
        _, ctr, address = self.pods[1]
        check(self.serving(ctr), f"{ctr} never passed its probe")
        pid = containers.state(ctr)["Pid"]
        os.kill(pid, signal.SIGSTOP)
        try:
            code, err, took = containers.exec_probe(ctr, self.probe())
            print(f"  probe of the stopped server: exit {code} after {took:.2f} s: {err}")
            eq(code, 4, f"the probe's exit status (timed out) for a stopped server: {err}")
            check("timed out" in err, f"the probe's line: {err!r}")
            check(took < 3.0, f"the failing probe took {took:.2f} s, past its 1 s deadline and the exec's start")
            # Why not tcpSocket: the kernel still completes the handshake for a stopped process.
            socket.create_connection((address, PORT), timeout=2).close()
        finally:
            os.kill(pid, signal.SIGCONT)
        code, err, _ = containers.exec_probe(ctr, self.probe())
        eq(code, 0, f"the probe once the server continues: {err}")

    @limit(60)
    def test_a_sigkilled_server_is_restarted(self):
        _, ctr, address = self.pods[-1]
        check(self.serving(ctr), f"{ctr} never passed its probe")
        before = containers.inspect(ctr)
        eq(before["HostConfig"]["RestartPolicy"]["Name"], "always", "restart policy")
        os.kill(before["State"]["Pid"], signal.SIGKILL)
        started = time.monotonic()

        def restarted():
            i = containers.inspect(ctr)
            return i if i["State"]["Running"] and i["State"]["Pid"] not in (0, before["State"]["Pid"]) else None
        after = containers.wait_for(restarted, 20)
        check(after, f"{ctr} was not restarted")
        check(self.serving(ctr), f"{ctr} never passed its probe after its restart")
        print(f"  restarted and serving {time.monotonic() - started:.2f} s after SIGKILL")
        check(after["RestartCount"] > before["RestartCount"], f"restart count {before['RestartCount']} -> {after['RestartCount']}")
        code, out = self.call(address)
        eq(code, 0, f"a call after the restart: {out}")


if __name__ == "__main__":
    testing.main()
