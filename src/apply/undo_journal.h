#pragma once

// The undo journal of an archive patched in place: the old bytes of every stretch the patch
// writes over, so that an interrupted or failed patch can always give the archive back its
// old content. It lies beside the archive as ".undo_" + the archive's file name, a name no
// package entry may carry.
//
// It is written under a temporary name, flushed, and only then renamed to its own name, in
// one step: under its own name a journal is always complete, and no byte of the archive is
// written before it is there. Its last 16 bytes check everything before them, so damage
// done to it later is found too.
//
//   offset  width  field
//   0       8      magic 89 4D 52 55 4E 44 4F 0A ("\x89MRUNDO\n")
//   8       4      version, 1
//   12      4      n: the number of saved stretches
//   16      8      the archive's old size
//   24      8      its new size
//   32      16     XXH3-128 of the whole new archive (canonical byte order)
//   48      33     the old archive index digest text, NUL-padded
//   81      33     the new archive index digest text, NUL-padded
//   114     14     zero
//   128     16 n   each stretch: u64 offset in the archive, u64 size
//   ...            the old bytes of every stretch, in that order
//   end-16  16     XXH3-128 of every byte before it
// Every integer is little-endian.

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

// The size of a journal that saves `stretches` stretches of `bytes` bytes in all.
uint64_t JournalFileSize(uint64_t stretches, uint64_t bytes);

struct CJournalInfo {
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  CContentHash newContent;
  std::string oldDigest;
  std::string newDigest;
  std::vector<CByteRange> saved;  // sorted, disjoint, within the old size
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
  // journal where it saved them, from `archive` elsewhere (stretches never written).
  CResult ReadOld(CReadableFile& archive, uint64_t offset, uint8_t* buffer, size_t n);

  // Writes every saved stretch back into `archive`, gives it its old size and flushes it.
  CResult Restore(CUpdatableFile& archive);

  // Closes the journal file (it can be deleted only once closed, on Windows).
  void Close() { m_file.reset(); }

 private:
  std::string m_path;
  std::unique_ptr<CReadableFile> m_file;
  CJournalInfo m_info;
  std::vector<uint64_t> m_dataAt;  // where each saved stretch's bytes lie in the journal
};
