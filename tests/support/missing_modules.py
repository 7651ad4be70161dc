"""A Python test that lacks a module says which Debian package brings it. install() puts a finder
last on the import path: it is asked only once every other finder has failed, and for the
modules the tests use it fails with the package's name and the command that installs it.
sitecustomize.py beside it installs it in every test that ctest runs (PYTHONPATH names this
folder)."""

import importlib.abc
import sys

# Top-level module -> the Debian package that brings it for /usr/bin/python3.
PACKAGES = {
    "h2": "python3-h2",
    "hpack": "python3-hpack",
    "hyperframe": "python3-hyperframe",
    "google": "python3-protobuf",
    "google.protobuf": "python3-protobuf",
    "yaml": "python3-yaml",
}


def hint(name):
    """The message for a missing module `name` (dotted), or None for modules not in the table."""
    package = PACKAGES.get(name) or PACKAGES.get(name.split(".", 1)[0])
    if package is None:
        return None
    return ("No module named %r: install the Debian package %s (make deps installs every package the "
            "tests need, or: apt-get install %s)" % (name, package, package))


class _Hint(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        text = hint(name)
        if text is not None:
            raise ModuleNotFoundError(text, name=name)
        return None


def install():
    if not any(isinstance(f, _Hint) for f in sys.meta_path):
        sys.meta_path.append(_Hint())
