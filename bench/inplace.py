#!/usr/bin/env python3
"""The in-place benchmark behind bench/inplace.sh (which sets up the tools and the build).

One archive, data/world.pkg, of each size given (default 1 GiB and 3.25 GiB: the format's
offsets are 32-bit, so an archive stays below 4 GiB, and the largest update, 30 % in the
append shape, grows 3.25 GiB to 3.8 GiB), updated with
1 %, 3 %, 10 % and 30 % of its members changed, in two shapes:

  append   the shape the package format was made for: every unchanged member keeps its
           offset; a changed member of the same size is rewritten where it lies, a resized
           one leaves its old bytes behind (no record points at them any more) and its new
           version goes after the old members, with the added members; the new index is
           written at the new end and the header points at it;
  shifted  the archive written anew, back to back: the first resized member moves every
           member after it.

Half of the changed members keep their size, half are resized (x0.5 to x1.5); a tenth as
many members as were changed are added. For each update it measures, with the methods
interleaved, warm and cold page cache:

  in place     `mrpatch apply --in-place`
  rebuild      `mrpatch apply --rebuild`
  automatic    `mrpatch apply` (the way it takes is read from the archive's inode: the same
               inode means it was patched in place)
  cp + fsync   cp of the new archive, then fsync (the physical limit of a durable rebuild)
  rdiff + fsync  the fastest durable peer of bench/RESULTS.md (only up to --rdiff-max-mb)

and for each: wall time (median), bytes written (write_bytes of /proc/self/io around the
child: the kernel adds a reaped child's counts to its parent's, so the difference is the
child's whole process tree), the free space the run needed (the peak of the extra bytes
allocated in the folder written to, sampled every few milliseconds while the run goes),
and for in place the verification phase (the time from the moment its reads start after
its last write to its end, from /proc/<pid>/io sampled alongside).

Prints one table, writes it to --results, and says whether each target holds.
"""

import argparse
import datetime
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import threading
import time

import benchlib as common
import game_archive
import gen_client  # member sizes and content
from benchlib import MiB, log, machine_section, markdown_table, median

ARCHIVE = "data/world.pkg"
FRACTIONS = (0.01, 0.03, 0.10, 0.30)
SHAPES = ("append", "shifted")

# Targets (see docs/benchmarks.md), at TARGET_CELL.
TARGET_CELL = (1024, "append", 0.03)
WRITTEN_VS_PACKAGE = 2.2
SPACE_VS_PACKAGE = 2.2
WALL_VS_CP_FSYNC = {"warm": 0.3, "cold": 0.5}
AUTO_VS_REBUILD_NOISE = 1.05  # shifted shape: the automatic choice against a rebuild

IN_PLACE, REBUILD, AUTO, CP, RDIFF = ("in place", "rebuild", "automatic", "cp + fsync",
                                      "rdiff + fsync")
OURS = (IN_PLACE, REBUILD, AUTO)


# ---- The archives -----------------------------------------------------------------------

def lead(version, count):
    return b"MRPA" + struct.pack("<II", version, count)


def record(offset, size, key):
    return struct.pack("<II", offset, size) + f"data/{key}.bin".encode()


class OldArchive:
    """The installed archive of one size: its members and where they lie."""

    def __init__(self, path, size_mb, seed):
        self.path = path
        self.seed = seed
        rng = random.Random(f"inplace/{seed}/{size_mb}")
        sizes, self.largest = gen_client.plan(rng, size_mb * MiB)
        self.members = [(f"m{i}", s) for i, s in enumerate(sizes)]
        self.offsets = []
        at = game_archive.HEADER_SIZE
        for _, s in self.members:
            self.offsets.append(at)
            at += s
        self.end = at  # where the index starts

    def write(self):
        gen_client.sample_client.write_archive(self.path, self.members, self.seed, 1,
                                               gen_client.member_content)
        self.size = os.path.getsize(self.path)

    def load(self):
        self.size = os.path.getsize(self.path)


def derive(old, new_path, shape, fraction):
    """Writes the new archive of `old` for one update; returns (summary, restore ranges):
    the ranges of the old archive a patch written in place may have changed."""
    n = len(old.members)
    rng = random.Random(f"inplace/{old.seed}/{n}/{fraction}")
    picked = rng.sample(range(n), max(1, round(n * fraction)))
    changed = {}
    for k, i in enumerate(sorted(picked)):
        key, size = old.members[i]
        resized = k % 2 == 1 and size > 32
        new_size = max(16, int(size * rng.uniform(0.5, 1.5))) if resized else size
        if resized and new_size == size:
            new_size = size + 1
        changed[i] = (key + "-v2", new_size)
    added = [(f"n{j}", gen_client.draw_size(rng, old.largest))
             for j in range(max(1, len(picked) // 10))]
    seed = old.seed

    # The new archive as a list of pieces: ("old", offset, size) copies the old archive,
    # ("new", key, size) is new content.
    pieces = []
    records = []
    restore = [(0, game_archive.HEADER_SIZE)]
    at = game_archive.HEADER_SIZE
    appended = []
    if shape == "append":
        for i, (key, size) in enumerate(old.members):
            off = old.offsets[i]
            if i in changed and changed[i][1] == size:
                pieces.append(("new", changed[i][0], size))
                records.append(record(off, size, changed[i][0]))
                restore.append((off, size))
            else:
                pieces.append(("old", off, size))  # kept, or the stale bytes of a resized one
                if i in changed:
                    appended.append(changed[i])
                else:
                    records.append(record(off, size, key))
            at += size
        # The old index is written over by what comes after the old members.
        restore.append((old.end, old.size - old.end))
    else:
        first = None
        for i, (key, size) in enumerate(old.members):
            if i in changed:
                new_key, new_size = changed[i]
                pieces.append(("new", new_key, new_size))
                records.append(record(at, new_size, new_key))
                at += new_size
                if new_size != size and first is None:
                    first = old.offsets[i]
                if first is None:
                    restore.append((old.offsets[i], size))
            else:
                pieces.append(("old", old.offsets[i], size))
                records.append(record(at, size, key))
                at += size
        restore.append((first if first is not None else old.end,
                        old.size - (first if first is not None else old.end)))
    for key, size in appended + added:
        pieces.append(("new", key, size))
        records.append(record(at, size, key))
        at += size
    index = game_archive.index(records)
    if at + len(index) >= 1 << 32:
        raise RuntimeError(f"the new archive would have {at + len(index)} bytes; the format's "
                           "offsets are 32-bit: choose a smaller --size-mb")
    header = game_archive.header(at, lead(2, len(records)))

    new_bytes = 0
    with open(old.path, "rb") as src, open(new_path, "wb") as dst:
        dst.write(header)
        pos = game_archive.HEADER_SIZE
        run_from, run_size = None, 0

        def flush_run():
            nonlocal pos
            done = 0
            while done < run_size:
                done += os.copy_file_range(src.fileno(), dst.fileno(), run_size - done,
                                           run_from + done, pos + done)
            pos += run_size

        for kind, a, size in pieces:
            if kind == "old":
                if run_from is not None and run_from + run_size == a:
                    run_size += size
                    continue
                if run_from is not None:
                    flush_run()
                run_from, run_size = a, size
            else:
                if run_from is not None:
                    flush_run()
                    run_from, run_size = None, 0
                data = gen_client.member_content(seed, a, size)
                os.pwrite(dst.fileno(), data, pos)
                pos += size
                new_bytes += size
        if run_from is not None:
            flush_run()
        os.pwrite(dst.fileno(), index, pos)
    summary = {"members": n, "changed": len(picked),
               "resized": sum(1 for i in changed if changed[i][1] != old.members[i][1]),
               "added": len(added), "new_member_bytes": new_bytes,
               "new_size": os.path.getsize(new_path)}
    return summary, restore


def same_bytes(a, b):
    """Whether the files `a` and `b` hold the same bytes (read 8 MiB at a time)."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb", buffering=0) as fa, open(b, "rb", buffering=0) as fb:
        while True:
            x = fa.read(8 * MiB)
            if x != fb.read(8 * MiB):
                return False
            if not x:
                return True


def restore_archive(pristine, path, ranges, size):
    """Writes the old bytes of `ranges` back into `path` and gives it `size` bytes."""
    with open(pristine, "rb") as src, open(path, "r+b") as dst:
        for off, n in ranges:
            done = 0
            while done < n:
                got = os.copy_file_range(src.fileno(), dst.fileno(), n - done, off + done,
                                         off + done)
                if got <= 0:
                    raise RuntimeError(f"cannot restore {path} at {off + done}")
                done += got
        dst.truncate(size)


# ---- Measuring one run --------------------------------------------------------------------

def io_of(pid):
    """The counters of /proc/<pid>/io as a dict; None when the process is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return {k: int(v) for k, v in (line.split(": ") for line in f)}
    except (OSError, ValueError):
        return None


def allocated(folder):
    """Bytes allocated to the files under `folder` (what they take from the disk)."""
    total = 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


class Sampler(threading.Thread):
    """Samples the folder's allocated bytes and the child's I/O counters."""

    PERIOD = 0.004

    def __init__(self, folder, pid):
        super().__init__(daemon=True)
        self.folder, self.pid = folder, pid
        self.base = allocated(folder)
        self.peak = self.base
        self.samples = []  # (time, rchar, wchar)
        self.done = threading.Event()

    def run(self):
        while True:
            now = time.perf_counter()
            self.peak = max(self.peak, allocated(self.folder))
            io = io_of(self.pid)
            if io is not None:
                self.samples.append((now, io["rchar"], io["wchar"]))
            if self.done.wait(self.PERIOD):
                break
        self.peak = max(self.peak, allocated(self.folder))


def verify_phase(samples, end):
    """Seconds from the first read after the last write to the end of the run; None when
    the samples do not show it. The patch written in place flushes its writes and then
    reads the whole archive back; nothing else reads after the last write."""
    if len(samples) < 2:
        return None
    final_w = samples[-1][2]
    i = next(k for k, s in enumerate(samples) if s[2] == final_w)
    r0 = samples[i][1]
    for k in range(i + 1, len(samples)):
        if samples[k][1] > r0:
            return end - samples[k - 1][0]
    return None


class Sample:
    def __init__(self, wall, written, space, verify, way):
        self.wall, self.written, self.space, self.verify, self.way = (wall, written, space,
                                                                      verify, way)


def measure(cmd, folder):
    """Runs `cmd` (a list, or a shell text); returns a Sample without `way`."""
    before = io_of("self")["write_bytes"]
    shell = isinstance(cmd, str)
    start = time.perf_counter()
    p = subprocess.Popen(["sh", "-ec", cmd] if shell else cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    sampler = Sampler(folder, p.pid)
    sampler.start()
    err = p.stderr.read()
    p.wait()
    end = time.perf_counter()
    sampler.done.set()
    sampler.join()
    after = io_of("self")["write_bytes"]
    if p.returncode != 0:
        raise RuntimeError(f"command failed ({p.returncode}): {cmd}\n{err.decode()[-2000:]}")
    return Sample(end - start, after - before, sampler.peak - sampler.base,
                  verify_phase(sampler.samples, end), None)


# ---- The benchmark ------------------------------------------------------------------------

def fraction_text(f):
    return f"{f * 100:g} %"


class InPlaceBench:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.root)
        self.mrpatch = os.path.join(os.path.abspath(args.build), "src/cli/mrpatch")
        self.work = os.path.abspath(args.work)
        self.sizes = args.size_mb
        self.fractions = args.fractions
        self.shapes = args.shapes
        self.cells = []  # dicts, one per update, with the figures
        self.notes = []
        self.failures = []
        self.rng = random.Random(args.seed)
        self.run_args = {"size_mb": args.size_mb, "runs": args.runs, "seed": args.seed}

    def folders(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def mrpatch_build(self, old_dir, new_dir, package):
        start = time.perf_counter()
        common.run([self.mrpatch, "build", "--force", "--old", old_dir, "--new", new_dir,
                    "-o", package], stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    def package_data(self, package):
        info = json.loads(common.output([self.mrpatch, "inspect", "--json", package]))
        return sum(e["dataSize"] for e in info["entries"])

    def run_size(self, size_mb):
        old_dir = self.folders(f"old-{size_mb}")
        old = OldArchive(os.path.join(old_dir, ARCHIVE), size_mb, self.args.seed)
        os.makedirs(os.path.dirname(old.path), exist_ok=True)
        stamp = old_dir + ".done"
        if not os.path.exists(stamp):
            log(f"generating the {size_mb} MiB archive")
            start = time.perf_counter()
            old.write()
            open(stamp, "w").close()
            log(f"  generated in {time.perf_counter() - start:.1f} s")
        old.load()
        use_rdiff = size_mb <= self.args.rdiff_max_mb
        sig = os.path.join(self.work, f"old-{size_mb}.rdiff-sig")
        if use_rdiff and not os.path.exists(sig):
            log("  rdiff signature")
            common.run(["rdiff", "-f", "signature", old.path, sig])
        # The working copy the install folders link to: written into by the runs that
        # patch in place and restored after each of them.
        scratch = self.folders("scratch")
        copy = os.path.join(scratch, "world-copy.pkg")
        shutil.copyfile(old.path, copy)
        # The update the targets are judged on first, so that a run cut short has it.
        cells = sorted(((shape, fraction) for shape in self.shapes for fraction in self.fractions),
                       key=lambda c: c != TARGET_CELL[1:])
        for shape, fraction in cells:
            self.run_cell(old, copy, sig if use_rdiff else None, size_mb, shape, fraction)
            self.save(time.perf_counter() - self.start)  # in case the run is cut short
        os.remove(copy)
        if not self.args.keep:
            shutil.rmtree(old_dir, ignore_errors=True)
            os.remove(stamp)
            if use_rdiff:
                os.remove(sig)

    def run_cell(self, old, copy, sig, size_mb, shape, fraction):
        name = f"{size_mb} MiB {shape} {fraction_text(fraction)}"
        log(f"{name}: generating the update")
        cell_dir = self.folders("cell")
        new_dir = os.path.join(cell_dir, "new")
        new_path = os.path.join(new_dir, ARCHIVE)
        shutil.rmtree(cell_dir, ignore_errors=True)
        os.makedirs(os.path.dirname(new_path))
        summary, restore = derive(old, new_path, shape, fraction)
        package = os.path.join(cell_dir, "update.pkgdata")
        build_s = self.mrpatch_build(os.path.dirname(os.path.dirname(old.path)), new_dir,
                                     package)
        data = self.package_data(package)
        delta = os.path.join(cell_dir, "world.rdiff")
        if sig is not None:
            common.run(["rdiff", "-f", "delta", sig, new_path, delta])
        log(f"  package {os.path.getsize(package) / 1e6:.1f} MB (built in {build_s:.1f} s)")

        inst = os.path.join(self.work, "scratch", "install")
        out = os.path.join(self.work, "scratch", "out")
        installed = os.path.join(inst, ARCHIVE)
        out_file = os.path.join(out, ARCHIVE)

        def fresh_install():
            # The working copy itself goes in: the patcher does not write in place into a
            # file with other names (hard links). It comes back after the run.
            shutil.rmtree(inst, ignore_errors=True)
            os.makedirs(os.path.dirname(installed))
            os.rename(copy, installed)

        def fresh_out():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(os.path.dirname(out_file))

        def apply(flag):
            cmd = [self.mrpatch, "apply", "--package", package, "--install-dir", inst,
                   "--no", "--quiet"]
            return cmd + ([flag] if flag else [])

        methods = [(IN_PLACE, apply("--in-place"), fresh_install, [installed, package], inst),
                   (REBUILD, apply("--rebuild"), fresh_install, [installed, package], inst),
                   (AUTO, apply(None), fresh_install, [installed, package], inst),
                   (CP, f"cp {common.q(new_path)} {common.q(out_file)} && "
                        f"sync {common.q(out_file)}", fresh_out, [new_path], out)]
        if sig is not None:
            methods.append((RDIFF, f"rdiff -f patch {common.q(old.path)} {common.q(delta)} "
                                   f"{common.q(out_file)} && sync {common.q(out_file)}",
                            fresh_out, [old.path, delta], out))
        if shape == "shifted" and size_mb > self.args.shifted_in_place_max_mb:
            methods = [m for m in methods if m[0] != IN_PLACE]
        caches = ["warm", "cold"] if self.can_drop else ["warm"]
        samples = {(m[0], c): [] for m in methods for c in caches}
        checked = set()
        for r in range(self.args.runs):
            for cache in caches:
                order = list(methods)
                self.rng.shuffle(order)
                for method, cmd, prepare, inputs, folder in order:
                    prepare()
                    if cache == "warm":
                        common.read_through(inputs)
                        common.sync()
                    else:
                        common.drop_caches()
                    inode = os.stat(installed).st_ino if method in OURS else None
                    s = measure(cmd, folder)
                    if method not in OURS:
                        s.verify = None
                    else:
                        in_place = os.stat(installed).st_ino == inode
                        s.way = IN_PLACE if in_place else REBUILD
                        if not in_place:
                            s.verify = None
                    samples[(method, cache)].append(s)
                    result = installed if method in OURS else out_file
                    if method not in checked:
                        checked.add(method)
                        if not same_bytes(result, new_path):
                            self.failures.append(f"{name}, {method}: the archive differs from "
                                                 "the new one")
                    if method in OURS:
                        # Patched in place or rebuilt, the installed archive is the new one:
                        # the old bytes of the ranges that differ make it the old one again.
                        os.rename(installed, copy)
                        restore_archive(old.path, copy, restore, old.size)
                        if ("restored", s.way) not in checked:
                            checked.add(("restored", s.way))
                            if not same_bytes(copy, old.path):
                                raise RuntimeError("the working copy was not restored")
            log(f"  round {r + 1}/{self.args.runs} done")
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(inst, ignore_errors=True)
        self.cells.append({"size_mb": size_mb, "shape": shape, "fraction": fraction,
                           "summary": summary, "package": os.path.getsize(package),
                           "data": data, "build_s": build_s,
                           "delta": os.path.getsize(delta) if sig is not None else None,
                           "old_size": old.size, "methods": [m[0] for m in methods],
                           "samples": samples, "caches": caches})
        shutil.rmtree(cell_dir, ignore_errors=True)

    # -- report --

    @staticmethod
    def med(samples, what):
        return median(getattr(s, what) for s in samples)

    def cell_of(self, size_mb, shape, fraction):
        for c in self.cells:
            if (c["size_mb"], c["shape"], c["fraction"]) == (size_mb, shape, fraction):
                return c
        return None

    def table(self):
        head = ["archive", "shape", "changed", "package data MB", "method", "way"]
        for cache in self.caches:
            head += [f"{cache} s", "x cp+fsync"]
        head += [f"verify {c} s" for c in self.caches]
        head += ["written MB", "x data", "space MB", "x data"]
        rows = []
        for c in self.cells:
            first = True
            for method in c["methods"]:
                ss = {cache: c["samples"][(method, cache)] for cache in c["caches"]}
                allruns = [s for cache in c["caches"] for s in ss[cache]]
                ways = sorted({s.way for s in allruns if s.way})
                row = ([f"{c['size_mb']} MiB", c["shape"], fraction_text(c["fraction"]),
                        f"{c['data'] / 1e6:.1f}"] if first else ["", "", "", ""])
                first = False
                row += [method, " / ".join(ways)]
                for cache in self.caches:
                    if cache not in ss:
                        row += ["", ""]
                        continue
                    t = self.med(ss[cache], "wall")
                    cp = self.med(c["samples"][(CP, cache)], "wall")
                    row += [f"{t:.3f}", f"{t / cp:.2f}"]
                for cache in self.caches:
                    v = self.med(ss.get(cache, []), "verify")
                    row.append(f"{v:.3f}" if v is not None else "")
                written = self.med(allruns, "written")
                space = max(s.space for s in allruns)
                row += [f"{written / 1e6:.1f}", f"{written / c['data']:.2f}",
                        f"{space / 1e6:.1f}", f"{space / c['data']:.2f}"]
                rows.append(row)
        return head, rows

    def targets(self):
        out = []
        size, shape, fraction = TARGET_CELL
        c = self.cell_of(size, shape, fraction)
        where = f"{size} MiB, {shape} shape, {fraction_text(fraction)} changed"
        if c is None:
            out.append((f"the targets at {where}", "not measured in this run", False))
        else:
            allruns = [s for cache in c["caches"] for s in c["samples"][(AUTO, cache)]]
            ways = sorted({s.way for s in allruns})
            data = c["data"]
            written = self.med(allruns, "written")
            space = max(s.space for s in allruns)
            out.append((f"{where}: bytes written by the automatic choice ({'/'.join(ways)}) "
                        f"<= {WRITTEN_VS_PACKAGE}x the package's data",
                        f"{written / 1e6:.1f} MB vs {data / 1e6:.1f} MB = "
                        f"{written / data:.2f}x", written <= WRITTEN_VS_PACKAGE * data))
            out.append((f"{where}: free space the automatic choice needed "
                        f"<= {SPACE_VS_PACKAGE}x the package's data",
                        f"{space / 1e6:.1f} MB vs {data / 1e6:.1f} MB = {space / data:.2f}x",
                        space <= SPACE_VS_PACKAGE * data))
            for cache in c["caches"]:
                t = self.med(c["samples"][(AUTO, cache)], "wall")
                cp = self.med(c["samples"][(CP, cache)], "wall")
                limit = WALL_VS_CP_FSYNC[cache]
                v = self.med(c["samples"][(AUTO, cache)], "verify")
                vtext = f" (verification {v:.3f} s of it)" if v is not None else ""
                forced = c["samples"].get((IN_PLACE, cache))
                if forced:
                    f = self.med(forced, "wall")
                    vtext += f"; --in-place: {f:.3f} s = {f / cp:.2f}x"
                out.append((f"{where}: wall time with full verification ({cache} cache) "
                            f"<= {limit}x cp + fsync",
                            f"{t:.3f} s vs {cp:.3f} s = {t / cp:.2f}x{vtext}",
                            t <= limit * cp))
        for c in self.cells:
            if c["shape"] != "shifted":
                continue
            for cache in c["caches"]:
                a = c["samples"][(AUTO, cache)]
                t = self.med(a, "wall")
                r = self.med(c["samples"][(REBUILD, cache)], "wall")
                ways = {s.way for s in a}
                # Rebuilt in every run, the automatic choice did what --rebuild does: a
                # difference in time is the machine's noise.
                same = ways == {REBUILD}
                out.append((f"{c['size_mb']} MiB, shifted shape, "
                            f"{fraction_text(c['fraction'])} changed ({cache} cache): the "
                            "automatic choice no slower than a rebuild",
                            f"{t:.3f} s ({'/'.join(sorted(ways))}) vs {r:.3f} s = {t / r:.2f}x" +
                            ("; rebuilt in every run, the same work as --rebuild" if same
                             else ""),
                            same or t <= AUTO_VS_REBUILD_NOISE * r))
        return out

    def report(self, duration):
        head, rows = self.table()
        targets = self.targets()
        a = self.run_args
        cmd = ("bench/inplace.sh --size-mb " + ",".join(str(s) for s in a["size_mb"]) +
               f" --runs {a['runs']} --seed {a['seed']}")
        t = []
        t.append("# In-place benchmark results\n")
        t.append(f"Produced by `{cmd}` on {datetime.date.today().isoformat()}; the whole run "
                 f"took {duration / 60:.1f} minutes. How to read it: docs/benchmarks.md "
                 "(bench/inplace.sh).\n")
        t += machine_section(self.work, self.mrpatch, self.load_before, ("rdiff",),
                             self.load_after)
        t.append("## The updates\n")
        for c in self.cells:
            s = c["summary"]
            t.append(f"- {c['size_mb']} MiB, {c['shape']}, {fraction_text(c['fraction'])}: "
                     f"{s['members']} members, {s['changed']} changed ({s['resized']} of "
                     f"them resized), {s['added']} added; {s['new_member_bytes'] / 1e6:.1f} MB "
                     f"of new member data; archive {c['old_size'] / MiB:.1f} -> "
                     f"{s['new_size'] / MiB:.1f} MiB; package {c['package'] / 1e6:.1f} MB "
                     f"({c['data'] / 1e6:.1f} MB of data, built in {c['build_s']:.1f} s)" +
                     (f"; rdiff delta {c['delta'] / 1e6:.1f} MB" if c["delta"] else ""))
        t.append("")
        t.append("## Every figure\n")
        t.append(f"Wall times are medians of {a['runs']} runs per cache state, the methods "
                 "interleaved in a new order every round; every method makes its output "
                 "durable (fsync) before it ends. `way` is how each mrpatch run went (in place "
                 "or rebuilt). `verify` is the verification phase of the runs that patched in "
                 "place: reading the whole archive back, its content hash and index digest, "
                 "included in the wall time. `written` is the median of the bytes the run "
                 "wrote (write_bytes of /proc/<pid>/io); `space` is the largest extra space it "
                 "took in the folder it wrote to (journal, temporary files and growth), "
                 "sampled every 4 ms; `x data` divides by the package's data (the bytes of the "
                 "change the package carries).\n")
        t += markdown_table(head, rows)
        t.append("")
        t += common.targets_and_failures(targets, self.failures)
        t.append("## Notes\n")
        t.append("- The machine is shared and noisy: only medians measured in the same run are "
                 "compared. Dropping the page cache empties this machine's cache; on a virtual "
                 "machine the host may still hold the disk's blocks, so a cold read is faster "
                 "than from the device.")
        t += [f"- {n}" for n in self.notes]
        t.append("")
        t.append("## Runs\n")
        t.append("Wall seconds of every run, in run order (the way it went, for mrpatch).\n")
        for c in self.cells:
            for method in c["methods"]:
                for cache in c["caches"]:
                    walls = " ".join(
                        f"{s.wall:.3f}" + ({IN_PLACE: "i", REBUILD: "r"}[s.way] if s.way else "")
                        for s in c["samples"][(method, cache)])
                    t.append(f"- {c['size_mb']} MiB {c['shape']} "
                             f"{fraction_text(c['fraction'])}, {method}, {cache}: {walls}")
        t.append("")
        return "\n".join(t)

    def save(self, duration):
        """Writes the report so far to --results and every sample to --dump."""
        self.load_after = common.load_average()
        if self.args.results:
            with open(self.args.results, "w") as f:
                f.write(self.report(duration))
        if self.args.dump:
            cells = []
            for c in self.cells:
                d = dict(c)
                d["samples"] = {f"{m}|{cache}": [[x.wall, x.written, x.space, x.verify, x.way]
                                                 for x in ss]
                                for (m, cache), ss in c["samples"].items()}
                cells.append(d)
            with open(self.args.dump, "w") as f:
                json.dump({"caches": self.caches, "notes": self.notes,
                           "load_before": self.load_before, "load_after": self.load_after,
                           "failures": self.failures, "args": self.run_args, "duration": duration, "cells": cells}, f)

    def load(self, path):
        """Takes the samples of an earlier run's --dump, to write its report again."""
        with open(path) as f:
            d = json.load(f)
        self.caches, self.notes = d["caches"], d["notes"]
        self.load_before, self.load_after = d["load_before"], d["load_after"]
        self.failures, self.run_args = d["failures"], d["args"]
        for c in d["cells"]:
            c["samples"] = {tuple(k.split("|")): [Sample(*x) for x in v]
                            for k, v in c["samples"].items()}
        self.cells = d["cells"]
        return d["duration"]

    def main(self):
        if self.args.report_from:
            text = self.report(self.load(self.args.report_from))
            print(text)
            if self.args.results:
                with open(self.args.results, "w") as f:
                    f.write(text)
            return 1 if self.failures else 0
        self.start = start = time.perf_counter()
        self.load_before = common.load_average()
        os.makedirs(self.work, exist_ok=True)
        self.can_drop = common.drop_caches()
        self.caches = ["warm", "cold"] if self.can_drop else ["warm"]
        if not self.can_drop:
            self.notes.append("The page cache could not be dropped (writing "
                              "/proc/sys/vm/drop_caches needs root): cold runs left out.")
        if any(s > self.args.shifted_in_place_max_mb for s in self.sizes) and \
                "shifted" in self.shapes:
            self.notes.append(f"`in place` forced on the shifted shape runs up to "
                              f"{self.args.shifted_in_place_max_mb} MiB only: it journals and "
                              "rewrites nearly the whole archive there.")
        if any(s > self.args.rdiff_max_mb for s in self.sizes):
            self.notes.append(f"rdiff + fsync runs up to {self.args.rdiff_max_mb} MiB only.")
        for size_mb in self.sizes:
            self.run_size(size_mb)
        self.save(time.perf_counter() - start)
        print(self.report(time.perf_counter() - start))
        if self.args.results:
            log(f"written to {self.args.results}")
        return 1 if self.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--build", required=True, help="the linux-release build folder")
    parser.add_argument("--work", required=True, help="folder for the archives")
    parser.add_argument("--size-mb", type=lambda t: [int(x) for x in t.split(",")],
                        default=[1024, 3328], help="archive sizes in MiB, comma-separated")
    parser.add_argument("--fractions", type=lambda t: [float(x) / 100 for x in t.split(",")],
                        default=list(FRACTIONS), help="%% of members changed, comma-separated")
    parser.add_argument("--shapes", type=lambda t: t.split(","), default=list(SHAPES))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rdiff-max-mb", type=int, default=1024)
    parser.add_argument("--shifted-in-place-max-mb", type=int, default=1024)
    parser.add_argument("--results", help="write the report here too")
    parser.add_argument("--keep", action="store_true", help="keep the generated old archives")
    parser.add_argument("--dump", help="write every sample here as JSON")
    parser.add_argument("--report-from", help="write the report of an earlier --dump; run nothing")
    args = parser.parse_args()
    return InPlaceBench(args).main()


if __name__ == "__main__":
    sys.exit(main())
