#include "cli/output_file.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "cli/terminal.h"

namespace fs = std::filesystem;

COutputFile::COutputFile(CFileSystem& files, std::string output, bool force)
    : m_files(files), m_output(std::move(output)), m_force(force) {}

COutputFile::~COutputFile() {
  if (m_temporaryFolder.empty()) return;
  std::error_code ignored;
  fs::remove_all(m_temporaryFolder, ignored);
}

CResult COutputFile::Prepare() {
  if (!ToStandardOutput()) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(m_output, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      m_writePath = m_output;  // nothing there (or nothing we can see: the write will say)
      return CResult::Ok();
    }
    if (status.type() != fs::file_type::regular) {
      return CResult::Error(EError::kExists,
                            m_output + ": exists and is not a regular file; it is left alone");
    }
    if (!m_force) {
      return CResult::Error(EError::kExists,
                            m_output + ": exists; give --force to replace it");
    }
    m_writePath = m_output;
    return CResult::Ok();
  }
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return CResult::Error(EError::kNotFound, "no temporary folder: " + ec.message());
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = base / ("mrpatch-output-" + std::to_string(random()));
    if (fs::create_directory(folder, ec) && !ec) {
      m_temporaryFolder = folder.string();
      m_writePath = (folder / "output").string();
      return CResult::Ok();
    }
  }
  return CResult::Error(EError::kExists, base.string() + ": cannot make a temporary folder" +
                                             (ec ? ": " + ec.message() : std::string()));
}

CResult COutputFile::Finish() {
  if (!ToStandardOutput()) return CResult::Ok();
  std::unique_ptr<CReadableFile> in;
  CResult r = m_files.OpenRead(m_writePath, &in);
  if (!r.ok()) return r;
  SetStdoutBinary();
  std::vector<char> buffer(1 << 20);
  for (uint64_t offset = 0;;) {
    const int64_t got = in->ReadAt(offset, buffer.data(), buffer.size());
    if (got < 0) return CResult::Error(EError::kIo, m_writePath + ": read error");
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout) !=
        static_cast<size_t>(got)) {
      break;
    }
    offset += static_cast<uint64_t>(got);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return CResult::Error(EError::kIo, "cannot write to standard output");
  }
  return CResult::Ok();
}
