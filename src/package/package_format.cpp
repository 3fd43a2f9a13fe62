/*
 * Writes entry records and block headers in the package's byte layout, checks digest text, and
 * maps an archive name to its undo journal's name and back. JournalName puts the journal prefix
 * before the file-name part. IsJournalFileName accepts only pending journals. ArchiveNameOfJournal
 * strips the prefix again, so the two are inverses for any pending journal's name.
 */
#include "package/package_format.h"

#include <algorithm>
#include <cstring>

#include "base/coding.h"
#include "base/path.h"

bool IsDigestText(const std::string& digest) {
  if (digest.size() != kDigestTextLength) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void EncodeEntryRecord(uint8_t* out, const std::string& name, const std::string& oldDigest,
                       const std::string& newDigest, uint32_t dataSize, uint32_t blockCount) {
  // Zeroing the whole record first leaves the filler as zeros and puts a NUL after each text. Each
  // copy is cut one byte short of its field, so a name is at most 1023 bytes and a digest at most
  // 32 bytes, and the NUL that ValidatePackage looks for is always there.
  std::memset(out, 0, kEntryRecordSize);
  std::memcpy(out + offsetof(PatchEntryRecord, name), name.data(),
              std::min(name.size(), kNameSize - 1));
  std::memcpy(out + offsetof(PatchEntryRecord, oldDigest), oldDigest.data(),
              std::min(oldDigest.size(), kDigestFieldSize - 1));
  std::memcpy(out + offsetof(PatchEntryRecord, newDigest), newDigest.data(),
              std::min(newDigest.size(), kDigestFieldSize - 1));
  EncodeFixed32(out + offsetof(PatchEntryRecord, dataSize), dataSize);
  EncodeFixed32(out + offsetof(PatchEntryRecord, blockCount), blockCount);
}

void EncodeBlock(uint8_t* out, bool fromPackage, uint32_t offset, uint32_t size) {
  std::memset(out, 0, kBlockSize);
  // Byte 0 holds the flag, bytes 1 to 3 stay zero as filler, and offset and size go at 4 and 8,
  // matching PatchBlock.
  out[0] = fromPackage ? 1 : 0;
  EncodeFixed32(out + 4, offset);
  EncodeFixed32(out + 8, size);
}

std::string JournalName(const std::string& archiveName) {
  return FolderPart(archiveName) + kJournalPrefix + FileNamePart(archiveName);
}

bool IsJournalFileName(const std::string& fileName) {
  const size_t n = std::strlen(kJournalPrefix);
  const size_t kept = std::strlen(kKeptJournalSuffix);
  // For example, ".undo_" alone fails, ".undo_x.pkg" passes, and ".undo_x.pkg.kept" fails. A name
  // shorter than prefix plus suffix, such as ".undo_ab" (8 < 11), is accepted without the suffix
  // test.
  if (fileName.size() <= n || fileName.compare(0, n, kJournalPrefix) != 0) return false;
  return fileName.size() < n + kept ||
         fileName.compare(fileName.size() - kept, kept, kKeptJournalSuffix) != 0;
}

std::string KeptJournalName(const std::string& journalName) {
  return journalName + kKeptJournalSuffix;
}

std::string ArchiveNameOfJournal(const std::string& journalName) {
  const std::string file = FileNamePart(journalName);
  // Kept journals and other names give an empty result here.
  if (!IsJournalFileName(file)) return std::string();
  return FolderPart(journalName) + file.substr(std::strlen(kJournalPrefix));
}
