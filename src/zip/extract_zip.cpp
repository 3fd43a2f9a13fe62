#include "zip/extract_zip.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zip/zip_reader.h"

namespace {

// Chunk in which the entry is copied from the reader to the output file.
constexpr int32_t kExtractChunkSize = 10240;

bool Stopping(const CStopRequest* stop) { return stop != nullptr && stop->Requested(); }

// Copies the open entry of `archive` to a new file at `path`, then closes the entry. Ok
// when every byte was decoded and written durably, the CRC-32 matches and the length is
// the directory's; otherwise the failure says what went wrong. The file is closed either
// way, so that the caller can remove it.
CResult CopyEntry(CZipFileReader& archive, const ZipEntry& entry, CFileSystem& files,
                  const std::string& path, const CStopRequest* stop) {
  if (Stopping(stop)) {
    archive.CloseEntry();
    return CResult::Error(EError::kStopped, "the run was stopped");
  }
  std::unique_ptr<CWritableFile> out;
  CResult r = files.OpenWrite(path, &out);
  if (!r.ok()) {
    archive.CloseEntry();
    return r.WithContext("cannot create the file");
  }
  CResult failure;
  std::vector<uint8_t> buffer(kExtractChunkSize, 0);
  int64_t delivered = 0;
  for (;;) {
    if (Stopping(stop)) {
      failure = CResult::Error(EError::kStopped, "the run was stopped");
      break;
    }
    const int32_t n = archive.Read(buffer.data(), kExtractChunkSize);
    if (n == 0) break;
    if (n < 0) {
      failure = CResult::Error(EError::kCorrupt, "the entry's data is damaged: " + archive.Error());
      break;
    }
    r = out->Append(buffer.data(), static_cast<size_t>(n));
    if (!r.ok()) {
      failure = r.WithContext("cannot write the file");
      break;
    }
    delivered += n;
  }
  if (failure.ok()) {
    r = out->Sync();
    if (!r.ok()) failure = r.WithContext("cannot flush the file");
  }
  r = out->Close();
  if (failure.ok() && !r.ok()) failure = r.WithContext("cannot close the file");

  const bool crcMatches = archive.CloseEntry();
  if (!failure.ok()) return failure;
  if (!crcMatches) return CResult::Error(EError::kCorrupt, archive.Error());
  if (delivered != entry.uncompressedSize) {
    return CResult::Error(EError::kCorrupt,
                          "the entry holds " + std::to_string(delivered) +
                              " bytes, the directory says " +
                              std::to_string(entry.uncompressedSize));
  }
  return CResult::Ok();
}

}  // namespace

CResult ExtractDeliveredFile(CFileSystem& files, CTrace& trace, const std::string& path,
                             const std::string& entryName, const CStopRequest* stop) {
  const std::string zipPath = path + ".zip";

  // A leftover archive from an interrupted run would block the move below and be read in
  // place of the one just written: remove it first.
  if (files.Exists(zipPath)) {
    CResult removed = files.Delete(zipPath);
    if (!removed.ok()) return removed.WithContext("cannot remove a leftover " + zipPath);
  }
  CResult moved = files.Move(path, zipPath);
  if (!moved.ok()) return moved.WithContext("cannot rename the archive");

  CResult result;
  {
    CZipFileReader archive(files);
    if (!archive.Open(zipPath)) {
      result = CResult::Error(EError::kCorrupt, "the archive is refused: " + archive.Error());
    } else if (!archive.OpenEntry(entryName)) {
      result = CResult::Error(EError::kCorrupt, archive.Error());
    } else {
      result = CopyEntry(archive, *archive.FindEntry(entryName), files, path, stop);
    }
  }  // the archive file is closed here, before it is deleted

  CResult deleted = files.Delete(zipPath);
  if (!deleted.ok()) {
    // The extracted file is complete either way; a leftover archive is removed by the next
    // run before it moves its own.
    trace.Line(zipPath + ": cannot delete the extracted archive: " + deleted.message());
  }
  return result;
}

bool ExtractZipInPlace(CFileSystem& files, CTrace& trace, const std::string& path,
                       const std::string& entryName) {
  const CResult extracted = ExtractDeliveredFile(files, trace, path, entryName, nullptr);
  if (!extracted.ok()) {
    trace.Line(path + ": cannot extract " + entryName + ": " + extracted.message());
  }
  return extracted.ok();
}
