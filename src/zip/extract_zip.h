#pragma once

// Unpacking a whole-file entry in place: the file at `path` is a zip archive; afterwards
// `path` holds the archive's entry `entryName` and the archive is gone.
//
// Worker thread; keeps no state between calls.

#include <string>

#include "base/result.h"
#include "base/stop_request.h"
#include "platform/platform.h"

// Moves `path` to `path` + ".zip" (removing a leftover of that name first), writes the
// entry `entryName` to `path` and deletes the archive. True when `path` now holds the
// whole entry with a matching CRC-32 and the length the directory gives. Every failure
// is one trace line naming `path` and `entryName`; a failed extraction may leave a
// partial file at `path`, which the caller removes.
bool ExtractZipInPlace(CFileSystem& files, CTrace& trace, const std::string& path,
                       const std::string& entryName);

// The same, for a caller that reports the failure in a line of its own, with the
// failure's kind: the system's kind when a file cannot be moved, created or written;
// EError::kCorrupt when the archive or the entry's data is damaged; EError::kStopped when
// `stop` (may be null) was requested before the file was created or between two chunks of
// it. No trace line is written for the failure; `trace` only receives a note when the
// archive copy cannot be deleted after a good extraction.
CResult ExtractDeliveredFile(CFileSystem& files, CTrace& trace, const std::string& path,
                             const std::string& entryName, const CStopRequest* stop);
