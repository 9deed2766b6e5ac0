"""dralin-driver, the program that runs the module's entry points on request
fixtures without a web server: its run and its output."""
import os
import subprocess


def run_driver(run, module, fixtures, defines, extra=(), path=lambda name: name):
    """Runs the driver on module and fixtures with the given defines and
    extra arguments; run(args) runs the driver program (natively, or under
    Wine) with those arguments and returns its CompletedProcess, and path(name)
    gives a file's name as the program sees it. Returns (the records of its
    output, "") or (None, what went wrong)."""
    output = module + ".out"
    args = []
    for name, value in defines.items():
        args += ["--define", "%s=%s" % (name, value)]
    args += list(extra) + [path(module), path(output)] + [path(f) for f in fixtures]
    try:
        finished = run(args)
    except subprocess.TimeoutExpired as expired:
        return None, "the driver ran longer than %d s" % expired.timeout
    if finished.returncode != 0 or not os.path.exists(output):
        return None, "exit %d: %s" % (finished.returncode,
                                      finished.stderr.decode(errors="replace")[-4000:])
    with open(output, "rb") as data:
        return parse_driver_output(data.read()), ""


def parse_driver_output(data):
    """The driver's output as a list of records (dicts of field -> bytes); the
    first record holds what came before the first "== " line."""
    records = [{}]
    position = 0
    while position < len(data):
        end = data.index(b"\n", position)
        line = data[position:end]
        position = end + 1
        key, _, value = line.partition(b" ")
        if key == b"==":
            kind, _, name = value.partition(b" ")
            records.append({"kind": kind, "name": name.decode()})
            continue
        field = key.decode()
        if field in ("reply", "log", "server-log"):
            length = int(value)
            block = data[position:position + length]
            position += length + 1
            if field in records[-1]:
                records[-1].setdefault(field + "s", [records[-1][field]]).append(block)
            records[-1][field] = block
        else:
            records[-1].setdefault(field + "-all", []).append(value)
            records[-1][field] = value
    return records
