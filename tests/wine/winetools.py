"""Helpers shared by the Wine comparison tests: running programs natively or
under Wine, Windows paths, the fixtures' expectations, and failure reporting."""

import os
import re
import subprocess
import sys

RUN_LIMIT_SECONDS = 120


class Failures:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self, name):
        self.name = name
        self.messages = []
        self.checks = 0

    def check(self, condition, message):
        self.checks += 1
        if not condition:
            self.messages.append(message)
        return condition

    def finish(self):
        for message in self.messages:
            print("FAIL %s: %s" % (self.name, message))
        print("%s: %d checks, %d failed" % (self.name, self.checks, len(self.messages)))
        sys.exit(1 if self.messages else 0)


def windows_path(path):
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Platform:
    """One way of running: natively on Linux, or a Windows build under Wine."""

    def __init__(self, name, build_dir, module_suffix, wine):
        self.name = name
        self.build_dir = build_dir
        self.module_suffix = module_suffix
        self.wine = wine

    def program(self, name):
        return os.path.join(self.build_dir, name + (".exe" if self.wine else ""))

    def path(self, path):
        return windows_path(path) if self.wine else os.path.abspath(path)

    def module(self):
        return os.path.join(self.build_dir, "DralinISAPI" + self.module_suffix)

    def run(self, name, args, limit=RUN_LIMIT_SECONDS):
        command = ([os.environ.get("WINE", "wine")] if self.wine else []) + [self.program(name)] + args
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=limit)


def platforms(build):
    return [
        Platform("linux", build, ".so", False),
        Platform("win32", os.path.join(build, "win32"), ".dll", True),
        Platform("win64", os.path.join(build, "win64"), ".dll", True),
    ]


ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]{2}|.)", re.S)


def unescape(text, defines):
    """The fixture escapes (\\r \\n \\t \\\\ \\xHH) and @NAME@ values, as the driver reads them."""
    for name, value in defines.items():
        text = text.replace("@%s@" % name, value)

    def one(match):
        code = match.group(1)
        if code[0] == "x" and len(code) == 3:
            return chr(int(code[1:], 16))
        return {"r": "\r", "n": "\n", "t": "\t"}.get(code, code)

    return ESCAPE.sub(one, text).encode("latin-1")


def read_expectations(path, defines):
    """The "expect" lines of a fixture and of the files it includes."""
    expectations = []
    folder = os.path.dirname(path)
    with open(path, encoding="latin-1") as fixture:
        for line in fixture.read().splitlines():
            if line.startswith("include "):
                expectations += read_expectations(os.path.join(folder, line[8:]), defines)
            elif line.startswith("expect "):
                kind, _, text = line[7:].partition(" ")
                expectations.append((kind, unescape(text, defines)))
    return expectations
