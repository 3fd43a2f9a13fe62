"""End-to-end cases of the package checksums: a damaged package is refused by
MRManualPatch.exe before it writes anything."""

import os
import struct

import fixtures
from wine_case import FAILED
from wine_env import check
from wine_ship_cases import linux_mrpatch, run


def write_tree(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def case_damaged_package(case):
    """A package built with checksums, one byte of an archive entry's data flipped: the
    program refuses it at loading, names the entry, and leaves every file as it was."""
    client = fixtures.standard_client()
    old, new = case.path("old"), case.path("new")
    write_tree(old, client.old)
    write_tree(new, client.new)
    package_path = case.path("patch.pkgdata")
    rc, out = run([linux_mrpatch(case), "build", "--quiet", "--old", old, "--new", new,
                   "-o", package_path])
    check(rc == 0, "mrpatch build failed (%d): %s" % (rc, out))
    package = bytearray(open(package_path, "rb").read())
    # Entry 0 (char1.pkg, names in byte order): record at 4, block table, data area.
    name = bytes(package[4:4 + 1024]).split(b"\0")[0].decode()
    check(name == "char1.pkg", "entry 0 is %r" % name)
    data_size, block_count = struct.unpack_from("<II", package, 4 + 1092)
    data = 4 + 1100 + 12 * block_count
    package[data + data_size // 2] ^= 0x01

    client.install(case.install_folder)
    case.set_location(case.install_folder)
    exe = case.program_with(bytes(package))
    case.start(exe)
    case.expect_result_box(FAILED)
    case.press("OK")
    case.expect_exit(0)
    case.expect_files(client, "old")
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())
    trace = case.program.trace()
    check(any("char1.pkg" in line and "damaged" in line for line in trace),
          "no trace line names the damaged entry: %s" % trace)
    check("To Compare File Start .." not in trace,
          "the run went on to compare files: %s" % trace)


CASES = {
    "damaged_package": case_damaged_package,
}
