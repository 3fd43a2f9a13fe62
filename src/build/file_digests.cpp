/*
 * Gives mrpatch's own commands the archive index digest and the MD5 of files named by path, for
 * the package builder; each failure comes back as an empty string. CNoteTrace collects the archive
 * digest code's trace lines into the caller's notes vector.
 */
#include "build/file_digests.h"

#include "verify/archive_digest.h"
#include "verify/md5.h"

namespace {

class CNoteTrace : public CTrace {
 public:
  explicit CNoteTrace(std::vector<std::string>* notes) : m_notes(notes) {}
  void Line(const std::string& text) override {
    if (m_notes != nullptr) m_notes->push_back(text);
  }

 private:
  std::vector<std::string>* m_notes;
};

}  // namespace

std::string ArchiveDigestOfFile(CFileSystem& files, const std::string& path,
                                std::vector<std::string>* notes) {
  CNoteTrace trace(notes);
  // A missing file gets an empty digest without running the digest code, so it adds no note.
  return files.Exists(path) ? GetArchiveDigestOfPath(files, trace, path) : std::string();
}

std::string CFileDigests::ArchiveDigest(const std::string& path) {
  return ArchiveDigestOfFile(m_files, path, &m_notes);
}

std::string CFileDigests::ContentDigest(const std::string& path) {
  std::string hex;
  if (!DigestFile(m_files, path, &hex)) return std::string();
  return hex;
}
