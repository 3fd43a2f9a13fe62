#pragma once

// The content checksum (base/content_hash.h) of a whole file, read the platform's
// cheapest way (CReadableFile::HashFrom): what an entry's contentHash is compared with.

#include <cstdint>
#include <string>

#include "base/content_hash.h"
#include "platform/platform.h"

// Reads `file` from its first byte to its end. `*size` receives the bytes read.
CResult HashReadableFile(CReadableFile& file, uint64_t* size, CContentHash* hash);
// The same for the file at `path`; the message names the path.
CResult HashFileAt(CFileSystem& files, const std::string& path, uint64_t* size,
                   CContentHash* hash);

// Compares the file at `path` with a file of `size` bytes and content hash `hash`, read
// whole. Empty when they are equal; otherwise what differs ("it has 10 bytes, the
// package says 12", "its content hash is ..., the package says ...") or why the file
// cannot be read.
std::string CompareFileContent(CFileSystem& files, const std::string& path, uint64_t size,
                               const CContentHash& hash);
