#pragma once

// The zip archive that carries a whole-file entry: one member, deflated by zlib (level 9,
// raw deflate), stored under the entry's name as raw bytes. Everything that could vary
// between machines is fixed (time stamp, attributes, host, no extra fields), so the same
// file always gives the same archive bytes, on every platform built against the same
// zlib.
//
// Layout: local header, deflated data, data descriptor (signature, CRC-32, sizes),
// central directory record, end record without comment. The sizes and CRC follow the
// data because the output is written front to back in one pass; the local header
// carries zeros there and flag bit 3 says so, as the zip format allows. Readers take
// them from the central directory.

#include <string>

#include "platform/platform.h"

// The largest content a member may have: the patcher's zip reader holds sizes as signed
// 32-bit values.
constexpr uint64_t kMaxZipMemberSize = 0x7FFFFFFF;

// Writes the archive to `out` (appended at its current end) from the whole of `source`.
CResult WriteSingleMemberZip(CReadableFile& source, const std::string& memberName,
                             CWritableFile& out);

// Writes `zipPath` (created or truncated) from the file `sourcePath`.
CResult WriteSingleMemberZip(CFileSystem& files, const std::string& sourcePath,
                             const std::string& memberName, const std::string& zipPath);
