/*
 * Classifies an installed file against the package entry that patches it, reading only.
 * CheckInstalledFile looks first for a leftover undo journal, then for the file itself, and sends
 * archives to CheckArchive and every other entry to CheckWholeFile. With checksums, an archive is
 * confirmed byte by byte, either as the new file or, through HashPatchedFile, as one that patching
 * would turn into it. Without checksums, only digests or the plain data area are compared.
 */
#include "verify/installed_state.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/coding.h"
#include "package/entry_checksums.h"
#include "package/package_format.h"
#include "verify/archive_digest.h"
#include "verify/file_hash.h"
#include "verify/md5.h"

namespace {

// This is the read size for local blocks (1 MiB); the buffer is allocated only when the first
// local block is met.
constexpr size_t kChunk = 1 << 20;

CInstalledCheck State(EInstalledState state, std::string detail = std::string()) {
  CInstalledCheck check;
  check.state = state;
  check.detail = std::move(detail);
  return check;
}

// Whether the installed file is exactly the new file the checksums describe.
bool ContentIsNew(CFileSystem& files, const std::string& path, const CEntryChecksums& sums,
                  std::string* why) {
  *why = CompareFileContent(files, path, sums.newFileSize, sums.contentHash);
  return why->empty();
}

CInstalledCheck CheckArchive(CFileSystem& files, CTrace& trace, const std::string& path,
                             const uint8_t* package, const CPackageEntryInfo& entry,
                             bool hasSums, const CEntryChecksums& sums) {
  const std::string digest = GetArchiveDigestOfPath(files, trace, path);
  std::string why;
  // An empty digest means the file could not be opened, and it never matches, even when the
  // entry's newDigest is empty too.
  if (!digest.empty() && digest == entry.newDigest) {
    if (!hasSums || ContentIsNew(files, path, sums, &why)) return State(EInstalledState::kNew);
    return State(EInstalledState::kDamaged, "its index is the new version's but " + why);
  }
  // An empty oldDigest lets any installed file through here, even one whose digest could not be
  // read.
  if (entry.oldDigest.empty() || digest == entry.oldDigest) {
    // The version the entry patches (or, without an old digest, a file it replaces).
    if (!hasSums) return State(EInstalledState::kOld);
    uint64_t size = 0;
    CContentHash hash;
    uint64_t shortBytes = 0;
    CResult r = HashPatchedFile(files, path, package, entry, &size, &hash, &shortBytes);
    if (!r.ok()) return State(EInstalledState::kDamaged, r.message());
    // The file is old only when no local byte had to be zero-filled and the simulated result has
    // exactly the new size and content hash.
    if (shortBytes == 0 && size == sums.newFileSize && hash == sums.contentHash) {
      return State(EInstalledState::kOld);
    }
    // Without an old digest nothing claims this is the old version, so a mismatch is reported as
    // another version rather than damage.
    if (entry.oldDigest.empty()) {
      return State(EInstalledState::kOtherVersion, "the patch cannot be applied to it");
    }
    return State(EInstalledState::kDamaged,
                 "its index is the old version's but patching it would not give the new "
                 "version");
  }
  return State(EInstalledState::kOtherVersion,
               digest.empty() ? "its index cannot be read" : "its index digest is " + digest);
}

CInstalledCheck CheckWholeFile(CFileSystem& files, const std::string& path,
                               const uint8_t* package, const CPackageEntryInfo& entry,
                               bool hasSums, const CEntryChecksums& sums) {
  // A whole file replaces whatever is installed: any other content is "old".
  std::string why;
  // A read failure also ends in kOld here, because ContentIsNew reports it as a difference and
  // `why` is not passed on.
  if (hasSums) {
    if (ContentIsNew(files, path, sums, &why)) return State(EInstalledState::kNew);
    return State(EInstalledState::kOld, "it differs from the new version");
  }
  if (entry.kind == EEntryKind::kPlain) {
    // The new file is the data area itself.
    uint64_t size = 0;
    CContentHash hash;
    CResult r = HashFileAt(files, path, &size, &hash);
    // A plain entry's data area is the new file verbatim, so both the size and the hash of those
    // bytes must match; a read failure counts as old.
    if (r.ok() && size == entry.dataSize &&
        hash == HashBytes(package + entry.dataOffset, entry.dataSize)) {
      return State(EInstalledState::kNew);
    }
    return State(EInstalledState::kOld, "it differs from the new version");
  }
  std::string md5;
  // A match with entry.oldDigest means kNew, and the digest is used only when IsDigestText accepts
  // it.
  if (IsDigestText(entry.oldDigest) && DigestFile(files, path, &md5) && md5 == entry.oldDigest) {
    return State(EInstalledState::kNew);
  }
  return State(EInstalledState::kOld, IsDigestText(entry.oldDigest)
                                          ? "it differs from the new version"
                                          : "the package records nothing to compare it with");
}

}  // namespace

const char* InstalledStateText(EInstalledState state) {
  switch (state) {
    case EInstalledState::kNew:
      return "new";
    case EInstalledState::kOld:
      return "old";
    case EInstalledState::kDamaged:
      return "damaged";
    case EInstalledState::kOtherVersion:
      return "other version";
    case EInstalledState::kMissing:
      return "missing";
    case EInstalledState::kInterrupted:
      return "interrupted";
  }
  return "?";
}

CInstalledCheck CheckInstalledFile(CFileSystem& files, CTrace& trace,
                                   const std::string& installFolder, const uint8_t* package,
                                   const CPackageEntryInfo& entry) {
  const std::string path = installFolder + entry.name;
  // Half written, perhaps: what it is now says nothing until a run has settled it.
  const std::string journal = JournalName(entry.name);
  // The journal is checked before the file itself, so an interrupted entry reports kInterrupted
  // even when its installed file is gone.
  if (files.Exists(installFolder + journal)) {
    CInstalledCheck check;
    check.state = EInstalledState::kInterrupted;
    check.detail = "an in-place patch was interrupted (" + journal + " is left)";
    return check;
  }
  if (!files.Exists(path)) return State(EInstalledState::kMissing);
  // Checksums count only when they describe the new file; otherwise both checkers fall back to
  // digests.
  const bool hasSums = entry.hasChecksums && entry.checksums.hasNewFile;
  const CEntryChecksums& sums = entry.checksums;
  if (entry.kind == EEntryKind::kArchive) {
    return CheckArchive(files, trace, path, package, entry, hasSums, sums);
  }
  return CheckWholeFile(files, path, package, entry, hasSums, sums);
}

CResult HashPatchedFile(CFileSystem& files, const std::string& installedPath,
                        const uint8_t* package, const CPackageEntryInfo& entry,
                        uint64_t* size, CContentHash* hash, uint64_t* shortBytes) {
  std::unique_ptr<CReadableFile> installed;
  CResult r = files.OpenRead(installedPath, &installed);
  if (!r.ok()) return r;
  CContentHasher hasher;
  std::vector<uint8_t> buffer;
  uint64_t missing = 0;
  // The block table follows the entry record, with headers kBlockSize bytes apart: a flag byte at
  // 0, a u32 offset at 4 and a u32 size at 8.
  const uint8_t* table = package + entry.recordOffset + kEntryRecordSize;
  for (uint32_t i = 0; i < entry.blockCount; ++i) {
    const uint8_t* header = table + uint64_t{kBlockSize} * i;
    const uint32_t offset = DecodeFixed32(header + 4);
    const uint32_t blockSize = DecodeFixed32(header + 8);
    // With a nonzero flag the bytes come from the package at `offset`; with a zero flag they come
    // from the installed file at `offset`.
    if (header[0] != 0) {
      hasher.Update(package + offset, blockSize);
      continue;
    }
    if (buffer.empty()) buffer.resize(kChunk);
    for (uint64_t at = 0; at < blockSize;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, blockSize - at));
      int64_t got = installed->ReadAt(uint64_t{offset} + at, buffer.data(), want);
      if (got < 0) return CResult::Error(EError::kIo, installedPath + ": read error");
      // For example, want 1048576 and got 1000 adds 1047576 zero bytes to missing; the loop still
      // advances by want, so every block hashes its full size.
      if (static_cast<size_t>(got) < want) {
        // Past the end of the installed file: the writer puts zeros there.
        std::fill(buffer.begin() + got, buffer.begin() + static_cast<ptrdiff_t>(want), 0);
        missing += want - static_cast<size_t>(got);
      }
      hasher.Update(buffer.data(), want);
      at += want;
    }
  }
  *size = hasher.size();
  *hash = hasher.Digest();
  // shortBytes may be null, but size and hash are always written on success.
  if (shortBytes != nullptr) *shortBytes = missing;
  return CResult::Ok();
}
