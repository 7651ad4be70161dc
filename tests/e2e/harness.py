"""What every socket-level test file shares: the server under test as a child process, the
Inventory and google.rpc.Status messages from independent sources (protoc and Python
protobuf), and a small runner that prints one line per case and "N passed, M failed".
"""

import concurrent.futures
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import traceback

GET_ENTITY = "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"
INVENTORY = "trelvik.quendaris.inventory.v1alpha1.Inventory"
DO = "/trelvik.test.Behaviour/Do"
# What the test service attaches to its "details" status.
DETAIL_TYPE_URL = "type.googleapis.com/trelvik.test.Detail"
DETAIL_VALUE = b"\x08\x2a\x12\x03why"

# A log line's date and time: YYYY/MM/DD HH:MM:SS.
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"


def tool_path(name):
    tools = os.environ.get("TOOLS_DIR")
    if not tools:
        sys.exit("TOOLS_DIR is not set")
    return os.path.join(tools, name)


# ---- The server under test ---------------------------------------------------------------

class ServerTool:
    """test_server_tool on an ephemeral port; its standard error goes to a file that
    stderr() reads back. Stops when the test closes its stdin."""

    def __init__(self, env=None, cpus=None):
        """`cpus`: the CPUs the server may run on (it makes one event loop per CPU)."""
        full_env = dict(os.environ)
        for k in ("INVENTORY_LOG_SEVERITY", "INVENTORY_LOG_VERBOSITY", "INVENTORY_DEBUG", "INVENTORY_BINARY_LOG_FILTER"):
            full_env.pop(k, None)
        full_env.update(env or {})
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([tool_path("test_server_tool")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, env=full_env,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.match(r"PORT (\d+)$", line.strip())
        if not m:
            self.stop()
            raise RuntimeError("test_server_tool did not report its port: %r %r" % (line, self.stderr()))
        self.port = int(m.group(1))

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for(pred, timeout, interval=0.02):
    """Polls `pred` until it holds or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(interval)


# ---- Messages, from sources independent of our runtime -----------------------------------

_messages = None


def messages():
    """Message classes: the Inventory messages compiled by protoc from protos/inventory.proto,
    and google.rpc.Status built from its published definition."""
    global _messages
    if _messages is not None:
        return _messages
    from google.protobuf import any_pb2, descriptor_pb2, message_factory

    src = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "inventory.pb")
        subprocess.run(["protoc", "-I", src, "--include_imports", "--descriptor_set_out=" + out,
                        "protos/inventory.proto"], check=True)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    files = list(fds.file)

    F = descriptor_pb2.FieldDescriptorProto
    status = descriptor_pb2.FileDescriptorProto(name="google/rpc/status.proto", package="google.rpc",
                                                syntax="proto3", dependency=["google/protobuf/any.proto"])
    m = status.message_type.add(name="Status")
    m.field.add(name="code", number=1, type=F.TYPE_INT32, label=F.LABEL_OPTIONAL)
    m.field.add(name="message", number=2, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    m.field.add(name="details", number=3, type=F.TYPE_MESSAGE, label=F.LABEL_REPEATED,
                type_name=".google.protobuf.Any")
    if not any(f.name == "google/protobuf/any.proto" for f in files):
        files.append(descriptor_pb2.FileDescriptorProto.FromString(any_pb2.DESCRIPTOR.serialized_pb))
    files.append(status)
    classes = message_factory.GetMessages(files)

    class M:
        pass

    pkg = "trelvik.quendaris.inventory.v1alpha1."
    M.GetEntityRequest = classes[pkg + "GetEntityRequest"]
    M.GetEntityReply = classes[pkg + "GetEntityReply"]
    M.Entity = classes[pkg + "Entity"]
    M.Fact = classes[pkg + "Fact"]
    M.Status = classes["google.rpc.Status"]
    _messages = M
    return M


def request(kind="", id="", include_facts=()):
    """An encoded GetEntityRequest (Python protobuf)."""
    M = messages()
    r = M.GetEntityRequest()
    if kind or id:
        r.entity.kind = kind
        r.entity.id = id
    r.include_facts.extend(include_facts)
    return r.SerializeToString()


def reply(payload):
    M = messages()
    return M.GetEntityReply.FromString(payload)


# ---- Checks and the runner ---------------------------------------------------------------

def eq(got, want, what="value"):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Suite:
    """Cases run in the order added (or on a thread pool with `workers` > 1, results still
    reported in order). A case fails on any exception, or when it runs past its time limit."""

    def __init__(self, title):
        self.title = title
        self.cases = []

    def case(self, fn=None, limit=20.0, name=None):
        def add(f):
            self.cases.append((name or f.__name__, f, limit))
            return f
        return add(fn) if fn is not None else add

    def table(self, rows, limit=20.0, name=None):
        """Adds one case per row; each row is (label, *args) and the case is fn(*args)."""
        def add(f):
            for row in rows:
                label, args = row[0], row[1:]
                self.cases.append(("%s[%s]" % (name or f.__name__, label), (lambda f=f, a=args: f(*a)), limit))
            return f
        return add

    def _run_one(self, case):
        name, fn, limit = case
        start = time.monotonic()
        try:
            fn()
            took = time.monotonic() - start
            if took > limit:
                return False, took, "took %.1f s, limit %.1f s" % (took, limit)
            return True, took, ""
        except self.skip as e:
            return None, time.monotonic() - start, str(e)
        except Exception as e:  # noqa: BLE001 - any failure of a case is reported, not raised
            took = time.monotonic() - start
            detail = "%s: %s" % (type(e).__name__, e)
            if not isinstance(e, AssertionError):
                detail += "\n" + traceback.format_exc()
            return False, took, detail

    def run(self, workers=1, only=None, skip=()):
        """Runs the cases and prints the summary; returns whether none failed. A case that
        raises one of `skip` (a condition outside the server, such as a port held by another
        program) is reported as skipped, not failed."""
        self.skip = skip
        if only is None and len(sys.argv) > 1:
            only = sys.argv[1]
        cases = [c for c in self.cases if not only or only in c[0]]
        started = time.monotonic()
        if workers > 1:
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                results = list(pool.map(self._run_one, cases))
        else:
            results = [self._run_one(c) for c in cases]
        passed = failed = skipped = 0
        for (name, _, _), (ok, took, detail) in zip(cases, results):
            if ok:
                passed += 1
                print("ok    %s (%.2f s)" % (name, took))
            elif ok is None:
                skipped += 1
                print("skip  %s (%.2f s): %s" % (name, took, detail))
            else:
                failed += 1
                print("FAIL  %s (%.2f s): %s" % (name, took, detail))
        print("%s: %.1f s%s" % (self.title, time.monotonic() - started,
                                ", %d skipped" % skipped if skipped else ""))
        print("%d passed, %d failed" % (passed, failed))
        sys.stdout.flush()
        return failed == 0
