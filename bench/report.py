"""The table of the benchmark and the verdicts on the goals."""

import os

from systems import LABELS, SHORT

CLK_TCK = os.sysconf("SC_CLK_TCK")

# The measurements of one round: (key, file, connections, client close).
MEASURES = [
    ("lat", "1k", 1, False),
    ("1k", "1k", 64, False),
    ("1k-close", "1k", 64, True),
    ("64k", "64k", 64, False),
    ("64k-close", "64k", 64, True),
    ("4m", "4m", 16, False),
    ("4m-close", "4m", 16, True),
    ("echo", "echo", 64, False),
    ("1g", "1g", 1, False),
]
# Measures of a file of BIG_FILES: each system's peak memory is taken during
# its run alone.
BIG = {"1g"}
# Measures of ours only: the module's own page, without the target.
OURS_ONLY = {"echo"}


def _CpuPer10k(run):
    return run.cpu_ticks / CLK_TCK / run.requests * 10000


# Rows of the table: (label, unit, lower is better, measure key, figure of a run).
ROWS = [
    ("p50 latency, 1 conn, 1 KiB", "us", True, "lat", lambda r: r.p50),
    ("p99 latency, 1 conn, 1 KiB", "us", True, "lat", lambda r: r.p99),
    ("added p50 over target", "us", True, "lat", None),
    ("cycle 1e6/(req/s), 1 conn", "us", True, "lat", lambda r: 1e6 / r.Rate()),
    ("1 KiB, 64 conn, keep-alive", "req/s", False, "1k", lambda r: r.Rate()),
    ("1 KiB, 64 conn, close", "req/s", False, "1k-close", lambda r: r.Rate()),
    ("64 KiB, 64 conn, keep-alive", "req/s", False, "64k", lambda r: r.Rate()),
    ("64 KiB, 64 conn, close", "req/s", False, "64k-close", lambda r: r.Rate()),
    ("4 MiB, 16 conn, keep-alive", "MiB/s", False, "4m", lambda r: r.MiBps()),
    ("4 MiB, 16 conn, close", "MiB/s", False, "4m-close", lambda r: r.MiBps()),
    ("CPU s/10k req, 1 KiB keep", "s", True, "1k", _CpuPer10k),
    ("CPU s/10k req, 1 KiB close", "s", True, "1k-close", _CpuPer10k),
    ("CPU s/10k req, 64 KiB keep", "s", True, "64k", _CpuPer10k),
    ("CPU s/10k req, 64 KiB close", "s", True, "64k-close", _CpuPer10k),
    ("echo page, 64 conn, keep-alive", "req/s", False, "echo", lambda r: r.Rate()),
    ("CPU s/10k req, echo page", "s", True, "echo", _CpuPer10k),
    ("1 GiB, 1 conn, keep-alive", "MiB/s", False, "1g", lambda r: r.MiBps()),
    ("peak RSS in the 1 GiB run", "MiB", True, "1g",
     lambda r: r.peak_kib / 1024 if r.peak_kib is not None else None),
]


def Best(runs, figure, lower):
    """The best figure of the runs and the spread, (worst - best) / best."""
    values = [figure(r) for r in runs if figure(r) is not None]
    if not values:
        return None, None
    best = min(values) if lower else max(values)
    worst = max(values) if lower else min(values)
    return best, (abs(worst - best) / best if best else 0.0)


def Figures(results, systems):
    """{row label: {system: (best, spread)}} plus peak memory, from
    results[measure key][system] = [runs]."""
    table = {}
    for label, unit, lower, key, figure in ROWS:
        cells = {}
        for system in systems:
            runs = results.get(key, {}).get(system)
            if not runs:
                continue
            if figure is None:  # added p50: over the target's best p50
                own, spread = Best(runs, lambda r: r.p50, True)
                target, _ = Best(results[key].get("target", []), lambda r: r.p50, True)
                if system == "target" or target is None:
                    continue
                cells[system] = (own - target, None)
            elif unit != "s" or runs[0].cpu_ticks is not None:
                cells[system] = Best(runs, figure, lower)
        table[label] = cells
    return table


def _Number(value, unit):
    if value is None:
        return "-"
    if unit == "s":
        return "%.3f" % value
    if unit == "MiB":
        return "%.1f" % value
    if abs(value) >= 100:
        return "%.0f" % value
    return "%.1f" % value


# The ratio columns: (one of ours, the peer it is divided by).
RATIOS = ([("nhost", peer) for peer in ("nginx", "nginx64k", "haproxy")]
          + [("nhost-hdr", peer) for peer in ("nginx", "haproxy")]
          + [("nhost-ka", peer) for peer in ("nginx-ka", "haproxy-reuse")])

# The goals: (row label, one of ours, peer, factor, at most), each against the
# peer in the same run. The module in Raw mode, whose client connections close
# after every reply, and in Headers mode with clients kept alive, against
# nginx with a fresh target connection per request; with its target
# connections kept against nginx keeping its upstream ones.
GOALS = [
    ("added p50 over target", "nhost-hdr", "nginx", 1.0, True),
    ("1 KiB, 64 conn, keep-alive", "nhost-hdr", "nginx", 1.0, False),
    ("1 KiB, 64 conn, close", "nhost-hdr", "nginx", 1.0, False),
    ("CPU s/10k req, 1 KiB keep", "nhost-hdr", "nginx", 1.0, True),
    ("CPU s/10k req, 1 KiB close", "nhost-hdr", "nginx", 1.0, True),
    ("added p50 over target", "nhost", "nginx", 1.0, True),
    ("1 KiB, 64 conn, close", "nhost", "nginx", 1.0, False),
]
for _ours in ("nhost", "nhost-hdr"):
    for _peer in ("nginx", "haproxy"):
        GOALS += [
            ("1 GiB, 1 conn, keep-alive", _ours, _peer, 1.0, False),
            ("peak RSS in the 1 GiB run", _ours, _peer, 1.0, True),
        ]
GOALS += [
    ("added p50 over target", "nhost-ka", "nginx-ka", 1.0, True),
    ("1 KiB, 64 conn, keep-alive", "nhost-ka", "nginx-ka", 1.0, False),
    ("CPU s/10k req, 1 KiB keep", "nhost-ka", "nginx-ka", 1.0, True),
]

# Columns per block of a table, so that a line stays readable.
FIGURE_COLUMNS = 7
RATIO_COLUMNS = 7


def _Units():
    units = {label: (unit, lower) for label, unit, lower, _, _ in ROWS}
    units["peak RSS (VmHWM)"] = ("MiB", True)
    return units


def _Measured(cells):
    return any(best is not None for best, _ in cells.values())


def _Blocks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def PrintTable(table, systems, memory, out):
    """The figures: one line per row, each system's best figure with its
    spread in brackets. Then the ratios: each of ours divided by each peer.
    Each table in blocks of a few columns."""
    units = _Units()
    rows = [(label, cells) for label, cells in list(table.items()) + [("peak RSS (VmHWM)", memory)]
            if _Measured(cells)]
    for block in _Blocks(systems, FIGURE_COLUMNS):
        head = "%-30s %-6s" % ("", "unit") + "".join("%14s" % LABELS[s] for s in block)
        out.write(head + "\n" + "-" * len(head) + "\n")
        for label, cells in rows:
            if not any(cells.get(s, (None, None))[0] is not None for s in block):
                continue
            unit, lower = units[label]
            line = "%-30s %-6s" % (label, unit + (" lo" if lower else " hi"))
            for system in block:
                best, spread = cells.get(system, (None, None))
                text = _Number(best, unit)
                if spread is not None and best is not None:
                    text += " (%2.0f%%)" % (spread * 100)
                line += "%14s" % text
            out.write(line + "\n")
        out.write("\n")
    out.write("(lo/hi: lower/higher is better; (n%): spread of the rounds, (worst-best)/best)\n")
    ratios = [(ours, peer) for ours, peer in RATIOS if ours in systems and peer in systems]
    for block in _Blocks(ratios, RATIO_COLUMNS):
        out.write("\n")
        head = "%-30s %-6s" % ("ratio", "") + "".join("%15s" % (SHORT[o] + "/" + SHORT[p]) for o, p in block)
        out.write(head + "\n" + "-" * len(head) + "\n")
        for label, cells in rows:
            unit, lower = units[label]
            values = [(cells.get(o, (None, None))[0], cells.get(p, (None, None))[0]) for o, p in block]
            if not any(mine is not None and other for mine, other in values):
                continue
            line = "%-30s %-6s" % (label, "lo" if lower else "hi")
            for mine, other in values:
                line += "%15s" % ("%.2f" % (mine / other) if mine is not None and other else "-")
            out.write(line + "\n")
    if ratios:
        out.write("(n: the module in isapi-host on nginx; Raw: Relay=Raw,"
                  " Hdr: Relay=Headers, Kept: Headers and TargetKeepAlive=1;\n"
                  " above 1 is better on a hi row, below 1 on a lo row)\n")


def Verdicts(table, memory_bounds, out):
    """PASS/MISS lines for the goals of ours against the peers, and for each
    of ours in memory_bounds {system: (peak, bound, idle)}. Returns the
    number of MISS lines."""
    def Cell(label, system):
        return table.get(label, {}).get(system, (None, None))[0]

    units = {row[0]: row[1] for row in ROWS}
    misses = 0
    for label, ours, peer, factor, at_most in GOALS:
        unit = units[label]
        mine, other = Cell(label, ours), Cell(label, peer)
        if mine is None or other is None:
            continue
        bound = factor * other
        ok = mine <= bound if at_most else mine >= bound
        misses += not ok
        out.write("%s  %-12s %-30s %s, %s %s: goal %s %.2f x = %s; ratio %.2f\n" % (
            "PASS" if ok else "MISS", LABELS[ours], label, _Number(mine, unit), LABELS[peer], _Number(other, unit),
            "<=" if at_most else ">=", factor, _Number(bound, unit), mine / other if other else 0))
    for ours, (peak, bound, idle) in memory_bounds.items():
        ok = peak <= bound
        misses += not ok
        out.write("%s  %-12s %-30s %.1f MiB <= %.1f MiB (idle %.1f MiB + 2 x 16 replies of 4 MiB in flight)\n"
                  % ("PASS" if ok else "MISS", LABELS[ours], "peak RSS", peak, bound, idle))
    return misses
