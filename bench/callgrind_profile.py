#!/usr/bin/python3
"""Reads a callgrind dump: total instructions, self cost per function, heap allocations and clock
reads.

Allocations are counted from the call edges into the allocator entry points (malloc, calloc,
realloc, the aligned forms and every operator new), skipping edges that start inside another
allocator entry point, so that operator new -> malloc counts once. Each counted edge is charged
to its caller, which tells where the allocations of a call come from.

Clock reads are counted the same way, from the call edges into the C library's clock functions
(clock_gettime, gettimeofday, time) and the C++ clocks' now(), an edge from one into another
counting once. They are counted as calls, not system calls: outside valgrind clock_gettime is
answered in user space by the vDSO, which strace never sees, and a call costs the same whichever
way it is answered.

As a program: callgrind_profile.py DUMP [CALLS] prints the profile, per call when CALLS is given.
"""
import re
import sys
from collections import defaultdict

_ALLOC_NAMES = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign",
                "valloc", "pvalloc", "reallocarray"}


def is_allocator(name):
    return name in _ALLOC_NAMES or name.startswith("operator new")


_CLOCK = re.compile(r"^(__)?(clock_gettime|gettimeofday|time)(64)?(@.*)?$|^std::chrono::(_V2::)?\w+_clock::now\(\)$")


def is_clock(name):
    return bool(_CLOCK.match(name))


class Profile:
    def __init__(self):
        self.total_ir = 0
        self.self_ir = defaultdict(int)      # function -> instructions spent in it
        self.calls_to = defaultdict(int)     # function -> times it was called
        self.alloc_callers = defaultdict(int)  # function -> allocator calls it made
        self.allocations = 0
        self.clock_callers = defaultdict(int)  # function -> clock reads it made
        self.clock_reads = 0


_COST_LINE = re.compile(r"^[0-9+\-*]")


def parse(path):
    """Parses one callgrind output file (format version 1, event Ir first)."""
    prof = Profile()
    names = {}          # compressed fn ids -> names
    positions = 1
    event_index = 0
    fn = "???"
    pending_call = None  # (callee, count) until its inclusive-cost line has been skipped
    cfn = None
    summary = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line:
                continue
            if pending_call is not None and _COST_LINE.match(line):
                pending_call = None  # the inclusive cost of the call: not self cost
                continue
            if _COST_LINE.match(line):
                parts = line.split()
                if len(parts) > positions + event_index:
                    cost = int(parts[positions + event_index])
                    prof.self_ir[fn] += cost
                continue
            key, _, value = line.partition("=")
            if key in ("fn", "cfn"):
                name = _resolve(names, value)
                if key == "fn":
                    fn = name
                else:
                    cfn = name
            elif key == "calls":
                count = int(value.split()[0])
                callee = cfn if cfn is not None else "???"
                prof.calls_to[callee] += count
                if is_allocator(callee) and not is_allocator(fn):
                    prof.alloc_callers[fn] += count
                    prof.allocations += count
                if is_clock(callee) and not is_clock(fn):
                    prof.clock_callers[fn] += count
                    prof.clock_reads += count
                pending_call = (callee, count)
            elif line.startswith("positions:"):
                positions = len(line.split()[1:])
            elif line.startswith("events:"):
                events = line.split()[1:]
                event_index = events.index("Ir") if "Ir" in events else 0
            elif line.startswith("summary:"):
                summary = int(line.split()[1 + event_index])
            elif line.startswith("totals:") and summary is None:
                summary = int(line.split()[1 + event_index])
    prof.total_ir = summary if summary is not None else sum(prof.self_ir.values())
    return prof


def _resolve(names, value):
    """Name compression: "(id) name" defines an id, "(id)" refers to it."""
    m = re.match(r"^\((\d+)\)(?: (.*))?$", value)
    if not m:
        return value
    if m.group(2) is not None:
        names[m.group(1)] = m.group(2)
    return names.get(m.group(1), value)


def short_name(name, width=110):
    """Drops the argument lists of long template names so a row fits on one line."""
    s = name
    # std::basic_string<char, ...> and friends
    s = s.replace("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string")
    s = s.replace("std::basic_string_view<char, std::char_traits<char> >", "std::string_view")
    s = re.sub(r"std::span<(unsigned char|std::byte) const, 18446744073709551615ul>", r"std::span<const \1>", s)
    if len(s) > width:
        s = s[: width - 3] + "..."
    return s


def format_profile(prof, calls, top=20):
    per = float(calls) if calls else 1.0
    unit = "per call" if calls else "total"
    out = []
    out.append("instructions: %d total%s" % (prof.total_ir,
                                               ", %.0f per call" % (prof.total_ir / per) if calls else ""))
    out.append("heap allocations: %d total%s" % (prof.allocations,
                                                   ", %.2f per call" % (prof.allocations / per) if calls else ""))
    out.append("clock reads: %d total%s" % (prof.clock_reads,
                                              ", %.2f per call" % (prof.clock_reads / per) if calls else ""))
    out.append("")
    out.append("top functions by self instructions (%s):" % unit)
    rows = sorted(prof.self_ir.items(), key=lambda kv: -kv[1])[:top]
    for name, ir in rows:
        out.append("  %10.1f  %5.1f%%  %s" % (ir / per, 100.0 * ir / max(prof.total_ir, 1), short_name(name)))
    out.append("")
    out.append("allocations by calling function (%s):" % unit)
    rows = sorted(prof.alloc_callers.items(), key=lambda kv: -kv[1])[:top]
    for name, n in rows:
        out.append("  %8.2f  %s" % (n / per, short_name(name)))
    if not rows:
        out.append("  none")
    out.append("")
    out.append("clock reads by calling function (%s):" % unit)
    rows = sorted(prof.clock_callers.items(), key=lambda kv: -kv[1])[:top]
    for name, n in rows:
        out.append("  %8.2f  %s" % (n / per, short_name(name)))
    if not rows:
        out.append("  none")
    return "\n".join(out)


def main(argv):
    if len(argv) < 2:
        print("usage: callgrind_profile.py DUMP [CALLS]", file=sys.stderr)
        return 2
    prof = parse(argv[1])
    calls = int(argv[2]) if len(argv) > 2 else 0
    print(format_profile(prof, calls))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
