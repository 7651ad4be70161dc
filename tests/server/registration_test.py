#!/usr/bin/python3
"""Registration checks end the process with status 1 after one FATAL line (when the severity
setting lets it through); a good registration goes on silently."""
import os
import re
import subprocess
import sys

TOOL = os.path.join(os.environ["TOOLS_DIR"], "registration_tool")
LINE = re.compile(r"^FATAL: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$")

CASES = [
    # case, severity setting, expected exit status, what the FATAL line must say (None: no line)
    ("once", None, 0, None),
    ("duplicate", None, 1, r'second registration of "trelvik\.quendaris\.inventory\.v1alpha1\.Inventory"'),
    ("after_serve", None, 1, r'after serving started, for "trelvik\.quendaris\.inventory\.v1alpha1\.Inventory"'),
    ("wrong_interface", None, 1, r"NotInventory does not provide InventoryServer"),
    ("duplicate", "WARNING", 1, r"second registration"),
    ("duplicate", "Warning", 1, None),  # a value outside the table silences the log; the exit stays
    ("wrong_interface", "nonsense", 1, None),
]

passed = failed = 0
for case, severity, status, pattern in CASES:
    env = dict(os.environ)
    env.pop("INVENTORY_LOG_SEVERITY", None)
    if severity is not None:
        env["INVENTORY_LOG_SEVERITY"] = severity
    p = subprocess.run([TOOL, case], env=env, capture_output=True, text=True, timeout=30)
    problems = []
    if p.returncode != status:
        problems.append(f"exit {p.returncode}, want {status}")
    lines = p.stderr.splitlines(keepends=True)
    if pattern is None:
        if lines:
            problems.append(f"stderr should be empty: {p.stderr!r}")
    else:
        if len(lines) != 1:
            problems.append(f"want exactly one line, got {p.stderr!r}")
        else:
            m = LINE.match(lines[0])
            if not m or not re.search(pattern, m.group(1)):
                problems.append(f"line {lines[0]!r} does not match {pattern!r}")
    name = f"{case} (severity {severity!r})"
    if problems:
        failed += 1
        print(f"FAIL {name}: {'; '.join(problems)}")
    else:
        passed += 1
        print(f"ok   {name}")

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
