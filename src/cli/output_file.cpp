/*
 * Checks and delivers a command's output. Prepare runs first and sets WritePath. For a named
 * output it refuses anything that is not a regular file, an existing file without force, and any
 * path that is an input file or lies in an input folder. For "-" it refuses a terminal and makes a
 * private folder under the temporary directory. The command then writes WritePath, Finish copies
 * that file to standard output for "-", and the destructor removes the temporary folder along with
 * the file inside it.
 */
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

namespace {

// Whether `output` is the file `input` (by device and file number, so under any name).
bool SameFile(const std::string& output, const std::string& input) {
  std::error_code ec;
  // When only one of the two paths exists, equivalent is false, so an output not yet made never
  // matches an input.
  return fs::equivalent(output, input, ec) && !ec;
}

// Whether `output` is the folder `folder` or lies anywhere below it (links resolved).
bool InsideFolder(const std::string& output, const std::string& folder) {
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists, so a new file reached through a link
  // into an input folder is still caught; the loop then climbs one parent at a time.
  fs::path at = fs::weakly_canonical(fs::absolute(output, ec), ec);
  if (ec) return false;
  for (;;) {
    std::error_code same;
    if (fs::equivalent(at, folder, same) && !same) return true;
    // A root path has no relative part, so the climb ends there.
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

}  // namespace

COutputFile::~COutputFile() {
  if (m_temporaryFolder.empty()) return;
  std::error_code ignored;
  fs::remove_all(m_temporaryFolder, ignored);
}

CResult COutputFile::Prepare() {
  if (!ToStandardOutput()) {
    std::error_code ec;
    // symlink_status does not follow links: a link at the output path is refused rather than its
    // target replaced.
    const fs::file_status status = fs::symlink_status(m_output, ec);
    const bool exists = !ec && status.type() != fs::file_type::not_found;
    if (exists && status.type() != fs::file_type::regular) {
      return CResult::Error(EError::kExists,
                            m_output + ": exists and is not a regular file; it is left alone");
    }
    if (exists && !m_force) {
      return CResult::Error(EError::kExists, m_output + ": exists; give --force to replace it");
    }
    // These checks hold even with force.
    for (const std::string& input : m_inputFiles) {
      if (SameFile(m_output, input)) {
        return CResult::Error(EError::kExists, m_output + ": is " + input +
                                                   ", an input of this command; it is left "
                                                   "alone, even with --force");
      }
    }
    for (const std::string& folder : m_inputFolders) {
      if (InsideFolder(m_output, folder)) {
        return CResult::Error(EError::kExists, m_output + ": lies in " + folder +
                                                   ", an input of this command; write the "
                                                   "output elsewhere");
      }
    }
    // Nothing there (or nothing we can see: the write will say), or a file to replace.
    m_writePath = m_output;
    return CResult::Ok();
  }
  if (StdoutIsTerminal()) {
    return CResult::Error(EError::kInvalidArgument,
                          "standard output is a terminal; the output is binary: redirect it "
                          "to a file or a pipe, or give -o FILE");
  }
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return CResult::Error(EError::kNotFound, "no temporary folder: " + ec.message());
  // Random names, up to 100 tries; create_directory returns false for a name already taken, so a
  // clash moves on to the next name.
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
  // `ec` carries the error of the last attempt, if it had one.
  return CResult::Error(EError::kExists, base.string() + ": cannot make a temporary folder" +
                                             (ec ? ": " + ec.message() : std::string()));
}

CResult COutputFile::Finish() {
  // A named output was written in place: there is nothing to copy.
  if (!ToStandardOutput()) return CResult::Ok();
  std::unique_ptr<CReadableFile> in;
  CResult r = m_files.OpenRead(m_writePath, &in);
  if (!r.ok()) return r;
  SetStdoutBinary();
  // Copied in 1 MiB reads at rising offsets until ReadAt returns 0.
  std::vector<char> buffer(1 << 20);
  for (uint64_t offset = 0;;) {
    const int64_t got = in->ReadAt(offset, buffer.data(), buffer.size());
    if (got < 0) return CResult::Error(EError::kIo, m_writePath + ": read error");
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout) !=
        static_cast<size_t>(got)) {
      // After a short write, the ferror check below reports the failure.
      break;
    }
    offset += static_cast<uint64_t>(got);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return CResult::Error(EError::kIo, "cannot write to standard output");
  }
  return CResult::Ok();
}
