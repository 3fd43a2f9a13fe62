"""The installed client's ".pkg" archive layout, written for tests, benchmarks and demos.

    [header, 32 bytes: u32 index offset at byte 20; the other bytes are the writer's own]
    [member data, back to back]
    [index: u32 0, u32 record count, u32 index length (these 12 bytes included);
            then per record a u32 length and that many bytes]

The index ends at the archive's last byte. The archive index digest is the MD5 of the
index; the header and the members do not enter it. Every integer is little-endian. What a
record holds is up to the caller. tests/support/game_archive.h writes the same layout.
"""

import hashlib
import struct

HEADER_SIZE = 32
INDEX_OFFSET_AT = 20


def header(index_offset, lead=b"", tail=b""):
    """The 32-byte header: `lead` from byte 0 (up to 20 bytes), the index offset at byte
    20, `tail` from byte 24 (up to 8 bytes), zeros elsewhere."""
    if len(lead) > INDEX_OFFSET_AT or len(tail) > HEADER_SIZE - INDEX_OFFSET_AT - 4:
        raise ValueError("header fields do not fit in %d bytes" % HEADER_SIZE)
    return (lead.ljust(INDEX_OFFSET_AT, b"\0") + struct.pack("<I", index_offset) +
            tail.ljust(HEADER_SIZE - INDEX_OFFSET_AT - 4, b"\0"))


def index(records):
    """The index over `records` (bytes each): the 12-byte head, then each record with its
    length in front."""
    body = b"".join(struct.pack("<I", len(r)) + r for r in records)
    return struct.pack("<III", 0, len(records), 12 + len(body)) + body


def digest(index_bytes):
    """The archive index digest: 32 lower-case hexadecimal digits."""
    return hashlib.md5(index_bytes).hexdigest()


def build(records, members=b"", lead=b"", tail=b""):
    """A whole archive as bytes: header, `members` (the member data, joined), index."""
    return header(HEADER_SIZE + len(members), lead, tail) + members + index(records)


def write(path, records, members, lead=b"", tail=b""):
    """Writes an archive to `path`. `members` yields the member data piece by piece, so an
    archive need not fit in memory. Returns the index's length in bytes."""
    index_bytes = index(records)
    with open(path, "wb") as f:
        f.write(header(0, lead, tail))
        at = HEADER_SIZE
        for data in members:
            f.write(data)
            at += len(data)
        f.write(index_bytes)
        f.seek(INDEX_OFFSET_AT)
        f.write(struct.pack("<I", at))
    return len(index_bytes)
