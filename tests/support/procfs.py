"""What the kernel tells of a process and of the machine's CPUs: /proc, and the cgroup files under
/sys/fs/cgroup. One reader for the tests, make bench, make attack, make scale and the tools
beside them, so that a figure (a process's RSS, its CPU time, how busy a CPU was) means the same
wherever it is printed or checked.

Readers take a pid and raise OSError (FileNotFoundError, ProcessLookupError) when the process is
gone, and AssertionError for a status field it does not have (a process that has exited but not
been waited for has no VmRSS); status_numbers() and Peaks, which sample a process that may end at
any moment, say so by returning None and by stopping instead."""

import os
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20


# ---- /proc/PID/status ------------------------------------------------------------------------

def status(pid):
    """/proc/PID/status as a dict of its fields' texts."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def status_number(pid, field):
    """The number that starts a field of /proc/PID/status (VmRSS and VmSize in KiB, Threads)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def status_numbers(pid, fields):
    """{field: number} for each of `fields`, or None once the process is gone."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in fields:
                    out[k] = int(v.split()[0])
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return None
    return out if len(out) == len(fields) else None


def rss_kib(pid):
    return status_number(pid, "VmRSS")


def vm_size_kib(pid):
    return status_number(pid, "VmSize")


def threads(pid):
    return status_number(pid, "Threads")


def signal_state(pid):
    """SigIgn of the process and SigBlk of every thread, as integers (SigBlk: one per thread)."""
    ign = int(status(pid)["SigIgn"], 16)
    blocked = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                blocked.append(next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:")))
        except (FileNotFoundError, StopIteration):
            pass  # a thread that just ended
    return {"SigIgn": ign, "SigBlk": blocked}


class Peaks:
    """The highest values of some /proc/PID/status fields (`peak`, a dict the caller may reset),
    sampled in a thread of its own every `interval` seconds from now until stop() or the process's
    end. `each(values)`, when given, sees every sample (a watchdog, say), and then None once, when
    the process is gone."""

    def __init__(self, pid, fields=("VmRSS",), interval=0.01, each=None):
        self.pid, self.fields, self.interval, self.each = pid, tuple(fields), interval, each
        self.peak = dict.fromkeys(self.fields, 0)
        self.gone = False
        self._halt = threading.Event()
        self.sample()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def sample(self):
        """Takes one sample now; False once the process is gone."""
        if self.gone:
            return False
        values = status_numbers(self.pid, self.fields)
        self.gone = values is None
        for k, v in (values or {}).items():
            self.peak[k] = max(self.peak[k], v)
        if self.each:
            self.each(values)
        return not self.gone

    def _run(self):
        while not self._halt.wait(self.interval) and self.sample():
            pass

    def stop(self):
        """Ends the sampling with a last sample; returns the peaks."""
        if not self._halt.is_set():
            self._halt.set()
            self._thread.join()
            self.sample()
        return self.peak

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- Descriptors, sockets, limits, memory map -------------------------------------------------

def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def listening_fd(pid, port):
    """The descriptor number of process `pid`'s listening TCP socket on `port` (any address
    family), or None. The socket tables are the process's own network namespace's."""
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
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    # local_address is HEXADDR:HEXPORT; state 0A is LISTEN; column 9 the inode.
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port and cols[9] in fds:
                        return fds[cols[9]]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return None


def listens_on(pid, port):
    """Whether process `pid` has a listening TCP socket on `port` (any address family): a live
    process and an open port are not enough, since another program may hold the port."""
    return listening_fd(pid, port) is not None


def nofile_limits(pid):
    """(soft, hard) descriptor limits of a process, from /proc/PID/limits."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError(f"no descriptor limit in /proc/{pid}/limits")


def maps(pid):
    """/proc/PID/maps, a list of each line's columns."""
    with open(f"/proc/{pid}/maps") as f:
        return [line.split() for line in f]


def mount_options(pid, point):
    """The options of the mount at `point` as process `pid` sees it (/proc/PID/mountinfo)."""
    with open(f"/proc/{pid}/mountinfo") as f:
        return next(line.split() for line in f if line.split()[4] == point)[5].split(",")


def command_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


# ---- CPU time --------------------------------------------------------------------------------

def cpu_split(pid):
    """(user, system) CPU seconds of a whole process (every thread, live or exited)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK


def cpu_seconds(pid, children=False):
    """User + system CPU seconds of a whole process; with `children`, of the children it still
    has too (nginx's workers, say), and 0.0 for a process that is gone."""
    if not children:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    try:
        total = cpu_seconds(pid)
    except (OSError, IndexError, ValueError):
        return 0.0
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        kids = []
    return total + sum(cpu_seconds(k, children=True) for k in kids)


def cpu_times(cpus):
    """(busy, steal, total) jiffies summed over the given CPUs, from /proc/stat. Busy is user,
    nice, system, irq and softirq; steal is time the hypervisor gave this virtual CPU's slot to
    another guest."""
    busy = steal = total = 0
    want = {f"cpu{c}" for c in cpus}
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in want:
                v = [int(x) for x in parts[1:9]]  # user nice system idle iowait irq softirq steal
                total += sum(v)
                steal += v[7]
                busy += v[0] + v[1] + v[2] + v[5] + v[6]
    return busy, steal, total


def cpu_list(cpus):
    """CPU numbers as runs, the way taskset -c takes them: [0, 1, 2, 5, 8, 9] -> "0-2,5,8-9"."""
    out, i, cpus = [], 0, sorted(cpus)
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(out)


# ---- The machine -----------------------------------------------------------------------------

def loadavg():
    """The 1, 5 and 15 minute load averages, as /proc/loadavg writes them."""
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def meminfo_kib(field):
    """A field of /proc/meminfo (MemTotal, say), in KiB."""
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


# ---- cgroups ---------------------------------------------------------------------------------

def cgroup_paths(pid):
    """{controllers: path} of /proc/PID/cgroup: cgroup v1's hierarchies by their controllers
    ("memory", "cpu,cpuacct"), the unified (v2) one by ""."""
    with open(f"/proc/{pid}/cgroup") as f:
        return {c: p for _, c, p in (line.rstrip("\n").split(":", 2) for line in f)}


def cgroup_dir(pid, controller):
    """The folder of a process's cgroup for `controller` (memory, cpu): cgroup v1's hierarchy of
    that controller where there is one, else the unified (v2) hierarchy's."""
    paths = cgroup_paths(pid)
    for names, path in paths.items():
        if controller in names.split(","):
            return f"/sys/fs/cgroup/{controller}{path}"
    return f"/sys/fs/cgroup{paths.get('', '/')}"


def keyed_numbers(path):
    """A cgroup file of "key number" lines (cpu.stat, memory.events, memory.oom_control) as a
    dict; empty when it cannot be read."""
    try:
        with open(path) as f:
            return {k: int(v) for k, v in (line.split() for line in f if len(line.split()) == 2)}
    except (OSError, ValueError):
        return {}


def oom_kills_file(pid):
    """The file in which the kernel counts the OOM kills of the process's memory cgroup: cgroup
    v1's memory.oom_control, or v2's memory.events."""
    v1 = "memory" in cgroup_paths(pid)
    return os.path.join(cgroup_dir(pid, "memory"), "memory.oom_control" if v1 else "memory.events")


CGROUP_V1_MEMORY = "/sys/fs/cgroup/memory"


class MemoryCgroup:
    """A memory cgroup of cgroup v1 of its own, for one server: made with its limit (swap included
    where the kernel accounts it), entered by the server before it starts (pass enter() to the
    launcher), so that it sizes its budget from the limit; remove() takes it away."""

    def __init__(self, name, limit_mib):
        self.limit = limit_mib * MIB
        self.path = os.path.join(CGROUP_V1_MEMORY, "inventory-%d-%s" % (os.getpid(), name))
        if not os.access(CGROUP_V1_MEMORY, os.W_OK):
            raise RuntimeError("no writable memory cgroup at %s (cgroup v1, as root)" % CGROUP_V1_MEMORY)
        os.makedirs(self.path, exist_ok=True)
        self._write("memory.limit_in_bytes", self.limit)
        if os.path.exists(os.path.join(self.path, "memory.memsw.limit_in_bytes")):
            self._write("memory.memsw.limit_in_bytes", self.limit)

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(str(value))

    def enter(self):
        """In the child, before exec: the server starts inside the cgroup."""
        self._write("cgroup.procs", os.getpid())

    def max_usage(self):
        with open(os.path.join(self.path, "memory.max_usage_in_bytes")) as f:
            return int(f.read())

    def oom_kills(self):
        return keyed_numbers(os.path.join(self.path, "memory.oom_control")).get("oom_kill", 0)

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)  # the killed server's tasks leave the cgroup a moment later
