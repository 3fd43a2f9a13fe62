#!/usr/bin/env python3
"""A Windows patcher made on Linux: `mrpatch embed` puts the package into a copy of the
built MRManualPatch.exe as resource DAT 136, language 1042. Both the tests' own resource
reader and the MinGW objdump must see exactly one DAT 136 holding the package, every
other resource unchanged, a header checksum that matches the file, and the resources as
the last section; embedding again replaces the package.

  check_embedded_resources.py MRPATCH OBJDUMP EXE WORK_DIR
"""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import pe_resources  # noqa: E402
from wine_env import Failure  # noqa: E402


def run(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def make_package(mrpatch, work, name, files):
    old, new = os.path.join(work, name, "old"), os.path.join(work, name, "new")
    os.makedirs(old)
    os.makedirs(new)
    for file_name, data in files.items():
        with open(os.path.join(new, file_name), "wb") as f:
            f.write(data)
    package = os.path.join(work, name + ".pkgdata")
    rc, out, err = run([mrpatch, "build", "--quiet", "--old", old, "--new", new, "-o", package])
    if rc != 0:
        raise Failure("mrpatch build: %s%s" % (out, err))
    return package


def embed(mrpatch, program, package, output):
    rc, out, err = run([mrpatch, "embed", "--program", program, "--package", package,
                        "-o", output])
    if rc != 0 or "Windows patcher written" not in out:
        raise Failure("mrpatch embed (%d): %s%s" % (rc, out, err))


def objdump_view(objdump, exe):
    """What objdump sees: the section names in order, and for each resource type its
    identifiers with their languages and data sizes."""
    rc, out, err = run([objdump, "-p", "-h", exe])
    if rc != 0 or "warning" in err.lower() or "error" in err.lower():
        raise Failure("objdump cannot read %s: %s" % (exe, err))
    sections = re.findall(r"^\s*\d+ (\.\w+)\s", out, re.M)
    tree = out.split("The .rsrc Resource Directory section:", 1)
    if len(tree) != 2:
        raise Failure("objdump finds no resource directory in %s" % exe)
    resources = []
    kind = name = language = None
    for line in tree[1].splitlines():
        # "010   Entry: ...": the offset, then an indent that grows with the level.
        indent = re.match(r"^[0-9a-f]+( +)", line)
        depth = len(indent.group(1)) if indent else 0
        m = re.search(r"Entry: (?:name: \[[^\]]*\]: ([^,\s]+)|ID: (0x[0-9a-f]+|0+))", line)
        if m:
            key = m.group(1) if m.group(1) else int(m.group(2), 16)
            if depth <= 3:
                kind = key
            elif depth <= 5:
                name = key
            else:
                language = key
        m = re.search(r"Leaf: Addr: 0x[0-9a-f]+, Size: (0x[0-9a-f]+)", line)
        if m:
            resources.append((kind, name, language, int(m.group(1), 16)))
    return sections, sorted(resources, key=str)


def check_patcher(objdump, original, patcher, package):
    data = open(package, "rb").read()
    before = pe_resources.list_resources(original)
    after = pe_resources.list_resources(patcher)
    carried = [r for r in after if r[0] == "DAT"]
    if [(r[1], r[2]) for r in carried] != [(136, 1042)] or carried[0][3] != data:
        raise Failure("%s: DAT resources %s, expected one 136/1042 holding the package" %
                      (patcher, [(r[1], r[2], len(r[3])) for r in carried]))
    others_before = [r for r in before if r[0] != "DAT"]
    others_after = [r for r in after if r[0] != "DAT"]
    if others_after != others_before:
        raise Failure("%s: the other resources changed: %s -> %s" % (
            patcher, [r[:3] for r in others_before], [r[:3] for r in others_after]))
    kinds = {r[0] for r in others_after}
    for needed in (2, 3, 14, 16, 24):  # bitmaps, icon, group icon, version, manifest
        if needed not in kinds:
            raise Failure("%s: resource type %d is missing" % (patcher, needed))
    # What the file manager shows under Details comes from the version resource.
    version = b"".join(r[3] for r in others_after if r[0] == 16)
    for text in ("FileDescription", "MRPatch manual patcher", "FileVersion", "ProductName",
                 "ProductVersion"):
        if text.encode("utf-16-le") not in version:
            raise Failure("%s: the version resource lacks %r" % (patcher, text))
    stored, computed = pe_resources.checksum_fields(patcher)
    if stored != computed:
        raise Failure("%s: header checksum %#x, the file's is %#x" % (patcher, stored, computed))

    sections, seen = objdump_view(objdump, patcher)
    if sections[-1:] != [".rsrc"]:
        raise Failure("%s: the resources are not the last section: %s" % (patcher, sections))
    dat = [r for r in seen if r[0] == "DAT"]
    if dat != [("DAT", 136, 1042, len(data))]:
        raise Failure("%s: objdump sees DAT resources %s" % (patcher, dat))
    expected = sorted(((r[0], r[1], r[2], len(r[3])) for r in after), key=str)
    if seen != expected:
        raise Failure("%s: objdump sees %s, the tests' reader %s" % (patcher, seen, expected))


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    mrpatch, objdump, exe, work = argv[1:]
    if not os.path.exists(exe):
        if os.environ.get("MRPATCH_REQUIRE_WINE") == "1":
            print("FAIL: %s is not built" % exe)
            return 1
        print("skipped: %s is not built" % exe)
        return 77
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        stored, computed = pe_resources.checksum_fields(exe)
        if stored != computed:
            raise Failure("the checksum reader disagrees with the linker: %#x, %#x" %
                          (computed, stored))
        first = make_package(mrpatch, work, "first", {"notes.txt": b"first patch\n" * 100})
        second = make_package(mrpatch, work, "second",
                              {"client.dat": os.urandom(300000), "b.txt": b"second"})
        patcher = os.path.join(work, "Patcher.exe")
        embed(mrpatch, exe, first, patcher)
        check_patcher(objdump, exe, patcher, first)
        again = os.path.join(work, "Again.exe")
        embed(mrpatch, patcher, second, again)
        check_patcher(objdump, exe, again, second)
        once = os.path.join(work, "Once.exe")
        embed(mrpatch, exe, second, once)
        if open(again, "rb").read() != open(once, "rb").read():
            raise Failure("embedding into a patcher differs from embedding into the program")
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    print("ok: one DAT 136/1042 holding the package, other resources and checksum intact")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
