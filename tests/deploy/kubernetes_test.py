"""The Kubernetes manifests under deploy/kubernetes: their settings read back with a YAML parser
(and with kubectl, where it is installed), and the Deployment's probe command run, as the
kubelet would exec it (the image's inventory-call being this build's), against the real binary
on port 50051: it passes while the server serves and fails at its one-second deadline while the
process is stopped, where a TCP connect (a tcpSocket probe) still succeeds; a health-service
call (a grpc probe) gets status 12 and an HTTP/1.1 request (an httpGet probe) no HTTP/1.1 reply.
tests/deploy/container_test.py runs the same manifest under podman kube play."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import h2client as h2  # noqa: E402
import servers  # noqa: E402
import testing  # noqa: E402
from testing import check, eq, limit  # noqa: E402

SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
MANIFESTS = os.path.join(SOURCE, "deploy", "kubernetes")
# Where the image (make image) holds the server and its probe.
INSTALLED_BIN = "/usr/local/bin/inventory"
INSTALLED_PROBE = "/usr/local/bin/inventory-call"
PORT = servers.PORT
PORT_WAIT = 60.0  # the longest servers.binary() waits for the port


class NoTool(unittest.SkipTest):
    """A program this case needs is not installed."""


def load():
    import yaml
    docs = []
    for name in sorted(os.listdir(MANIFESTS)):
        if name.endswith(".yaml"):
            with open(os.path.join(MANIFESTS, name)) as f:
                docs += [d for d in yaml.safe_load_all(f) if d is not None]
    return docs


def one(docs, kind, name=None):
    found = [d for d in docs if d["kind"] == kind and (name is None or d["metadata"]["name"] == name)]
    eq(len(found), 1, "%s %s objects" % (kind, name or ""))
    return found[0]


def pod(docs):
    return one(docs, "Deployment")["spec"]["template"]


def container(docs):
    cs = pod(docs)["spec"]["containers"]
    eq(len(cs), 1, "containers per pod")
    return cs[0]


def probe_command(docs):
    c = container(docs)
    live, ready = c["livenessProbe"], c["readinessProbe"]
    eq(live["exec"]["command"], ready["exec"]["command"], "liveness and readiness run the same call")
    return live["exec"]["command"]


def selects(selector, labels):
    return all(labels.get(k) == v for k, v in selector.items())


# ---- The manifests -----------------------------------------------------------------------------


# ---- The probe against the real binary ---------------------------------------------------------

def run_probe(cmd):
    # The image's probe is this build's inventory-call.
    eq(cmd[0], INSTALLED_PROBE, "the probe program")
    cmd = [os.path.join(os.path.dirname(servers.binary_path()), "inventory-call")] + cmd[1:]
    start = time.monotonic()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    return p.returncode, time.monotonic() - start, p.stderr.decode("utf-8", "replace")


class KubernetesTest(testing.TestCase):
    time_limit = 20.0

    def test_deployment_settings(self):
        docs = load()
        d = one(docs, "Deployment")
        p = pod(docs)
        check(selects(d["spec"]["selector"]["matchLabels"], p["metadata"]["labels"]), "the selector picks the pods")
        c = container(docs)
        eq(c["command"], [INSTALLED_BIN], "the container runs the installed binary")
        eq([(x["name"], x["containerPort"], x["protocol"]) for x in c["ports"]], [("grpc", PORT, "TCP")], "ports")
        # Requests equal to limits: a Guaranteed pod, whose CPU quota (the loop count) is its own.
        r = c["resources"]
        eq(r["requests"], r["limits"], "requests and limits")
        cpu = str(r["limits"]["cpu"])
        check(cpu.isdigit() and int(cpu) >= 1, "whole CPUs: %r" % cpu)
        s = c["securityContext"]
        eq((s["allowPrivilegeEscalation"], s["readOnlyRootFilesystem"], s["capabilities"]["drop"]),
           (False, True, ["ALL"]), "container security context")
        eq(p["spec"]["securityContext"]["runAsNonRoot"], True, "runAsNonRoot")

    def test_probes_make_a_real_call(self):
        docs = load()
        c = container(docs)
        cmd = probe_command(docs)
        for kind in ("livenessProbe", "readinessProbe"):
            pr = c[kind]
            eq(sorted(k for k in ("exec", "grpc", "httpGet", "tcpSocket") if k in pr), ["exec"], kind + " handler")
            # The call's own deadline decides; the kubelet's timeout is only a back-stop above it.
            check(pr["timeoutSeconds"] >= 2, "%s timeoutSeconds %r" % (kind, pr["timeoutSeconds"]))
        # No shell in the image: the probe is the program itself, calling GetEntity (its default)
        # on the pod's own port within a one-second deadline.
        eq(cmd[0], INSTALLED_PROBE, "the probe program")
        eq(cmd[1:], ["127.0.0.1:%d" % PORT, "--deadline", "1s", "--quiet"], "the probe's arguments")
        # A throttled pod may answer one probe late: readiness needs two failures in a row.
        check(c["readinessProbe"]["failureThreshold"] >= 2, "readiness failureThreshold")

    def test_drain_and_disruption(self):
        docs = load()
        p = pod(docs)
        # The kubelet's own pause: the image has no sleep program.
        stop = container(docs)["lifecycle"]["preStop"]
        eq(list(stop), ["sleep"], "preStop")
        pause = int(stop["sleep"]["seconds"])
        check(pause >= 5, "preStop pause %d s: long enough for the endpoint to leave the balancers" % pause)
        grace = p["spec"]["terminationGracePeriodSeconds"]
        check(grace > pause, "grace period %d s covers the %d s pause" % (grace, pause))
        pdb = one(docs, "PodDisruptionBudget")
        check(selects(pdb["spec"]["selector"]["matchLabels"], p["metadata"]["labels"]), "the budget covers the pods")
        replicas = one(docs, "Deployment")["spec"]["replicas"]
        check(pdb["spec"].get("maxUnavailable", 0) >= 1 and pdb["spec"]["maxUnavailable"] < replicas,
              "maxUnavailable %r of %d replicas" % (pdb["spec"].get("maxUnavailable"), replicas))

    def test_services(self):
        docs = load()
        labels = pod(docs)["metadata"]["labels"]
        port_names = {x["name"]: x["containerPort"] for x in container(docs)["ports"]}
        services = [d for d in docs if d["kind"] == "Service"]
        eq(len(services), 2, "services")
        for s in services:
            check(selects(s["spec"]["selector"], labels), "%s selects the pods" % s["metadata"]["name"])
            for pt in s["spec"]["ports"]:
                eq(port_names.get(pt["targetPort"]), PORT, "%s targetPort" % s["metadata"]["name"])
                eq(pt["appProtocol"], "kubernetes.io/h2c", "appProtocol")
        eq(sorted(s["spec"].get("clusterIP", "") for s in services), ["", "None"],
           "one service with a cluster address, one headless")

    def test_kubectl_reads_the_same_objects(self):
        kubectl = shutil.which("kubectl")
        if not kubectl:
            raise NoTool("kubectl is not installed: the manifests were checked with the YAML parser only")
        # --local needs no cluster; kubectl reads the files (anchors, folded scalars) itself.
        out = subprocess.run([kubectl, "annotate", "--local", "-f", MANIFESTS, "-o", "json", "checked=yes"],
                             capture_output=True, text=True, timeout=60)
        eq(out.returncode, 0, "kubectl exit status (stderr %r)" % out.stderr)
        # One JSON document per object, one after the other.
        items, pos, dec = [], 0, json.JSONDecoder()
        while out.stdout[pos:].strip():
            obj, pos = dec.raw_decode(out.stdout, len(out.stdout) - len(out.stdout[pos:].lstrip()))
            items += obj["items"] if obj.get("kind") == "List" else [obj]
        for item in items:
            item["metadata"]["annotations"].pop("checked")
            if not item["metadata"]["annotations"]:
                del item["metadata"]["annotations"]
        key = lambda d: (d["kind"], d["metadata"]["name"])  # noqa: E731
        eq(sorted(items, key=key), sorted(load(), key=key), "objects as kubectl reads them")

    @limit(PORT_WAIT + 30)
    def test_probe_follows_the_server(self):
        cmd = probe_command(load())
        b = servers.binary()
        try:
            code, took, err = run_probe(cmd)
            eq(code, 0, "probe against a serving server (stderr %r)" % err)
            check(took < 1.0, "probe took %.2f s" % took)
            # Why not the kubelet's grpc probe: it calls a health service the server lacks.
            with h2.H2Conn(PORT) as c:
                eq(c.response(c.call("/grpc.health.v1.Health/Check", h2.grpc_frame())).code, 12, "health check status")
            # Why not httpGet: an HTTP/1.1 request gets HTTP/2 frames, not a status line.
            with socket.create_connection(("127.0.0.1", PORT), timeout=2) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                head = s.recv(16)
            check(not head.startswith(b"HTTP/"), "an HTTP/1.1 reply %r" % head)
            b.proc.send_signal(signal.SIGSTOP)
            try:
                code, took, err = run_probe(cmd)
                check(code != 0, "probe passed against a stopped server")
                check(took < 1.5, "the failing probe took %.2f s" % took)
                # Why not tcpSocket: the kernel still completes the handshake for a stopped process.
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            finally:
                b.proc.send_signal(signal.SIGCONT)
            code, took, err = run_probe(cmd)
            eq(code, 0, "probe once the server resumes (stderr %r)" % err)
        finally:
            b.stop()


if __name__ == "__main__":
    # A missing tool (NoTool) or a port held by another program (servers.PortBusy) skips the case.
    testing.main()
