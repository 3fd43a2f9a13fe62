// The apply stage's writer (patched_file_writer.h): one new file from an entry's blocks.

#include "apply/patched_file_writer.h"

#include <algorithm>
#include <ios>
#include <utility>

#include "apply/apply_paths.h"
#include "apply/entry_failure.h"
#include "base/path.h"
#include "package/entry_checksums.h"
#include "package/package_walk.h"

namespace {

const char kStoppedText[] = "the run was stopped";

// The size and content hash that `record` carries for the file its entry builds; false
// when it carries none.
bool NewFileChecksums(const PatchEntryRecord& record, CEntryChecksums* sums) {
  return ReadEntryChecksums(reinterpret_cast<const uint8_t*>(&record), sums) ==
             EChecksumState::kPresent &&
         sums->hasNewFile;
}

// What differs between the bytes written (their count and hash) and the new file the
// package describes; empty when nothing does. `copiesInstalledFile` says whether the entry
// takes stretches of the installed file: then the installed file is the one input that
// was not verified before (the package's bytes were, at loading).
std::string CompareWritten(const CContentHasher& written, const CEntryChecksums& sums,
                           bool copiesInstalledFile) {
  std::string difference;
  if (written.size() != sums.newFileSize) {
    difference = std::to_string(written.size()) + " bytes, the package says " +
                 std::to_string(sums.newFileSize);
  } else {
    const CContentHash hash = written.Digest();
    if (hash == sums.contentHash) return difference;
    difference = "content hash " + hash.Hex() + ", the package says " + sums.contentHash.Hex();
  }
  return "the new file is not the one the package describes (" + difference + "): " +
         (copiesInstalledFile ? "the installed file is damaged: it cannot be rebuilt from "
                                "this copy; reinstall it"
                              : "it was not written correctly");
}

}  // namespace

bool CPatchedFileWriter::WriteEntry(const CPackageEntryInfo& info) {
  const std::string& name = info.name;
  if (!m_context.ReadRecordOf(info)) {
    m_context.Fail(ERunStage::kPackage, EError::kCorrupt, name, "its record cannot be read");
    return false;
  }
  m_context.status.SetText(PatchStatusText(name));
  COldFileReader& oldFile = m_context.state.oldFile;
  oldFile.Open(m_context.TargetPath(name), m_context.state.entry.blockCount);
  bool complete = WritePatchedFile(m_context.TemporaryPath(name));
  if (complete && oldFile.ZeroFilled() > 0) {
    // Local blocks name bytes the installed file does not have: it is not the file the
    // patch was made for. Zeros in member data would pass the index digest (the index
    // comes from the package), so such a file is never installed.
    m_context.Fail(ERunStage::kVerify, EError::kCorrupt, name,
                   "the installed file is missing or shorter than the patch expects (" +
                       std::to_string(oldFile.ZeroFilled()) + " bytes)");
    m_context.DiscardTemporaryFile(m_context.TemporaryPath(name));
    complete = false;
  }
  oldFile.Close();
  if (!complete) m_context.RemoveMadeFolders(name);
  return complete;
}

bool CPatchedFileWriter::WritePatchedFile(const std::string& temporaryPath) {
  CFileSystem& files = m_context.files;
  const PatchEntryRecord& entry = m_context.state.entry;
  PatchBlock& block = m_context.state.block;
  CMemoryInputStream& data = m_context.state.dataStream;
  const std::string name = RecordName(entry);
  // The first reason why the file cannot come out complete. Once set, nothing more is
  // written, but the block table is still read to its end and the data cursor still
  // moved over every package block, so that both cursors still end where the entry ends.
  CEntryFailure failure;
  bool copiesInstalledFile = false;
  // The stop request, looked at before every bounded write.
  auto stopping = [&]() {
    if (!failure.failed() && m_context.Stopping())
      failure.Set(ERunStage::kWrite, EError::kStopped, kStoppedText);
    return failure.failed();
  };

  std::unique_ptr<CWritableFile> out;
  // No write may leave the install folder: a folder on the entry's path that is a link or
  // junction leading out of it fails the entry before anything is made or written.
  if (!stopping()) {
    CResult inside = files.CheckInside(m_context.installFolder, m_context.TargetPath(name));
    if (!inside.ok())
      failure.Set(ERunStage::kWrite, inside, "it would be written outside the install folder");
  }
  if (!stopping() && !FolderPart(name).empty()) {
    // A file the patch adds may live in a folder the install does not have yet. The ones
    // made here are remembered, to be removed again should the entry fail.
    m_context.NoteMissingFolders(name);
    CResult r = files.MakeFolders(FolderPart(temporaryPath));
    if (!r.ok()) failure.Set(ERunStage::kWrite, r, "cannot create its folder");
  }
  if (!stopping()) {
    CResult r = files.OpenWrite(temporaryPath, &out);
    if (!r.ok()) failure.Set(ERunStage::kWrite, r, "cannot create the temporary file");
  }
  // Every byte written is hashed on its way to the file (package blocks and stretches of
  // the installed file alike), so that the new file is verified whole before it can be
  // installed without being read back. A whole-file entry's new file is the one extracted
  // from this zip archive: it is checked after the extraction.
  CEntryChecksums sums;
  CContentHasher written;
  const bool verify = out != nullptr &&
                      EntryKindOf(name, entry.blockCount) != EEntryKind::kWholeFile &&
                      NewFileChecksums(entry, &sums);
  if (verify) out->HashAppended(&written);

  for (uint32_t i = 0; i < entry.blockCount; ++i) {
    if (!ReadBlockHeader(m_context.state.entryStream, &block)) {
      failure.Set(ERunStage::kPackage, EError::kCorrupt, "its block table is cut short");
      break;
    }
    if (block.fromPackage != 0) {
      const uint64_t end = uint64_t{block.offset} + block.size;
      data.seekg(static_cast<std::streamoff>(block.offset));
      if (data.fail() || end > data.Size()) {
        failure.Set(ERunStage::kPackage, EError::kCorrupt,
                    "a package block lies outside the package");
      } else {
        const uint8_t* from = data.Base() + block.offset;
        for (uint64_t left = block.size; left > 0 && !stopping();) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunk));
          CResult r = out->Append(from, n);
          if (!r.ok()) failure.Set(ERunStage::kWrite, r, "cannot write the temporary file");
          from += n;
          left -= n;
        }
        // Where a read of the block would have left the cursor.
        data.seekg(static_cast<std::streamoff>(end));
      }
      m_context.status.AddDone(block.size);
    } else if (!failure.failed()) {
      copiesInstalledFile = true;
      for (uint64_t at = 0; at < block.size && !stopping();) {
        const uint64_t n = std::min<uint64_t>(block.size - at, kCopyChunk);
        CResult r = m_context.state.oldFile.AppendBlock(*out, block.offset + at, n);
        if (!r.ok())
          failure.Set(ERunStage::kWrite, r, "cannot copy a stretch of the installed file");
        at += n;
      }
    }
  }

  if (out != nullptr) {
    // A stopped write is not flushed: the file is removed at once.
    if (!stopping()) {
      CResult r = out->Sync();
      if (!r.ok()) failure.Set(ERunStage::kWrite, r, "cannot flush the temporary file");
    }
    CResult closed = out->Close();
    if (!closed.ok()) failure.Set(ERunStage::kWrite, closed, "cannot close the temporary file");
  }
  // (A file that took zeros for bytes the installed file lacks is refused by the caller,
  // with that reason.)
  if (!stopping() && verify && m_context.state.oldFile.ZeroFilled() == 0) {
    const std::string difference = CompareWritten(written, sums, copiesInstalledFile);
    if (!difference.empty()) {
      // The installed file was the one input not verified before; else the write is wrong.
      if (copiesInstalledFile) {
        failure.Set(ERunStage::kVerify, EError::kCorrupt, difference);
      } else {
        failure.Set(ERunStage::kWrite, EError::kIo, difference);
      }
    }
  }
  if (!failure.failed()) return true;

  if (failure.kind() == EError::kStopped) {
    // Not a failure of this entry: the caller reports the stop once for the run.
    m_context.NotPatched(name, failure.text());
  } else {
    m_context.Fail(failure.stage(), failure.kind(), name, failure.text());
  }
  if (out != nullptr) m_context.DiscardTemporaryFile(temporaryPath);
  return false;
}
