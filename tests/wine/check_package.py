"""Checks the release zip: exactly the files an administrator needs, the
DLLs as built and of the right word size, a sample settings file that the
profile reader reads with the documented values, and the installation guide.

    python3 check_package.py ZIP BUILD_DIR
"""

import os
import struct
import subprocess
import sys
import tempfile
import zipfile

from winetools import Failures

FILES = ["x86/DralinISAPI.dll", "x64/DralinISAPI.dll", "DralinISAPI.ini", "iis.md", "LICENSE"]
MACHINES = {"x86/DralinISAPI.dll": 0x14C, "x64/DralinISAPI.dll": 0x8664}
BUILT = {"x86/DralinISAPI.dll": "win32", "x64/DralinISAPI.dll": "win64"}
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
GUIDE_TOPICS = ["Web-ISAPI-Ext", "isapiCgiRestriction", "404.2", 'path="*"', "DralinISAPI.dll/",
                "bitness32", "enable32BitAppOnWin64", "icacls", "IIS_IUSRS", "## Upgrading",
                "## Reading the log", "Connection error: 10061", "Relay=Headers",
                'existingResponse="PassThrough"', "## 8. In front of a modern application",
                "### Editing the settings safely", "Move-Item -Force", "least privilege",
                "appcmd recycle apppool", "## Uninstalling", "## Settings reference",
                "| `TargetIdleConnections` |", "## Troubleshooting", "0x800700c1", "cs-uri-query"]


def documented_defaults():
    """Each key of the README's table ("| `Key` | default | meaning |") with
    its default, as the profile reader gives it (the unit tests hold the
    table to the module's own)."""
    defaults = {}
    in_table = False
    with open(README, encoding="utf-8") as readme:
        for line in readme:
            if line.startswith("| Key | Default |"):
                in_table = True
            elif in_table and not line.startswith("|"):
                break
            elif in_table:
                cells = [cell.strip().strip("`") for cell in line.strip().strip("|").split("|")]
                if not set(cells[0]) <= {"-"}:
                    defaults[cells[0]] = "" if cells[1] == "(empty)" else cells[1]
    return defaults


def pe_machine(data):
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def main():
    zip_path, build = sys.argv[1], sys.argv[2]
    failures = Failures("release zip")
    with zipfile.ZipFile(zip_path) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        top = {n.split("/", 1)[0] for n in names}
        failures.check(len(top) == 1, "the zip has no single top folder: %s" % sorted(top))
        prefix = top.pop() + "/" if len(top) == 1 else ""
        inside = sorted(n[len(prefix):] for n in names)
        failures.check(inside == sorted(FILES), "the zip holds %s, expected %s" % (inside, sorted(FILES)))
        contents = {n[len(prefix):]: archive.read(n) for n in names}

    for name, machine in MACHINES.items():
        data = contents.get(name, b"")
        failures.check(len(data) > 0x40 and pe_machine(data) == machine, "%s is not a PE image for machine %#x" % (
            name, machine))
        with open(os.path.join(build, BUILT[name], "DralinISAPI.dll"), "rb") as built:
            failures.check(data == built.read(), "%s differs from the DLL in build/%s" % (name, BUILT[name]))

    sample = documented_defaults()
    # The two keys the release sets for a public site on IIS 7 and later.
    sample.update({"Diagnostics": "Local", "Relay": "Headers"})
    ini = contents.get("DralinISAPI.ini", b"")
    failures.check(ini.count(b"\n") > 20 and ini.count(b"\n") == ini.count(b"\r\n"),
                   "DralinISAPI.ini does not end every line in CR LF")
    failures.check(len(sample) >= 6, "the README's table of keys has %d rows" % len(sample))
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "DralinISAPI.ini"), "wb") as ini:
            ini.write(contents.get("DralinISAPI.ini", b""))
        with open(os.path.join(folder, "queries.txt"), "w") as queries:
            for key in sample:
                queries.write("DralinISAPI.ini\tForward\t%s\n" % key)
        read = subprocess.run([os.path.join(build, "profile-compare"), folder + "/",
                               os.path.join(folder, "queries.txt")], stdout=subprocess.PIPE, timeout=60)
        lines = read.stdout.decode("latin-1").splitlines()
        failures.check(len(lines) == len(sample), "profile-compare read %d keys of the sample" % len(lines))
        for line, (key, value) in zip(lines, sample.items()):
            failures.check("|text=%s|" % value in line, "the sample gives %s, expected %r" % (line, value))

    guide = contents.get("iis.md", b"").decode("utf-8", errors="replace")
    for topic in GUIDE_TOPICS:
        failures.check(topic in guide, "iis.md does not mention %r" % topic)
    license_text = contents.get("LICENSE", b"").decode(errors="replace")
    failures.check("MIT" in license_text and "The DralinISAPI authors" in license_text, "LICENSE is not the MIT license of the project")
    failures.finish()


if __name__ == "__main__":
    main()
