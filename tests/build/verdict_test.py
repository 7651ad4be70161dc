"""make test's closing line (scripts/test-verdict.sh): with stand-ins for make unit and make fuzz
that print what ctest and run-fuzzers.sh print, it says how many tests and fuzzers ran and
passed, or which failed, and its status follows."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import testing  # noqa: E402
from testing import eq, table  # noqa: E402

SOURCE = os.environ.get("SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PASSED = "100% tests passed, 0 tests failed out of 96\n\nLabel Time Summary:\nclient = 1.00 sec*proc (4 tests)\n"
FAILED = ("97% tests passed, 2 tests failed out of 96\n\nThe following tests did not run:\n\t  7 - e2e_skipped_py (Skipped)\n\n"
          "The following tests FAILED:\n\t  3 - client_call_test (Failed)\n\t 12 - e2e_calls_test_py (Timeout)\n"
          "Errors while running CTest\n")
FUZZ_OK = "== fuzz frame for 4s\nstat::number_of_executed_units: 1\n== fuzz hpack for 4s\n"
FUZZ_BAD = "== fuzz frame for 4s\n== fuzz hpack for 4s\nfuzz hpack FAILED; see build/fuzz/artifacts/hpack/\n"


class Verdict(testing.TestCase):
    time_limit = 30

    @table([
        ("all passed", PASSED, 0, FUZZ_OK, 0, 0, "make test: 96 tests and 2 fuzzers passed"),
        ("tests failed", FAILED, 8, FUZZ_OK, 0, 1,
         "make test: FAILED: 2 of 96 tests failed (client_call_test, e2e_calls_test_py); 1 not run"),
        ("a fuzzer failed", PASSED, 0, FUZZ_BAD, 1, 1, "make test: FAILED: 1 of 2 fuzzers failed (hpack)"),
        ("the build failed", "FAILED: CMakeFiles/x.o\nninja: build stopped\n", 2, FUZZ_OK, 0, 1,
         "make test: FAILED: the tests did not run to their summary (make unit exited 2; see above)"),
        ("the fuzz build failed", PASSED, 0, "ninja: build stopped\n", 2, 1,
         "make test: FAILED: make fuzz exited 2 before its fuzzers ran"),
    ])
    def test_closing_line(self, unit_out, unit_status, fuzz_out, fuzz_status, want_status, want_line):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text in (("unit", unit_out), ("fuzz", fuzz_out)):
                with open(os.path.join(tmp, name), "w") as f:
                    f.write(text)
            make = os.path.join(tmp, "make")
            with open(make, "w") as f:
                # Called as: make --no-print-directory unit|fuzz
                f.write('#!/bin/sh\ncat "%s/$2"\ncase "$2" in unit) exit %d;; fuzz) exit %d;; esac\n'
                        % (tmp, unit_status, fuzz_status))
            os.chmod(make, 0o755)
            p = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "test-verdict.sh"), make], capture_output=True,
                               text=True, timeout=20)
            eq(p.stdout.rstrip("\n").splitlines()[-1], want_line, "closing line")
            eq(p.returncode, want_status, "status")
            # What the runs printed comes first, whole.
            eq(p.stdout.startswith(unit_out + fuzz_out), True, "the runs' output before the verdict")


if __name__ == "__main__":
    testing.main()
