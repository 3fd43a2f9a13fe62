#pragma once

// The archive index digest: the MD5 of a local ".pkg" archive's index (not of the whole
// archive), as 32 lower-case hexadecimal digits.

#include <string>

#include "platform/platform.h"

// Digest of g_installFolder + `name`. When the file cannot be opened, writes the trace
// line "LocalFile: <path> is not exist!!" and returns an empty text.
std::string GetArchiveDigest(CFileSystem& files, CTrace& trace, std::string name);

// The same for a file named by its whole path, for tools that run no patch.
std::string GetArchiveDigestOfPath(CFileSystem& files, CTrace& trace, const std::string& path);

// What kept an archive's digest from being the digest of a whole, readable archive.
struct CArchiveProblem {
  bool missing = false;  // there is no such file
  bool damaged = false;  // it was read, but its header or index is cut short or wrong
  std::string text;      // the system's reason, or what is wrong with the archive; "" if none
};

// The digest of the archive at `path` without any trace line, for callers that report a
// failure in a line of their own: empty when the file cannot be opened; the digest of
// what was there when the archive is damaged. `*problem` says which.
std::string ReadArchiveDigest(CFileSystem& files, const std::string& path,
                              CArchiveProblem* problem);

// The same for an archive the caller holds open: one opened without sharing (an archive
// patched where it lies, on Windows) cannot be opened a second time by its path.
std::string ReadOpenArchiveDigest(CReadableFile& file, CArchiveProblem* problem);
