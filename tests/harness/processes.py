"""A process and those descended from it, read from /proc: their
descriptors, threads and resident memory (isapi-host runs nginx's master
and worker, where the module runs, under its launcher)."""
import os


def process_tree(pid):
    """pid and the processes descended from it, parents before children."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
        children.setdefault(parent, []).append(int(entry))
    tree = [pid]
    for member in tree:
        tree += children.get(member, [])
    return tree


def _status_kb(pid, field):
    """A field of /proc/<pid>/status in kB, 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return sum(int(line.split()[1]) for line in status if line.startswith(field + ":"))
    except OSError:
        return 0


def peak_rss_kb(pid):
    """The peak resident memory (VmHWM) summed over the tree of pid."""
    return sum(_status_kb(member, "VmHWM") for member in process_tree(pid))


def reset_peak(pid):
    """Starts the peak of resident memory of each process in the tree of pid
    afresh from its present figure."""
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/clear_refs", "w") as refs:
                refs.write("5")
        except OSError:
            pass


class Resources:
    """Descriptors, threads and resident memory of a process and those
    descended from it, summed; pids names them."""

    def __init__(self, pid):
        self.pids = sorted(process_tree(pid))
        self.fds = self.threads = self.rss_kb = 0
        for each in self.pids:
            try:
                fds = len(os.listdir(f"/proc/{each}/fd"))
                threads = len(os.listdir(f"/proc/{each}/task"))
                with open(f"/proc/{each}/status") as status:
                    rss = [int(line.split()[1]) for line in status if line.startswith("VmRSS:")]
            except OSError:
                continue  # ended meanwhile
            self.fds += fds
            self.threads += threads
            self.rss_kb += sum(rss)

    def __repr__(self):
        return f"fds={self.fds} threads={self.threads} rss={self.rss_kb} kB pids={self.pids}"
