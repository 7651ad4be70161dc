"""Run at the start of every Python test that ctest runs (PYTHONPATH names this folder): a missing
module says which Debian package brings it (missing_modules.py). It stands in for the system's
sitecustomize, which Debian uses only to install apport's hook when apport is there."""

import missing_modules

missing_modules.install()
