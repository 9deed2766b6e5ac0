"""The pieces that the Python tests and the benchmark share.

Every suite (tests/e2e, gateway, browser, apps, reliability, driver, wine)
and bench/ imports them as the package `harness`, with tests/ on PYTHONPATH:
the CTest registrations (dralin_python_test in tests/CMakeLists.txt), the
stages of scripts/test.d and bench/run set it. By hand:

    PYTHONPATH=tests python3 -B tests/gateway/test_gateway.py

Modules, by concern:
    ports      free loopback ports
    rawhttp    raw HTTP on a client's side: requests, exchanges, replies
    targets    scripted targets on loopback that record what they receive
    hosts      isapi-host started for a test, its output collected
    gateway    a copy of the module with its own settings, served by a host
    settings   the module's settings files
    processes  a process tree's descriptors, threads and memory from /proc
    driver     the output of dralin-driver
"""

import os as _os

# isapi-host started as root runs its workers as www-data, which cannot read
# the modules and settings that the suites keep in their private temporary
# folders: their hosts keep the user who runs them. The tests of that
# default take the variable away.
_os.environ.setdefault("ISAPI_HOST_USER", "root")
