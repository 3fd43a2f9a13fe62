#!/usr/bin/env python3
"""Checks an install folder left by a killed `mrpatch apply` and tells where the kill landed.

    kill_state.py OLD NEW INSTALLED OPEN_FILES MRPATCH PACKAGE

Every file the old client has must be there, as its old or its new version, and a file only
the new client has must be absent or new; the one exception is an archive with a pending
undo journal beside it (".undo_" + its name), which may be anywhere between the two. For
every such archive `mrpatch verify` must say "interrupted". A journal still under its
temporary name (".temp_.undo_" + the name) was never renamed into place: its archive must
not have been written at all.

Prints two words: the step of an in-place patch the kill landed in, and how far the run had
come with the changed files. The step, from what lies on the disk and what the killed run
held open (OPEN_FILES, one path a line):
  journal       the journal being written (temporary name), or in place with the archive
                not yet written
  writes        journal in place, the archive partly written
  verification  journal in place, every byte of the archive new, the archive still open
                (its flush, or the read-back and check of the whole archive)
  commit        journal in place, the archive new and closed: the journal is being removed
  none          no journal: no archive was being patched in place at that moment
The progress: "none-new", "some-new" or "all-new" of the files that change.
On a violation prints what is wrong and exits 1.
"""

import json
import os
import subprocess
import sys

JOURNAL = ".undo_"
TEMPORARY_JOURNAL = ".temp_.undo_"


def files_below(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def beside(rel, prefix):
    folder, name = os.path.split(rel)
    return os.path.join(folder, prefix + name)


def main():
    old, new, installed, open_files, mrpatch, package = sys.argv[1:7]
    with open(open_files) as f:
        held = {os.path.realpath(line.rstrip("\n")) for line in f if line.strip()}
    old_files = files_below(old)
    new_files = files_below(new)
    present = files_below(installed)
    journals = sorted(p for p in present if os.path.basename(p).startswith(JOURNAL))
    temporaries = sorted(p for p in present if os.path.basename(p).startswith(TEMPORARY_JOURNAL))

    def fail(why):
        print(why)
        sys.exit(1)

    state = {}  # rel -> "old", "new", "between", "absent"
    for rel in sorted(old_files | new_files):
        have = content(os.path.join(installed, rel))
        was = content(os.path.join(old, rel))
        will = content(os.path.join(new, rel))
        if have is None:
            if was is not None:
                fail(f"missing: {rel}")
            state[rel] = "absent"
        elif have == was:
            state[rel] = "old"
        elif have == will:
            state[rel] = "new"
        elif beside(rel, JOURNAL) in present:
            state[rel] = "between"
        else:
            fail(f"neither old nor new, and no undo journal beside it: {rel}")

    for t in temporaries:
        rel = os.path.join(os.path.dirname(t), os.path.basename(t)[len(TEMPORARY_JOURNAL):])
        if state.get(rel) != "old":
            fail(f"{rel} was written while its journal was not yet in place ({t})")

    if journals:
        run = subprocess.run([mrpatch, "verify", "--package", package, "--install-dir",
                              installed, "--json"], capture_output=True, text=True)
        try:
            said = {e["name"].replace("\\", "/"): e["state"]
                    for e in json.loads(run.stdout)["entries"]}
        except (ValueError, KeyError):
            fail(f"mrpatch verify gave no report: {run.stdout[:200]} {run.stderr[:200]}")
        for j in journals:
            rel = os.path.join(os.path.dirname(j), os.path.basename(j)[len(JOURNAL):])
            if rel not in state:
                fail(f"an undo journal for a file the package does not patch: {j}")
            if said.get(rel) != "interrupted":
                fail(f"{rel} has a pending journal, but mrpatch verify says {said.get(rel)}")

    if temporaries:
        step = "journal"
    elif journals:
        rel = os.path.join(os.path.dirname(journals[0]),
                           os.path.basename(journals[0])[len(JOURNAL):])
        if state[rel] == "old":
            step = "journal"
        elif state[rel] == "between":
            step = "writes"
        elif os.path.realpath(os.path.join(installed, rel)) in held:
            step = "verification"
        else:
            step = "commit"
    else:
        step = "none"

    changed = [rel for rel in sorted(new_files)
               if content(os.path.join(old, rel)) != content(os.path.join(new, rel))]
    done = sum(1 for rel in changed if state[rel] == "new")
    progress = "none-new" if done == 0 else "all-new" if done == len(changed) else "some-new"
    print(step, progress)


if __name__ == "__main__":
    main()
