#pragma once

// The undo journal of an archive patched in place: the old bytes of every stretch the patch
// writes over, so that an interrupted or failed patch can always give the archive back its
// old content. It lies beside the archive as ".undo_" + the archive's file name, a name no
// package entry may carry.
//
// It also records what the archive was, whole (its size and content hash) and what it
// becomes, so that it is only ever laid over the archive it was written for: what a
// restore would give (the archive's bytes now, the saved stretches over them, at the old
// size) must be exactly the old archive before a single byte is written back (Fit).
//
// It is written under a temporary name, flushed, and only then renamed to its own name, in
// one step: under its own name a journal is always complete, and no byte of the archive is
// written before it is there. Its last 16 bytes check everything before them, so damage
// done to it later is found too.
//
//   offset  width  field
//   0       8      magic 89 4D 52 55 4E 44 4F 0A ("\x89MRUNDO\n")
//   8       4      version, 2
//   12      4      n: the number of saved stretches
//   16      8      the archive's old size
//   24      8      its new size
//   32      16     XXH3-128 of the whole new archive (canonical byte order)
//   48      16     XXH3-128 of the whole old archive (canonical byte order)
//   64      32     the old archive index digest text, NUL-padded
//   96      32     the new archive index digest text, NUL-padded
//   128     16 n   each stretch: u64 offset in the archive, u64 size
//   ...            the old bytes of every stretch, in that order
//   end-16  16     XXH3-128 of every byte before it
// Every integer is little-endian.
//
// Version 1 had no old content hash (its digests lay at 48 and 81, 33 bytes each). Such a
// journal is still read, but it cannot show that an archive is the one it was written
// for, so it is never laid over one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apply/in_place_plan.h"
#include "base/content_hash.h"
#include "package/package_format.h"  // JournalName
#include "platform/platform.h"

constexpr size_t kJournalHeaderSize = 128;
constexpr size_t kJournalStretchSize = 16;
constexpr size_t kJournalCheckSize = 16;
// The layout version WriteUndoJournal writes.
constexpr uint32_t kJournalVersion = 2;

// The size of a journal that saves `stretches` stretches of `bytes` bytes in all.
uint64_t JournalFileSize(uint64_t stretches, uint64_t bytes);

struct CJournalInfo {
  uint32_t version = kJournalVersion;  // as read; written always as kJournalVersion
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  CContentHash newContent;
  CContentHash oldContent;  // all zero in a version 1 journal
  std::string oldDigest;
  std::string newDigest;
  std::vector<CByteRange> saved;  // sorted, disjoint, within the old size

  // Whether it records enough to show that an archive is the old or the new version it
  // was written for: both content hashes and both index digests (version 2 on).
  bool Checkable() const;
};

// What an archive is to the journal written for it.
enum class EJournalFit {
  kOld,        // a restore gives exactly the old archive: the journal belongs to it
  kNew,        // it is, whole, the new archive: the patch was done
  kChanged,    // neither: it was replaced or changed after the journal was written
  kUncheckable,  // the journal cannot tell (version 1, or fields missing); it is not new
};

// Writes the journal of `info`, taking the old bytes from `archive`: to `temporaryPath`,
// flushed and closed, then renamed to `journalPath`. On failure no journal is left under
// either name.
CResult WriteUndoJournal(CFileSystem& files, const std::string& journalPath,
                         const std::string& temporaryPath, CReadableFile& archive,
                         const CJournalInfo& info);

class CUndoJournal {
 public:
  // Opens the journal at `path` and checks its layout; with `checkContent`, reads it whole
  // and checks its last 16 bytes as well. Fails, saying why, when it is not a complete,
  // undamaged journal.
  CResult Open(CFileSystem& files, const std::string& path, bool checkContent);
  const CJournalInfo& Info() const { return m_info; }

  // Reads n old bytes of the archive from `offset`, as they were before the patch: from the
  // journal where it saved them, from `archive` elsewhere (stretches never written). With
  // `zerosPastEnd`, bytes past the end of `archive` read as zeros (as SetSize makes them);
  // otherwise they are an error.
  CResult ReadOld(CReadableFile& archive, uint64_t offset, uint8_t* buffer, size_t n,
                  bool zerosPastEnd = false);

  // What `archive` is to this journal: hashes it whole once, and when it is not the new
  // version, hashes what a restore would make of it (without writing; bounded buffers).
  CResult Fit(CReadableFile& archive, EJournalFit* fit);

  // Writes every saved stretch back into `archive`, gives it its old size, flushes it and
  // checks it whole against the old size and content hash. Only after Fit said kOld (or for
  // the journal a failed patch just wrote).
  CResult Restore(CUpdatableFile& archive);

  // Closes the journal file (it can be deleted only once closed, on Windows).
  void Close() { m_file.reset(); }

 private:
  std::string m_path;
  std::unique_ptr<CReadableFile> m_file;
  CJournalInfo m_info;
  std::vector<uint64_t> m_dataAt;  // where each saved stretch's bytes lie in the journal
};

// The archive as a restore from `journal` would leave it, read without writing anything:
// the saved stretches from the journal, the other bytes from `archive`, zeros past its
// end, up to the old size. Neither is owned; both must outlive the view.
class CRestoredView : public CReadableFile {
 public:
  CRestoredView(CUndoJournal& journal, CReadableFile& archive)
      : m_journal(journal), m_archive(archive) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override;
  int64_t Size() override { return static_cast<int64_t>(m_journal.Info().oldSize); }

 private:
  CUndoJournal& m_journal;
  CReadableFile& m_archive;
};
