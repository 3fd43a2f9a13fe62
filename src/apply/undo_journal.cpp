/*
 * Writes, opens and replays the undo journal of an archive patched in place. WriteUndoJournal lays
 * out the header and stretch table, copies each saved stretch out of the archive, appends a hash
 * of everything before it, flushes, and only then renames the file into place. CUndoJournal::Open
 * parses and bounds-checks that layout and records in m_dataAt where each stretch's bytes start.
 * ReadOld merges those bytes with the live archive. CRestoredView uses ReadOld so that Fit can
 * hash a restore without writing. Restore writes the same bytes back and then checks the result
 * whole.
 */
#include "apply/undo_journal.h"

#include <algorithm>
#include <cstring>

#include "base/coding.h"
#include "base/path.h"
#include "package/package_format.h"

namespace {

// Compared byte for byte at offset 0 in Open; WriteUndoJournal copies it there.
constexpr uint8_t kMagic[8] = {0x89, 'M', 'R', 'U', 'N', 'D', 'O', '\n'};
constexpr size_t kNewContentAt = 32;
constexpr size_t kOldContentAt = 48;
// Index 0 is the old digest and index 1 the new, matching the order of the `digests` array in
// WriteUndoJournal.
constexpr size_t kDigestAt[2] = {64, 96};
constexpr size_t kDigestWidth = 32;
// Version 1: no old content hash, the digests at 48 and 81 in 33-byte fields.
constexpr size_t kVersion1DigestAt[2] = {48, 81};
constexpr size_t kVersion1DigestWidth = 33;
// Every copy and hash loop works through a buffer of this size (1 MiB), so memory stays bounded
// whatever the stretch sizes.
constexpr size_t kChunk = size_t{1} << 20;

CResult Damaged(const std::string& path, const std::string& why) {
  return CResult::Error(EError::kCorrupt, path + ": not a complete undo journal (" + why + ")");
}

// A digest that fills the whole field has no NUL and is taken at full width. With width 32 and a
// NUL at byte 20, the text is the first 20 bytes.
std::string DigestField(const uint8_t* p, size_t width) {
  const void* nul = std::memchr(p, 0, width);
  const size_t n =
      nul == nullptr ? width : static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool IsZero(const CContentHash& hash) { return hash == CContentHash(); }

// Reads exactly n bytes at `offset`, or fails.
CResult ReadExactly(CReadableFile& file, uint64_t offset, uint8_t* buffer, size_t n,
                    const std::string& what) {
  // ReadAt reports an error as a negative count and the end of the file as a short count. Both
  // become kIo failures here, so callers can rely on exactly n bytes.
  const int64_t got = file.ReadAt(offset, buffer, n);
  if (got < 0) return CResult::Error(EError::kIo, what + ": read error");
  if (static_cast<size_t>(got) != n) return CResult::Error(EError::kIo, what + ": ends early");
  return CResult::Ok();
}

}  // namespace

// An all-zero hash is taken as a field never filled in. Version 1 never fills oldContent, so it
// always fails here.
bool CJournalInfo::Checkable() const {
  return version >= 2 && !IsZero(oldContent) && !IsZero(newContent) &&
         IsDigestText(oldDigest) && IsDigestText(newDigest);
}

// Two stretches holding 100 bytes in all give 128 + 32 + 100 + 16 = 276 bytes. With no stretches
// the result is 144, the smallest valid journal.
uint64_t JournalFileSize(uint64_t stretches, uint64_t bytes) {
  return kJournalHeaderSize + kJournalStretchSize * stretches + bytes + kJournalCheckSize;
}

CResult WriteUndoJournal(CFileSystem& files, const std::string& journalPath,
                         const std::string& temporaryPath, CReadableFile& archive,
                         const CJournalInfo& info) {
  // The buffer is zero-filled, so a digest shorter than 32 bytes is NUL-padded; a longer one is
  // cut at 32 by the min below.
  std::vector<uint8_t> head(kJournalHeaderSize + kJournalStretchSize * info.saved.size(), 0);
  std::memcpy(head.data(), kMagic, sizeof kMagic);
  EncodeFixed32(&head[8], kJournalVersion);
  EncodeFixed32(&head[12], static_cast<uint32_t>(info.saved.size()));
  EncodeFixed64(&head[16], info.oldSize);
  EncodeFixed64(&head[24], info.newSize);
  std::memcpy(&head[kNewContentAt], info.newContent.bytes, CContentHash::kSize);
  std::memcpy(&head[kOldContentAt], info.oldContent.bytes, CContentHash::kSize);
  const std::string* digests[2] = {&info.oldDigest, &info.newDigest};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(&head[kDigestAt[i]], digests[i]->data(),
                std::min(digests[i]->size(), kDigestWidth));
  }
  for (size_t i = 0; i < info.saved.size(); ++i) {
    EncodeFixed64(&head[kJournalHeaderSize + i * kJournalStretchSize], info.saved[i].offset);
    EncodeFixed64(&head[kJournalHeaderSize + i * kJournalStretchSize + 8], info.saved[i].size);
  }

  std::unique_ptr<CWritableFile> out;
  CResult r = files.OpenWrite(temporaryPath, &out);
  if (!r.ok()) return r;
  // The hash covers the header and table first, then each stretch's bytes in the order they are
  // appended. This is the same order in which Open's checkContent pass rereads everything before
  // the last 16 bytes.
  CContentHasher check;
  check.Update(head.data(), head.size());
  r = out->Append(head.data(), head.size());
  std::vector<uint8_t> buffer(kChunk);
  for (size_t i = 0; r.ok() && i < info.saved.size(); ++i) {
    const CByteRange& stretch = info.saved[i];
    for (uint64_t done = 0; r.ok() && done < stretch.size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, stretch.size - done));
      r = ReadExactly(archive, stretch.offset + done, buffer.data(), n, "the archive");
      if (!r.ok()) break;
      check.Update(buffer.data(), n);
      r = out->Append(buffer.data(), n);
      done += n;
    }
  }
  if (r.ok()) {
    const CContentHash sum = check.Digest();
    r = out->Append(sum.bytes, sizeof sum.bytes);
  }
  // The file is flushed before Close and before the rename, so its content is on the disk before
  // its name can appear.
  if (r.ok()) r = out->Sync();
  CResult closed = out->Close();
  // A Close error counts only if every earlier step succeeded, so the first failure is the one
  // returned.
  if (r.ok()) r = closed;
  // Complete and on the disk: now, in one step, under its own name.
  if (r.ok()) {
    r = files.Replace(temporaryPath, journalPath);
    // Renamed, but its folder could not be flushed: the name might not survive a loss of
    // power, so no byte of the archive may be written behind it. It goes again.
    if (r.kind() == EError::kNotDurable) {
      files.Delete(journalPath);
      return r;
    }
  }
  // This covers a failed write as well as a failed rename; on either path nothing is left under
  // the temporary name.
  if (!r.ok()) files.Delete(temporaryPath);
  return r;
}

// All state is reset first, so a failed Open leaves nothing from an earlier journal in this
// object.
CResult CUndoJournal::Open(CFileSystem& files, const std::string& path, bool checkContent) {
  m_path = path;
  m_file.reset();
  m_info = CJournalInfo();
  m_dataAt.clear();
  CResult r = files.OpenRead(path, &m_file);
  if (!r.ok()) return r;
  const int64_t size = m_file->Size();
  if (size < 0) return CResult::Error(EError::kIo, path + ": cannot tell its size");
  const uint64_t fileSize = static_cast<uint64_t>(size);
  // Anything shorter than 144 bytes cannot hold a header and its check.
  if (fileSize < JournalFileSize(0, 0)) return Damaged(path, "too short");

  uint8_t head[kJournalHeaderSize];
  r = ReadExactly(*m_file, 0, head, sizeof head, path);
  if (!r.ok()) return r;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return Damaged(path, "no journal magic");
  m_info.version = DecodeFixed32(head + 8);
  if (m_info.version != 1 && m_info.version != kJournalVersion) {
    return Damaged(path, "unknown version");
  }
  const uint64_t count = DecodeFixed32(head + 12);
  // Bounded by the file's size before anything is allocated for it.
  if (JournalFileSize(count, 0) > fileSize) return Damaged(path, "stretch table cut short");
  m_info.oldSize = DecodeFixed64(head + 16);
  m_info.newSize = DecodeFixed64(head + 24);
  std::memcpy(m_info.newContent.bytes, head + kNewContentAt, CContentHash::kSize);
  // In version 1, oldContent stays all zero, which keeps Checkable false.
  if (m_info.version == 1) {
    m_info.oldDigest = DigestField(head + kVersion1DigestAt[0], kVersion1DigestWidth);
    m_info.newDigest = DigestField(head + kVersion1DigestAt[1], kVersion1DigestWidth);
  } else {
    std::memcpy(m_info.oldContent.bytes, head + kOldContentAt, CContentHash::kSize);
    m_info.oldDigest = DigestField(head + kDigestAt[0], kDigestWidth);
    m_info.newDigest = DigestField(head + kDigestAt[1], kDigestWidth);
  }

  std::vector<uint8_t> table(static_cast<size_t>(count * kJournalStretchSize));
  r = ReadExactly(*m_file, kJournalHeaderSize, table.data(), table.size(), path);
  if (!r.ok()) return r;
  uint64_t at = kJournalHeaderSize + table.size();
  uint64_t previousEnd = 0;
  for (uint64_t i = 0; i < count; ++i) {
    CByteRange stretch{DecodeFixed64(&table[i * kJournalStretchSize]),
                       DecodeFixed64(&table[i * kJournalStretchSize + 8])};
    // offset < previousEnd rejects stretches that overlap or are out of order. Size is tested
    // before `oldSize - size`, so that subtraction cannot wrap. Example: with oldSize 1000, the
    // stretch {900, 200} passes the size test but 900 > 800, so it is damaged.
    if (stretch.offset < previousEnd || stretch.size > m_info.oldSize ||
        stretch.offset > m_info.oldSize - stretch.size) {
      return Damaged(path, "stretches out of order or past the old size");
    }
    // Because the earlier checks keep `at` at most fileSize, this subtraction cannot wrap. The 16
    // check bytes are not reserved here; the exact-length test below catches that.
    if (stretch.size > fileSize - at) return Damaged(path, "saved bytes cut short");
    previousEnd = stretch.End();
    m_info.saved.push_back(stretch);
    m_dataAt.push_back(at);
    at += stretch.size;
  }
  // The saved bytes plus the check must end exactly at the file's end, so trailing bytes are
  // rejected as well as missing ones.
  if (at + kJournalCheckSize != fileSize) return Damaged(path, "wrong length");

  if (checkContent) {
    CContentHasher check;
    std::vector<uint8_t> buffer(kChunk);
    for (uint64_t done = 0; done < at;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, at - done));
      r = ReadExactly(*m_file, done, buffer.data(), n, path);
      if (!r.ok()) return r;
      check.Update(buffer.data(), n);
      done += n;
    }
    CContentHash stored;
    r = ReadExactly(*m_file, at, stored.bytes, sizeof stored.bytes, path);
    if (!r.ok()) return r;
    if (check.Digest() != stored) return Damaged(path, "its checksum does not match");
  }
  return CResult::Ok();
}

CResult CUndoJournal::ReadOld(CReadableFile& archive, uint64_t offset, uint8_t* buffer,
                              size_t n, bool zerosPastEnd) {
  const std::vector<CByteRange>& saved = m_info.saved;
  while (n > 0) {
    // The first saved stretch that ends after `offset`.
    auto it = std::upper_bound(saved.begin(), saved.end(), offset,
                               [](uint64_t o, const CByteRange& s) { return o < s.End(); });
    size_t take = n;
    CResult r;
    if (it != saved.end() && it->offset <= offset) {
      take = static_cast<size_t>(std::min<uint64_t>(n, it->End() - offset));
      const uint64_t from = m_dataAt[static_cast<size_t>(it - saved.begin())] +
                            (offset - it->offset);
      r = ReadExactly(*m_file, from, buffer, take, m_path);
    } else {
      if (it != saved.end()) take = static_cast<size_t>(std::min<uint64_t>(n, it->offset - offset));
      // A short read past the archive's end is zero-filled, as SetSize would leave the bytes when
      // Restore grows the archive to its old size.
      if (zerosPastEnd) {
        const int64_t got = archive.ReadAt(offset, buffer, take);
        if (got < 0) return CResult::Error(EError::kIo, "the archive: read error");
        std::memset(buffer + got, 0, take - static_cast<size_t>(got));
      } else {
        r = ReadExactly(archive, offset, buffer, take, "the archive");
      }
    }
    if (!r.ok()) return r;
    buffer += take;
    offset += take;
    n -= take;
  }
  return CResult::Ok();
}

CResult CUndoJournal::Fit(CReadableFile& archive, EJournalFit* fit) {
  // Done but for the journal's removal: the archive is, whole, the new version.
  if (!IsZero(m_info.newContent) && archive.Size() == static_cast<int64_t>(m_info.newSize)) {
    uint64_t size = 0;
    CContentHasher hasher;
    CResult r = archive.HashFrom(0, &hasher, &size);
    if (!r.ok()) return r.WithContext("the archive");
    // The size compared is the one actually hashed, not the one Size reported.
    if (size == m_info.newSize && hasher.Digest() == m_info.newContent) {
      *fit = EJournalFit::kNew;
      return CResult::Ok();
    }
  }
  if (!m_info.Checkable()) {
    *fit = EJournalFit::kUncheckable;
    return CResult::Ok();
  }
  // The restored view is hashed through bounded reads, so nothing is written to decide kOld or
  // kChanged.
  CRestoredView restored(*this, archive);
  uint64_t size = 0;
  CContentHasher hasher;
  CResult r = restored.HashFrom(0, &hasher, &size);
  if (!r.ok()) return r.WithContext("the archive as a restore would leave it");
  *fit = size == m_info.oldSize && hasher.Digest() == m_info.oldContent ? EJournalFit::kOld
                                                                        : EJournalFit::kChanged;
  return CResult::Ok();
}

int64_t CRestoredView::ReadAt(uint64_t offset, void* buffer, size_t n) {
  const uint64_t size = m_journal.Info().oldSize;
  // Reads are clamped to the old size and give 0 at or past it, so HashFrom on the view ends at
  // exactly oldSize bytes.
  if (offset >= size) return 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
  if (!m_journal.ReadOld(m_archive, offset, static_cast<uint8_t*>(buffer), take, true).ok()) {
    return -1;
  }
  return static_cast<int64_t>(take);
}

// The stretches are written back first, then SetSize gives the archive its old length, whether the
// patch grew or shrank it, and only then is it flushed. The final hash reads through the same
// handle after the flush, so it checks what was written.
CResult CUndoJournal::Restore(CUpdatableFile& archive) {
  std::vector<uint8_t> buffer(kChunk);
  for (size_t i = 0; i < m_info.saved.size(); ++i) {
    const CByteRange& stretch = m_info.saved[i];
    for (uint64_t done = 0; done < stretch.size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, stretch.size - done));
      CResult r = ReadExactly(*m_file, m_dataAt[i] + done, buffer.data(), n, m_path);
      if (r.ok()) r = archive.WriteAt(stretch.offset + done, buffer.data(), n);
      if (!r.ok()) return r;
      done += n;
    }
  }
  CResult r = archive.SetSize(m_info.oldSize);
  if (r.ok()) r = archive.Sync();
  if (!r.ok()) return r;
  // Checked whole, through the open handle: the archive must now be exactly the old one.
  uint64_t size = 0;
  CContentHasher hasher;
  r = archive.HashFrom(0, &hasher, &size);
  // A whole-archive mismatch after a restore becomes a kOther error, not a corrupt journal, since
  // the journal itself already passed Open.
  if (r.ok() && (size != m_info.oldSize || hasher.Digest() != m_info.oldContent)) {
    r = CResult::Error(EError::kOther, "it is not the old archive afterwards");
  }
  return r;
}
