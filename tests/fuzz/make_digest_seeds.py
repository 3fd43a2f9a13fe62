#!/usr/bin/env python3
"""Writes small ".pkg" archives (scripts/game_archive.py) as seeds for fuzz_digest."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts"))
import game_archive  # noqa: E402

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                         "corpus", "fuzz_digest")
os.makedirs(out, exist_ok=True)


def archive(records, members=b"member data " * 8):
    return game_archive.build(records, members, lead=b"HDR0")


seeds = {
    "three-records.pkg": archive([b"char/a.tex", b"", b"x" * 40]),
    "no-records.pkg": archive([]),
    "one-record.pkg": archive([b"map/77.dat" * 3], members=b""),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
