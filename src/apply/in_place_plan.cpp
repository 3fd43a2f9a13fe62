/*
 * Plans how to turn an installed archive into an entry's new file by writing only what changes.
 * PlanInPlace walks the block table once, recording each write and the old bytes it destroys, then
 * sorts and merges those bytes into the journal's ranges. The sizes it adds up feed JournalSize,
 * BytesWritten and InPlaceIsWorthIt.
 */
#include "apply/in_place_plan.h"

#include <algorithm>

#include "apply/undo_journal.h"
#include "base/coding.h"
#include "package/package_format.h"

uint64_t CInPlacePlan::JournalSize() const { return JournalFileSize(saved.size(), savedBytes); }

bool InPlaceIsWorthIt(const CInPlacePlan& plan) {
  // Example: newSize 1000, journal 200 and 250 bytes written give 450, below 500, so writing in
  // place wins.
  return plan.possible && plan.BytesWritten() < plan.newSize / 2;
}

CInPlacePlan PlanInPlace(const uint8_t* blockTable, uint32_t blockCount, uint64_t oldSize) {
  CInPlacePlan plan;
  plan.oldSize = oldSize;
  std::vector<CByteRange> overwritten;
  uint64_t at = 0;
  for (uint32_t i = 0; i < blockCount; ++i) {
    const uint8_t* header = blockTable + uint64_t{i} * kBlockSize;
    const bool fromPackage = header[0] != 0;
    const uint64_t offset = DecodeFixed32(header + 4);
    const uint64_t size = DecodeFixed32(header + 8);
    // Only local blocks are checked against oldSize; both fields are 32-bit, so the sum cannot
    // overflow 64 bits.
    if (!fromPackage && offset + size > oldSize) {
      plan.whyNot = "a stretch it copies lies past the end of the installed archive";
      return plan;
    }
    // Empty blocks and local blocks already at their place cost nothing and leave no write.
    if (size != 0 && (fromPackage || offset != at)) {
      plan.writes.push_back({at, size, fromPackage, offset});
      plan.writtenBytes += size;
      if (fromPackage) plan.packageBytes += size;
      // Only the part below oldSize held old bytes worth saving.
      if (at < oldSize) overwritten.push_back({at, std::min(size, oldSize - at)});
    }
    at += size;
  }
  plan.newSize = at;
  // A smaller new file cuts the old tail off: it is lost as well.
  if (plan.newSize < oldSize) overwritten.push_back({plan.newSize, oldSize - plan.newSize});

  std::sort(overwritten.begin(), overwritten.end(),
            [](const CByteRange& a, const CByteRange& b) { return a.offset < b.offset; });
  for (const CByteRange& r : overwritten) {
    // Touching ranges merge too. Example: oldSize 100; a package block at 40 of size 10, a local
    // block from 60 of size 30 landing at 50, newSize 80; {40,10}, {50,30} and tail {80,20} merge
    // into {40,60}.
    if (!plan.saved.empty() && r.offset <= plan.saved.back().End()) {
      CByteRange& last = plan.saved.back();
      last.size = std::max(last.End(), r.End()) - last.offset;
    } else {
      plan.saved.push_back(r);
    }
  }
  for (const CByteRange& r : plan.saved) plan.savedBytes += r.size;
  plan.possible = true;
  return plan;
}
