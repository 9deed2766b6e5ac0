"""Reads the import and export tables of the Windows DLLs: each must import
system DLLs only (the C and C++ runtimes are linked in statically), export
exactly the three ISAPI entry points under their plain names, and be of the
word size its folder says.

    python3 check_dll.py OBJDUMP DLL:FORMAT...
"""

import re
import subprocess
import sys

from winetools import Failures

SYSTEM_DLLS = {"kernel32.dll", "ws2_32.dll", "wsock32.dll", "version.dll", "msvcrt.dll",
               "secur32.dll", "crypt32.dll"}
ENTRY_POINTS = ["GetExtensionVersion", "HttpExtensionProc", "TerminateExtension"]


def tables(objdump, path):
    text = subprocess.run([objdump, "-p", path], stdout=subprocess.PIPE, check=True,
                          timeout=60).stdout.decode(errors="replace")
    file_format = re.search(r"file format (\S+)", text)
    imports = re.findall(r"^\s*DLL Name: (\S+)$", text, re.M)
    exports = []
    if "[Ordinal/Name Pointer] Table" in text:
        names = text.split("[Ordinal/Name Pointer] Table", 1)[1]
        for line in names.splitlines()[1:]:
            found = re.match(r"^\s+\[\s*\d+\]\s+(\S+)$", line)
            if not found:
                break
            exports.append(found.group(1))
    return file_format.group(1) if file_format else None, imports, exports


def main():
    objdump = sys.argv[1]
    failures = Failures("dll tables")
    for argument in sys.argv[2:]:
        path, _, expected_format = argument.rpartition(":")
        file_format, imports, exports = tables(objdump, path)
        failures.check(file_format == expected_format, "%s: format %s, expected %s" % (path, file_format, expected_format))
        failures.check(len(imports) > 0, "%s: no import table found" % path)
        others = [name for name in imports if name.lower() not in SYSTEM_DLLS]
        failures.check(not others, "%s imports DLLs that are not the system's: %s" % (path, ", ".join(others)))
        failures.check(sorted(exports) == ENTRY_POINTS, "%s exports %s, expected exactly %s" % (
            path, exports, ENTRY_POINTS))
        print("%s: %s, imports %s, exports %s" % (path, file_format, " ".join(imports), " ".join(exports)))
    failures.finish()


if __name__ == "__main__":
    main()
