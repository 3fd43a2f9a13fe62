#pragma once

// How an archive entry's new file can be made by writing into the installed archive
// where it lies, and what that costs.
//
// A local block whose offset in the installed archive equals its place in the new file
// is already there: nothing is written for it. Every other block (package blocks, and
// local blocks that move) is written at its place in the new file. The old bytes of every
// stretch that is written over, and of the tail a smaller new file cuts off, go to the
// undo journal first (undo_journal.h); a moving block whose source lies in such a stretch
// reads it from the journal, so the writes may go in any order.

#include <cstdint>
#include <string>
#include <vector>

struct CByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t End() const { return offset + size; }
  bool operator==(const CByteRange& o) const { return offset == o.offset && size == o.size; }
};

// One stretch of the new file that is written.
struct CInPlaceWrite {
  uint64_t at = 0;  // its place in the new file
  uint64_t size = 0;
  bool fromPackage = false;
  uint64_t source = 0;  // package block: absolute offset in the package; local: old offset
};

struct CInPlacePlan {
  bool possible = false;
  std::string whyNot;  // when not possible
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  std::vector<CInPlaceWrite> writes;  // in block-table order
  std::vector<CByteRange> saved;      // old bytes the journal keeps: sorted, disjoint
  uint64_t savedBytes = 0;
  uint64_t writtenBytes = 0;  // into the archive
  uint64_t packageBytes = 0;  // of those, from the package

  // Bytes the journal file takes.
  uint64_t JournalSize() const;
  // Bytes the patch writes in all: the journal, then the archive.
  uint64_t BytesWritten() const { return JournalSize() + writtenBytes; }
  // Free space it needs: the journal, and what the archive grows by.
  uint64_t SpaceNeeded() const {
    return JournalSize() + (newSize > oldSize ? newSize - oldSize : 0);
  }
};

// Plans the entry whose `blockCount` block headers lie at `blockTable` (12 bytes each, as
// the package holds them) against an installed archive of `oldSize` bytes. Not possible
// when a local block reaches past the installed archive's end (it is not the version the
// entry was made for).
CInPlacePlan PlanInPlace(const uint8_t* blockTable, uint32_t blockCount, uint64_t oldSize);

// Whether writing in place is the better way: it writes less than half of what a rebuild
// writes (the whole new file).
bool InPlaceIsWorthIt(const CInPlacePlan& plan);
