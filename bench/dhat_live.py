#!/usr/bin/python3
"""Reads a DHAT profile: the heap blocks live at the global peak, by allocation site.

With N connections open at the peak, a site with about N blocks live is a per-connection cost;
its bytes divided by N is what one connection holds there.

As a program: dhat_live.py DHAT_JSON CONNECTIONS prints the per-connection sites.
"""
import json
import re
import sys

_ALLOCATOR = re.compile(r"operator new|\bmalloc\b|\bcalloc\b|\brealloc\b|posix_memalign|aligned_alloc")
_LIBRARY_FILE = re.compile(r"\((new_allocator|allocator|alloc_traits|stl_\w+|basic_string|hashtable\w*|"
                           r"unique_ptr|shared_ptr\w*|vector\.tcc|deque\.tcc)\.h?\w*:\d+\)")
_OURS = re.compile(r"\b(rpc|h2|app|trelvik|protowire|textutil|logging)::")


def _frame_text(f):
    return f.split(": ", 1)[-1]


def per_connection_sites(path, connections, min_share=0.5):
    """[(bytes per connection, blocks per connection, what, where)] for sites with at least
    min_share * connections blocks live at the peak, largest first; and the peak's total bytes."""
    with open(path) as f:
        d = json.load(f)
    ftbl = d["ftbl"]
    total = 0
    rows = []
    for pp in d["pps"]:
        gb, gbk = pp.get("gb", 0), pp.get("gbk", 0)
        total += gb
        if gbk < min_share * connections:
            continue
        frames = [_frame_text(ftbl[i]) for i in pp["fs"]]
        frames = [fr for fr in frames if not _ALLOCATOR.search(fr)]
        what = next((fr for fr in frames if not _LIBRARY_FILE.search(fr)), frames[0] if frames else "?")
        where = "" if _OURS.search(what) else next((fr for fr in frames if _OURS.search(fr)), "")
        rows.append((gb / connections, gbk / connections, what, where))
    rows.sort(key=lambda r: -r[0])
    return rows, total


def _short(s, width=100):
    s = re.sub(r"\(([^()]|\([^()]*\))*\) \(", "(...) (", s)  # drop argument lists, keep (file:line)
    return s if len(s) <= width else s[: width - 3] + "..."


def format_sites(rows, total, connections):
    out = ["heap live at the peak: %d bytes, %.0f per connection" % (total, total / connections)]
    out.append("per-connection allocation sites (bytes and blocks per connection):")
    for per, blocks, what, where in rows:
        line = "  %8.0f B  %4.1f  %s" % (per, blocks, _short(what))
        if where and where != what:
            line += "  <- " + _short(where, 70)
        out.append(line)
    return "\n".join(out)


def main(argv):
    if len(argv) < 3:
        print("usage: dhat_live.py DHAT_JSON CONNECTIONS", file=sys.stderr)
        return 2
    n = int(argv[2])
    rows, total = per_connection_sites(argv[1], n)
    print(format_sites(rows, total, n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
