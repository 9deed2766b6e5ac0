"""Reads a table of settings files with the Linux profile reader and with
Windows's own (GetPrivateProfileStringA/IntA under Wine, 32- and 64-bit),
through profile-compare, and checks that every query gives the same text,
count and number.

    python3 compare_profiles.py BUILD_DIR
"""

import os
import shutil
import sys

from winetools import Failures, platforms

LONG = "".join(chr(ord("a") + i % 26) for i in range(300))

# (name, file contents or None for no file, queries as (section, key)).
F = "Forward"
CASES = [
    ("plain", b"[Forward]\r\nTargetServer=host.example\r\nTargetPort=8081\r\n",
     [(F, "TargetServer"), (F, "TargetPort"), (F, "Missing"), ("Other", "TargetPort")]),
    ("lf-line-ends", b"[Forward]\nTargetServer=lf.example\nTimeout=7\n", [(F, "TargetServer"), (F, "Timeout")]),
    ("cr-line-ends", b"[Forward]\rA=1\rB=2\r", [(F, "A"), (F, "B")]),
    ("no-final-line-end", b"[Forward]\r\nA=last", [(F, "A")]),
    ("comments", b"; the settings\r\n# hash comment\r\n[Forward]\r\n;TargetPort=1\r\n#TargetPort=2\r\n"
                 b"TargetPort=3 ; not a comment\r\n",
     [(F, "TargetPort"), (F, ";TargetPort"), (F, "#TargetPort")]),
    ("blanks", b"  [  Forward  ]  \r\n   TargetServer   =   spaced value   \r\n\tTimeout\t=\t12\t\r\n \t \r\n",
     [(F, "TargetServer"), (F, "Timeout")]),
    ("blank-names-inside", b"[For ward]\r\nTarget Port = 5\r\n", [("For ward", "Target Port"), (F, "Target Port")]),
    ("quotes", b"[Forward]\r\nA=\"quoted\"\r\nB='single'\r\nC=\"mismatch'\r\nD=\"\r\nE=\"\"\r\nF=\"  inner  \"\r\n"
               b"G= \" x \" \r\nH=\"a\"b\"\r\nI='\r\nJ=\"12\"\r\n",
     [(F, k) for k in "ABCDEFGHIJ"]),
    ("letter-case", b"[FORWARD]\r\nTARGETPORT=1\r\ntimeout=2\r\n",
     [(F, "TargetPort"), ("forward", "targetport"), (F, "TIMEOUT")]),
    ("repeated-keys", b"[Forward]\r\nA=1\r\nA=2\r\na=3\r\n", [(F, "A"), (F, "a")]),
    ("repeated-sections", b"[Forward]\r\nA=1\r\n[Other]\r\nX=1\r\n[Forward]\r\nA=2\r\nB=3\r\n[forward]\r\nC=4\r\n",
     [(F, "A"), (F, "B"), (F, "C"), ("Other", "X")]),
    ("empty-values", b"[Forward]\r\nA=\r\nB=   \r\nC=\"\"\r\nD=''\r\nTimeout=\r\n",
     [(F, "A"), (F, "B"), (F, "C"), (F, "D"), (F, "Timeout")]),
    ("no-equals", b"[Forward]\r\nJustAKey\r\nA=1\r\n", [(F, "JustAKey"), (F, "A")]),
    ("equals-in-value", b"[Forward]\r\nA=b=c\r\n=nothing\r\n", [(F, "A")]),
    ("numbers", b"[Forward]\r\nP1=+12\r\nP2=-5\r\nP3=12abc\r\nP4=abc\r\nP5= 7 \r\nP6=0x1F\r\nP7=007\r\n"
                b"P8=4294967296\r\nP9=99999999999\r\nP10=-0\r\nP11=+-3\r\nP12=- 3\r\nP13=1e3\r\nP14=12 34\r\n"
                b"P15=4294967295\r\nP16=-2147483648\r\nP17=2147483648\r\nP18=" + b"0" * 30 + b"5\r\n"
                b"P19=\"42\"\r\nP20=0b101\r\nP21=0o17\r\nP22=65616\r\nP23=256\r\n",
     [(F, "P%d" % i) for i in range(1, 24)]),
    ("long-values", ("[Forward]\r\nA=%s\r\nB=%s\r\nC=%s\r\nD=\"%s\"\r\nE=\"%s\"\r\nF=\"%s\"\r\n" % (
        LONG, LONG[:255], LONG[:256], LONG, LONG[:254], LONG[:255])).encode(),
     [(F, k) for k in "ABCDEF"]),
    ("section-header-forms", b"[Forward] junk\r\nA=1\r\n[Other\r\nB=2\r\n[Third]]\r\nC=3\r\n",
     [(F, "A"), (F, "B"), ("Other", "B"), ("Third", "C"), ("Third]", "C")]),
    ("keys-before-sections", b"A=1\r\n[Forward]\r\nB=2\r\n", [(F, "A"), (F, "B"), ("", "A")]),
    ("utf8-bom", b"\xef\xbb\xbf[Forward]\r\nA=1\r\n", [(F, "A")]),
    ("eight-bit", b"[Forward]\r\nA=caf\xe9\r\n[Forw\xc4rd]\r\nB=1\r\n", [(F, "A"), ("Forw\xe4rd", "B"), ("Forw\xc4rd", "B")]),
    ("empty-file", b"", [(F, "A")]),
    ("no-file", None, [(F, "TargetPort"), (F, "Allowed")]),
]


# Where the Linux reader and Wine's differ today, with what each gives (a part
# of the output line that tells them apart). Reported; each entry fails the
# test as soon as either side changes, so that a fix or a new difference shows.
KNOWN_DIFFERENCES = {
    # Wine reads the keys before the first section as the section "", which
    # the gateway never asks for.
    ("keys-before-sections.ini", "", "A"): ("text=<default>|", "text=1|"),
}


def write_queries(folder, path_of):
    lines = []
    for name, contents, queries in CASES:
        if contents is not None:
            with open(os.path.join(folder, name + ".ini"), "wb") as ini:
                ini.write(contents)
        for section, key in queries:
            lines.append("%s.ini\t%s\t%s\n" % (name, section, key))
    with open(os.path.join(folder, "queries.txt"), "wb") as queries:
        queries.write("".join(lines).encode("latin-1"))


def main():
    build = sys.argv[1]
    folder = os.path.join(build, "profile-work")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    write_queries(folder, None)
    failures = Failures("profiles")
    outputs = {}
    for platform in platforms(build):
        finished = platform.run("profile-compare", [platform.path(folder) + ("\\" if platform.wine else "/"),
                                                    platform.path(os.path.join(folder, "queries.txt"))])
        if failures.check(finished.returncode == 0, "%s: profile-compare failed: %s" % (
                platform.name, finished.stderr.decode(errors="replace"))):
            outputs[platform.name] = finished.stdout.replace(b"\r\n", b"\n").decode("latin-1").splitlines()
    expected = sum(len(queries) for _, _, queries in CASES)
    reference = outputs.get("linux", [])
    failures.check(len(reference) == expected, "linux: %d lines for %d queries" % (len(reference), expected))
    for name in ("win32", "win64"):
        mine = outputs.get(name, [])
        failures.check(len(mine) == expected, "%s: %d lines for %d queries" % (name, len(mine), expected))
        for theirs, own in zip(reference, mine):
            query = tuple(theirs.split("|")[:3])
            known = KNOWN_DIFFERENCES.get(query)
            if known:
                failures.check(known[0] in theirs and known[1] in own,
                               "%s: the known difference %r changed:\n  linux %s\n  %s %s" % (
                                   name, query, theirs, name, own))
            else:
                failures.check(theirs == own, "%s differs:\n  linux %s\n  %s %s" % (name, theirs, name, own))
    print("profiles: %d queries alike, %d known differences" % (expected - len(KNOWN_DIFFERENCES),
                                                               len(KNOWN_DIFFERENCES)))
    failures.finish()


if __name__ == "__main__":
    main()
