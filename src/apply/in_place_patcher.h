#pragma once

// The apply stage's in-place patcher: an archive entry's new bytes are written into the
// installed archive behind an undo journal (undo_journal.h), the whole archive is
// verified, and a mismatch gives it back its old bytes (in_place_patcher.cpp tells the
// steps). The planner (apply_planner.h) chose the entry and made its plan.

#include "apply/apply_context.h"
#include "apply/in_place_plan.h"
#include "base/result.h"

class CUndoJournal;

class CInPlacePatcher {
 public:
  explicit CInPlacePatcher(CApplyContext& context) : m_context(context) {}

  // Patches one archive entry in place: journal, writes, verification, and on any
  // failure after the first write the old bytes back. True when the archive is the new
  // one; otherwise one trace line says why, and the archive is the old one (or, when even
  // that failed, or a stop request came in the middle of the writes, its journal is left
  // for the next run to restore it).
  bool Patch(const CPackageEntryInfo& info, const CInPlacePlan& plan);

 private:
  // Where a stop request stopped an in-place patch.
  enum class EInPlaceStop { kNot, kBeforeWriting, kWhileWriting };
  // Writes the plan's stretches into `archive` and flushes it; the first failure, if any.
  // A stop request ends it between two stretches or chunks, unflushed, and says so in
  // `*stopped`.
  CResult WriteInPlace(CUpdatableFile& archive, CUndoJournal& journal, const CInPlacePlan& plan,
                       EInPlaceStop* stopped);

  CApplyContext& m_context;
};
