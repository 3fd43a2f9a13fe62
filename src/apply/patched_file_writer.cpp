// The apply stage's writer: assembles one new file from the current entry's blocks.
//
// Memory stays flat whatever the block sizes: package blocks are written straight from
// the package memory in bounded writes, local blocks are copied from the installed file
// by the platform (in the kernel on Linux), and zero fill comes from a static buffer.

#include <algorithm>
#include <ios>

#include "apply/apply_paths.h"
#include "apply/apply_stage.h"
#include "base/path.h"
#include "package/entry_checksums.h"
#include "package/package_walk.h"
#include "verify/file_hash.h"

namespace {

CResult AppendMemory(CWritableFile& out, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kCopyChunk));
    CResult r = out.Append(data, n);
    if (!r.ok()) return r;
    data += n;
    size -= n;
  }
  return CResult::Ok();
}

// Checks the finished file at `path` against the size and content hash that `record`
// carries for the file its entry builds. Empty when it matches or the record carries no
// such checksum; otherwise why it does not match. `copiesInstalledFile` says whether the
// entry takes stretches of the installed file (then the installed file is the one input
// that was not verified before: the package's bytes were, at loading).
std::string CheckNewFile(CFileSystem& files, const std::string& path,
                         const PatchEntryRecord& record, bool copiesInstalledFile) {
  CEntryChecksums sums;
  if (ReadEntryChecksums(reinterpret_cast<const uint8_t*>(&record), &sums) !=
          EChecksumState::kPresent ||
      !sums.hasNewFile) {
    return std::string();
  }
  // Read back from the file as written: what will be installed is what is checked.
  const std::string difference =
      CompareFileContent(files, path, sums.newFileSize, sums.contentHash);
  if (difference.empty()) return difference;
  return "the new file is not the one the package describes (" + difference + "): " +
         (copiesInstalledFile ? "the installed file is damaged: it cannot be rebuilt from "
                                "this copy; reinstall it"
                              : "it was not written correctly");
}

}  // namespace

bool CApplyStage::WritePatchedFile(const std::string& temporaryPath) {
  CFileSystem& files = m_files;
  const PatchEntryRecord& entry = m_state.entry;
  PatchBlock& block = m_state.block;
  CMemoryInputStream& data = m_state.dataStream;
  const std::string name = RecordName(entry);
  // The first reason why the file cannot come out complete. Once set, nothing more is
  // written, but the block table is still read to its end and the data cursor still
  // moved over every package block, so that both cursors still end where the entry ends.
  std::string failure;
  bool copiesInstalledFile = false;

  std::unique_ptr<CWritableFile> out;
  // No write may leave the install folder: a folder on the entry's path that is a link or
  // junction leading out of it fails the entry before anything is made or written.
  CResult inside = files.CheckInside(m_installFolder, TargetPath(name));
  if (!inside.ok()) failure = "it would be written outside the install folder: " + inside.message();
  if (failure.empty() && !FolderPart(name).empty()) {
    // A file the patch adds may live in a folder the install does not have yet.
    CResult r = files.MakeFolders(FolderPart(temporaryPath));
    if (!r.ok()) failure = "cannot create its folder: " + r.message();
  }
  if (failure.empty()) {
    CResult r = files.OpenWrite(temporaryPath, &out);
    if (!r.ok()) failure = "cannot create the temporary file: " + r.message();
  }

  for (uint32_t i = 0; i < entry.blockCount; ++i) {
    if (!ReadBlockHeader(m_state.entryStream, &block)) {
      if (failure.empty()) failure = "its block table is cut short";
      break;
    }
    if (block.fromPackage != 0) {
      const uint64_t end = uint64_t{block.offset} + block.size;
      data.seekg(static_cast<std::streamoff>(block.offset));
      if (data.fail() || end > data.Size()) {
        if (failure.empty()) failure = "a package block lies outside the package";
      } else {
        if (failure.empty()) {
          CResult r = AppendMemory(*out, data.Base() + block.offset, block.size);
          if (!r.ok()) failure = "cannot write the temporary file: " + r.message();
        }
        // Where a read of the block would have left the cursor.
        data.seekg(static_cast<std::streamoff>(end));
      }
      m_status.AddDone(block.size);
    } else if (failure.empty()) {
      copiesInstalledFile = true;
      CResult r = m_state.oldFile.AppendBlock(*out, block.offset, block.size);
      if (!r.ok()) failure = "cannot copy a stretch of the installed file: " + r.message();
    }
  }

  if (out != nullptr) {
    if (failure.empty()) {
      CResult r = out->Sync();
      if (!r.ok()) failure = "cannot flush the temporary file: " + r.message();
    }
    CResult closed = out->Close();
    if (failure.empty() && !closed.ok()) {
      failure = "cannot close the temporary file: " + closed.message();
    }
  }
  // Verified whole before it can be installed. A whole-file entry's new file is the one
  // extracted from this zip archive: it is checked after the extraction.
  // (A file that took zeros for bytes the installed file lacks is refused by the caller,
  // with that reason.)
  if (failure.empty() && EntryKindOf(name, entry.blockCount) != EEntryKind::kWholeFile &&
      m_state.oldFile.ZeroFilled() == 0) {
    failure = CheckNewFile(files, temporaryPath, entry, copiesInstalledFile);
  }
  if (failure.empty()) return true;

  NotPatched(name, failure);
  if (out != nullptr) DiscardTemporaryFile(temporaryPath);
  return false;
}
