"""What the benchmark scripts share: running commands, the page cache, medians, markdown
tables, the machine section and the targets section of a report.

bench/run.sh and bench/inplace.sh put bench/ and scripts/ on PYTHONPATH; the scripts import
this module and never each other.
"""

import os
import platform
import shlex
import statistics
import subprocess
import sys

MiB = 1 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


def q(path):
    return shlex.quote(str(path))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def output(cmd):
    """The command's standard output and error, stripped; "" when it cannot run."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True)
        return (r.stdout + r.stderr).strip()
    except OSError:
        return ""


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def sync():
    os.sync()


def drop_caches():
    """True when the page cache could be dropped."""
    sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def read_through(paths):
    """Brings files into the page cache (for the warm runs)."""
    buf = bytearray(8 * MiB)
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


def median(values):
    """The median of the values that are not None; None when there is none."""
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def markdown_table(head, rows):
    """The lines of a markdown table, every column as wide as its widest cell."""
    widths = [max(len(head[i]), *(len(r[i]) for r in rows)) for i in range(len(head))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    return ([line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] +
            [line(r) for r in rows])


def machine_section(work, mrpatch, load_before, packages, load_after=None):
    """The report's "Machine" section: cpu, memory, system, the disk under `work`, the load
    before and after the run (now, unless given), the compiler, `mrpatch --version` and the
    Debian versions of `packages`."""
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    fs = output(["df", "--output=source,fstype", work]).splitlines()[-1].split()
    versions = []
    for pkg in packages:
        v = output(["dpkg-query", "-W", "-f", "${Version}", pkg])
        if v and "no packages found" not in v:
            versions.append(f"{pkg} {v}")
    cores = os.cpu_count()
    lines = ["## Machine\n",
             f"- cpu: {cpu}, {cores} cores",
             f"- memory: {mem / (1 << 30):.1f} GiB",
             f"- os: {output(['sh', '-c', '. /etc/os-release && echo $PRETTY_NAME'])}",
             f"- kernel: {platform.release()}",
             f"- disk: {fs[0]} ({fs[1]})" if len(fs) == 2 else "- disk: ?",
             f"- load: {load_before} before the run, {load_after or load_average()} after "
             f"(1-minute load average; {cores} cores)",
             f"- compiler: {output(['c++', '--version']).splitlines()[0]}",
             # One line: the version and the zlib and xxHash it was built with.
             f"- mrpatch: {', '.join(output([mrpatch, '--version']).splitlines())}",
             "- tools (Debian package versions): " + ", ".join(versions),
             ""]
    return lines


def targets_and_failures(targets, failures):
    """The report's lines for its targets ((name, figure, holds) each) and, when there are
    any, the failures."""
    lines = ["## Targets\n"]
    lines += [f"- {'HOLDS' if holds else 'MISSED'}: {name}: {figure}"
              for name, figure, holds in targets]
    lines.append("")
    if failures:
        lines.append("## Failures\n")
        lines += [f"- {f}" for f in failures]
        lines.append("")
    return lines
