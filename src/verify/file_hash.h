#pragma once

// The content checksum (base/content_hash.h) of a whole file, read through a bounded
// buffer: what an entry's contentHash is compared with.

#include <cstdint>
#include <string>

#include "base/content_hash.h"
#include "platform/platform.h"

// Reads `file` from its first byte to its end. `*size` receives the bytes read.
CResult HashReadableFile(CReadableFile& file, uint64_t* size, CContentHash* hash);
// The same for the file at `path`; the message names the path.
CResult HashFileAt(CFileSystem& files, const std::string& path, uint64_t* size,
                   CContentHash* hash);
