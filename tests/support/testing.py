"""What the Python tests share for running: the standard unittest with a time limit per case,
tables of cases as subTests, and a parallel run for files whose cases share one server.

Run a file as `/usr/bin/python3 tests/<area>/<name>_test.py [unittest options]` (-k PATTERN
picks cases). It prints one line per case and exits non-zero when any case fails.
"""

import concurrent.futures
import functools
import io
import sys
import threading
import time
import unittest

from servers import SANITIZED


def eq(got, want, what="value"):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def check_memory(cond, what):
    """check() for a memory or descriptor bound. Sanitizer builds' allocators keep freed memory
    back and their runtimes need descriptors of their own, so there the bound is only reported."""
    if SANITIZED:
        if not cond:
            print(f"  (not checked under a sanitizer: {what})")
        return
    check(cond, what)


def check_latency(cond, what):
    """check() for a bound on how long a well-behaved client waited beside an attack. Sanitizer
    builds run every call several times slower, and the attacker's work with it: there the bound
    is only reported, and the case still checks what was answered."""
    if SANITIZED:
        if not cond:
            print(f"  (not checked under a sanitizer: {what})")
        return
    check(cond, what)


_running = threading.local()  # the case running on this thread, for expect()


def expect(cond, what):
    """TestCase.expect of the case running on this thread; returns `cond`."""
    case = getattr(_running, "case", None)
    if case is None:
        raise RuntimeError("expect() outside a running case (or on a thread of its own)")
    return case.expect(cond, what)


def in_threads(fn, count, timeout):
    """Runs fn() in `count` threads at once and waits for them (at most `timeout` seconds each);
    returns the exceptions they raised."""
    errors = []

    def one():
        try:
            fn()
        except Exception as e:  # noqa: BLE001 -- returned to the caller, which reports them
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return errors


def limit(seconds):
    """A case (or each row of a table) fails when it runs longer than `seconds`."""
    def mark(fn):
        fn.time_limit = seconds
        return fn
    return mark


def _timed(fn, seconds, what="case"):
    @functools.wraps(fn)
    def run(*a, **kw):
        _running.case = a[0]
        start = time.monotonic()
        try:
            out = fn(*a, **kw)
        finally:
            _running.case = None
        took = time.monotonic() - start
        a[0].check_expectations()
        if seconds is not None and took > seconds:
            raise AssertionError("%s took %.1f s, limit %.1f s" % (what, took, seconds))
        return out
    return run


def table(rows):
    """One subTest per row: each row is (label, *args), the case is fn(self, *args). The time
    limit of the case holds for each row."""
    def wrap(fn):
        @functools.wraps(fn)
        def run(self):
            seconds = getattr(run, "time_limit", None) or type(self).time_limit
            for row in rows:
                with self.subTest(row[0]):
                    _timed(fn, seconds, "row %r" % (row[0],))(self, *row[1:])
        run.table_rows = rows
        return run
    return wrap


# Cases run in the order they are written (later ones may lean on what earlier ones left, such
# as threads the server parked), not in unittest's alphabetical order.
_order = {}


def _by_definition(a, b):
    return _order.get(a, 0) - _order.get(b, 0)


class TestCase(unittest.TestCase):
    """unittest.TestCase whose cases fail past `time_limit` seconds (None: no limit) unless
    marked with limit(); table cases are timed per row."""

    time_limit = None

    def expect(self, cond, what):
        """A check that lets the case go on (for oracle comparisons over many inputs): the case
        fails when it ends, listing the first 20 of what differed."""
        if not cond:
            self.__dict__.setdefault("_missed", []).append(what)
        return cond

    def check_expectations(self):
        missed = self.__dict__.pop("_missed", [])
        if missed:
            raise AssertionError("%d checks failed; the first %d:\n  %s"
                                 % (len(missed), min(len(missed), 20), "\n  ".join(str(m) for m in missed[:20])))

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        for name in vars(cls):
            _order.setdefault(name, len(_order))
        for name, fn in list(vars(cls).items()):
            if name.startswith("test") and callable(fn) and not hasattr(fn, "table_rows"):
                setattr(cls, name, _timed(fn, getattr(fn, "time_limit", cls.time_limit)))


def module_server(namespace, start, after_start=None, before_stop=None):
    """Gives a test module (its `globals()`) one server for all its cases: setUpModule starts it
    with `start()` as namespace["server"] and runs `after_start(server)`; tearDownModule checks
    that it is still alive, runs `before_stop(server)` and stops it, whatever happened."""
    def setup():
        namespace["server"] = start()
        if after_start:
            after_start(namespace["server"])

    def teardown():
        server = namespace["server"]
        try:
            check(server.alive(), "the server died")
            if before_stop:
                before_stop(server)
        finally:
            server.stop()

    namespace["setUpModule"] = setup
    namespace["tearDownModule"] = teardown


def main(workers=1):
    """Runs the cases of the __main__ module and exits with the outcome. With `workers` > 1 the
    cases run on a thread pool (setUpModule and tearDownModule around them all), their reports
    printed in order."""
    loader = unittest.TestLoader()
    loader.sortTestMethodsUsing = _by_definition
    if workers <= 1:
        unittest.main(module="__main__", verbosity=2, testLoader=loader)
        return
    module = sys.modules["__main__"]
    argv = sys.argv[1:]
    if "-k" in argv:
        loader.testNamePatterns = ["*%s*" % argv[argv.index("-k") + 1]]
    tests = list(_flatten(loader.loadTestsFromModule(module)))
    started = time.monotonic()
    problems = []

    def fixture(name):
        fn = getattr(module, name, None)
        if fn is None:
            return True
        try:
            fn()
            return True
        except Exception as e:  # noqa: BLE001 - reported like a failing case
            problems.append("%s: %s: %s" % (name, type(e).__name__, e))
            return False

    def run_one(test):
        out = _Lines()
        result = unittest.TextTestResult(out, True, 2)
        test(result)
        result.printErrors()
        return result, out.getvalue().rstrip("\n") + "\n"

    results = []
    if fixture("setUpModule"):
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for result, text in pool.map(run_one, tests):
                sys.stderr.write(text)
                results.append(result)
        fixture("tearDownModule")
    run = sum(r.testsRun for r in results)
    bad = sum(len(r.failures) + len(r.errors) + len(r.unexpectedSuccesses) for r in results)
    skipped = sum(len(r.skipped) for r in results)
    for p in problems:
        sys.stderr.write("ERROR: %s\n" % p)
    sys.stderr.write("-" * 70 + "\nRan %d tests in %.3fs\n\n" % (run, time.monotonic() - started))
    ok = bad == 0 and not problems and run > 0
    sys.stderr.write(("OK" if ok else "FAILED (failures=%d)" % (bad + len(problems)))
                     + (" (skipped=%d)" % skipped if skipped else "") + "\n")
    sys.stderr.flush()
    sys.exit(0 if ok else 1)


class _Lines(io.StringIO):
    # The stream a TextTestResult writes to.
    def writeln(self, text=""):
        self.write(text + "\n")


def _flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from _flatten(t)
        else:
            yield t
