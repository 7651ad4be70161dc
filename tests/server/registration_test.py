#!/usr/bin/python3
"""Registration checks end the process with status 1 after one FATAL line (when the severity
setting lets it through); a good registration goes on silently."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
import testing  # noqa: E402
from testing import table  # noqa: E402

LINE = re.compile(r"^FATAL: %s (.*)\n$" % servers.STAMP)

CASES = [
    # label, case, severity setting, expected exit status, what the FATAL line must say (None: no line)
    ("once", "once", None, 0, None),
    ("duplicate", "duplicate", None, 1, r'second registration of "trelvik\.quendaris\.inventory\.v1alpha1\.Inventory"'),
    ("after_serve", "after_serve", None, 1, r'after serving started, for "trelvik\.quendaris\.inventory\.v1alpha1\.Inventory"'),
    ("wrong_interface", "wrong_interface", None, 1, r"NotInventory does not provide InventoryServer"),
    ("duplicate at WARNING", "duplicate", "WARNING", 1, r"second registration"),
    # A value outside the table silences the log; the exit stays.
    ("duplicate at 'Warning'", "duplicate", "Warning", 1, None),
    ("wrong_interface at 'nonsense'", "wrong_interface", "nonsense", 1, None),
]


class RegistrationTest(testing.TestCase):
    @table(CASES)
    def test_registration(self, case, severity, status, pattern):
        env = dict(os.environ)
        env.pop("INVENTORY_LOG_SEVERITY", None)
        if severity is not None:
            env["INVENTORY_LOG_SEVERITY"] = severity
        p = subprocess.run([servers.tool_path("registration_tool"), case], env=env, capture_output=True, text=True,
                           timeout=30)
        # Both the exit status and the log line, so that a failure shows everything that differed.
        self.expect(p.returncode == status, "exit %d, want %d" % (p.returncode, status))
        lines = p.stderr.splitlines(keepends=True)
        if pattern is None:
            self.expect(not lines, "stderr should be empty: %r" % p.stderr)
        elif len(lines) != 1:
            self.expect(False, "want exactly one line, got %r" % p.stderr)
        else:
            m = LINE.match(lines[0])
            self.expect(m and re.search(pattern, m.group(1)), "line %r does not match %r" % (lines[0], pattern))


if __name__ == "__main__":
    testing.main()
