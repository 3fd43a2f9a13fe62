#!/usr/bin/env python3
"""Builds a package with mrpatch and checks that the zip archive of every whole-file
entry is read by standard tools: Python's zipfile (CRC test, content, fixed fields) and,
when installed, `unzip -t`.

  check_zip_tools.py MRPATCH WORK_DIR
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile

RECORD = 1100


def entries(package):
    """(name, data area) of every entry of the package."""
    count = struct.unpack_from("<I", package, 0)[0]
    at = 4
    for _ in range(count):
        name = package[at:at + 1024].split(b"\0", 1)[0]
        data_size, block_count = struct.unpack_from("<II", package, at + 1092)
        data = at + RECORD + 12 * block_count
        yield name, package[data:data + data_size], block_count
        at = data + data_size
    assert at == len(package), "the entries do not tile the package"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    mrpatch, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    files = {
        "readme.txt": b"Patch notes\n" * 2000,
        "empty.cfg": b"",
        "bin/render.dll": bytes(range(256)) * 1000,
        "client.exe": os.urandom(200000),
    }
    for version in ("old", "new"):
        os.makedirs(os.path.join(work, version, "bin"))
    with open(os.path.join(work, "old", "readme.txt"), "wb") as f:
        f.write(b"old notes\n")
    for name, data in files.items():
        with open(os.path.join(work, "new", name), "wb") as f:
            f.write(data)
    package_path = os.path.join(work, "p.pkgdata")
    p = subprocess.run([mrpatch, "build", "--quiet", "--old", os.path.join(work, "old"),
                        "--new", os.path.join(work, "new"), "-o", package_path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        fail("mrpatch build: %s" % p.stdout.decode(errors="replace"))
    package = open(package_path, "rb").read()

    seen = set()
    unzip = shutil.which("unzip")
    for raw_name, data, block_count in entries(package):
        name = raw_name.decode("latin-1")
        if block_count != 1:
            fail("%s: a whole-file entry has one block, not %d" % (name, block_count))
        archive = zipfile.ZipFile(io.BytesIO(data))
        infos = archive.infolist()
        if [i.filename for i in infos] != [name]:
            fail("%s: members %s" % (name, [i.filename for i in infos]))
        info = infos[0]
        if archive.testzip() is not None:
            fail("%s: zipfile finds a bad CRC" % name)
        if info.compress_type != zipfile.ZIP_DEFLATED:
            fail("%s: not deflated" % name)
        if info.date_time != (2000, 1, 1, 0, 0, 0) or info.external_attr >> 16 != 0o100644:
            fail("%s: time %s, attributes %o" % (name, info.date_time, info.external_attr >> 16))
        if archive.read(name) != files[name.replace("\\", "/")]:
            fail("%s: zipfile reads other content" % name)
        if unzip:
            zip_path = os.path.join(work, "member.zip")
            with open(zip_path, "wb") as f:
                f.write(data)
            t = subprocess.run([unzip, "-t", zip_path], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            out = t.stdout.decode("latin-1")
            # A backslash in a name earns a warning (exit code 1); anything else fails.
            warned = t.returncode == 1 and "backslashes" in out
            if (t.returncode != 0 and not warned) or "No errors detected" not in out:
                fail("%s: unzip -t says (%d): %s" % (name, t.returncode, out))
        seen.add(name)
    if seen != {"readme.txt", "empty.cfg", "bin\\render.dll", "client.exe"}:
        fail("entries %s" % sorted(seen))
    print("ok: %d zip archives read by zipfile%s" % (len(seen), " and unzip -t" if unzip else ""))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
