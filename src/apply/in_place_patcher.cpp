// An archive entry patched where it lies. In this order:
//   1. the undo journal: the old bytes of every stretch that will be written over, written
//      under a temporary name, flushed, and renamed to its own name (undo_journal.h);
//   2. the archive is given its new size, every stretch of the plan is written (a stretch
//      that moves takes its old bytes from the journal where they were saved), and the
//      archive is flushed;
//   3. the whole archive is verified: its index digest and its size and content hash;
//   4. success removes the journal; any failure after step 1 writes the journal's bytes
//      back, gives the archive its old size, flushes it, checks its size and content hash
//      against the old ones, and then removes the journal.
// The archive is opened once, for update, and every read of it (the old content hash
// before the journal, the checks after) goes through that handle.
// Whatever interrupts the run between 1 and 4 leaves the journal, from which the next run
// settles the archive before it does anything else (recover_journals.h).
//
// A stop request is looked at before each stretch and between the chunks of a large one.
// Seen before the first byte of the archive changes, it removes the journal and leaves the
// archive as it was. Seen later, the worker stops writing at once and leaves the journal
// beside the archive for the next run: giving the old bytes back would take as long again
// as the writes so far, and the one who stopped the run is not waiting for that. The
// archive is then exactly what any other interruption at that point would leave.

#include "apply/in_place_patcher.h"

#include <algorithm>
#include <memory>

#include "apply/apply_paths.h"
#include "apply/entry_failure.h"
#include "apply/undo_journal.h"
#include "verify/archive_digest.h"
#include "verify/file_hash.h"

namespace {

constexpr size_t kMoveChunk = size_t{1} << 20;

}  // namespace

CResult CInPlacePatcher::WriteInPlace(CUpdatableFile& archive, CUndoJournal& journal,
                                      const CInPlacePlan& plan, EInPlaceStop* stopped) {
  const uint8_t* package = m_context.state.dataStream.Base();
  uint64_t progressed = 0;
  CEntryFailure failure;
  const ERunStage kWrite = ERunStage::kWrite;
  *stopped = EInPlaceStop::kNot;
  if (m_context.Stopping()) {
    *stopped = EInPlaceStop::kBeforeWriting;
    return CResult::Ok();
  }
  auto stopHere = [&] {
    if (!m_context.Stopping()) return false;
    *stopped = EInPlaceStop::kWhileWriting;
    return true;
  };
  // Room for the new size first: a full disk then stops the patch before it writes.
  if (plan.newSize > plan.oldSize) {
    CResult r = archive.SetSize(plan.newSize);
    if (!r.ok()) failure.Set(kWrite, r, "cannot make room for the new archive");
  }
  std::vector<uint8_t> buffer;
  for (const CInPlaceWrite& w : plan.writes) {
    if (failure.failed() || stopHere()) break;
    if (w.fromPackage) {
      for (uint64_t done = 0; done < w.size && !failure.failed();) {
        if (done > 0 && stopHere()) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, w.size - done));
        CResult r = archive.WriteAt(w.at + done, package + w.source + done, n);
        if (!r.ok()) failure.Set(kWrite, r, "cannot write into the archive");
        done += n;
      }
      if (*stopped != EInPlaceStop::kNot) break;
      m_context.status.AddDone(static_cast<uint32_t>(w.size));
      progressed += w.size;
    } else {
      if (buffer.empty()) buffer.resize(kMoveChunk);
      for (uint64_t done = 0; done < w.size && !failure.failed();) {
        if (done > 0 && stopHere()) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kMoveChunk, w.size - done));
        CResult r = journal.ReadOld(archive, w.source + done, buffer.data(), n);
        if (!r.ok()) {
          failure.Set(kWrite, r, "cannot read a stretch of the old archive");
          break;
        }
        r = archive.WriteAt(w.at + done, buffer.data(), n);
        if (!r.ok()) failure.Set(kWrite, r, "cannot write into the archive");
        done += n;
      }
    }
  }
  if (*stopped != EInPlaceStop::kNot) return failure.ToResult();
  if (!failure.failed() && plan.newSize < plan.oldSize) {
    CResult r = archive.SetSize(plan.newSize);
    if (!r.ok()) failure.Set(kWrite, r, "cannot cut the archive to its new size");
  }
  if (!failure.failed()) {
    CResult r = archive.Sync();
    if (!r.ok()) failure.Set(kWrite, r, "cannot flush the archive");
  }
  // Every package block counts in the progress, written or not, as the writer does.
  if (progressed < plan.packageBytes) {
    m_context.status.AddDone(static_cast<uint32_t>(plan.packageBytes - progressed));
  }
  return failure.ToResult();
}

bool CInPlacePatcher::Patch(const CPackageEntryInfo& info, const CInPlacePlan& plan) {
  const std::string& name = info.name;
  auto fail = [&](const std::string& why) {
    m_context.NotPatched(name, why);
    return false;
  };
  if (!m_context.ReadRecordOf(info)) {
    m_context.status.AddDone(static_cast<uint32_t>(plan.packageBytes));
    return fail("its record cannot be read");
  }
  m_context.status.SetText(PatchStatusText(name));
  const PatchEntryRecord& entry = m_context.state.entry;
  const CEntryChecksums& sums = info.checksums;

  const std::string target = m_context.TargetPath(name);
  const std::string journalPath = m_context.installFolder + JournalName(name);
  std::unique_ptr<CUpdatableFile> archive;
  CResult r = m_context.files.OpenUpdate(target, &archive);
  if (r.ok() && archive->Size() != static_cast<int64_t>(plan.oldSize)) {
    r = CResult::Error(EError::kOther, target + ": its size changed while the patch ran");
  }
  // The old archive's content hash, through the open handle: the package carries none,
  // and it is what shows, before a restore, that the journal belongs to this archive.
  CJournalInfo saved;
  if (r.ok()) {
    uint64_t size = 0;
    r = HashReadableFile(*archive, &size, &saved.oldContent);
    if (r.ok() && size != plan.oldSize) {
      r = CResult::Error(EError::kOther, target + ": its size changed while the patch ran");
    }
    if (!r.ok()) r = r.WithContext("cannot read the archive");
  }
  saved.oldSize = plan.oldSize;
  saved.newSize = plan.newSize;
  saved.newContent = sums.contentHash;
  saved.oldDigest = RecordOldDigest(entry);
  saved.newDigest = RecordNewDigest(entry);
  saved.saved = plan.saved;
  // 1. The journal. Until it stands under its own name, the archive is untouched.
  if (r.ok()) {
    r = WriteUndoJournal(m_context.files, journalPath,
                         m_context.installFolder + TemporaryName(JournalName(name)), *archive,
                         saved);
    if (!r.ok()) r = r.WithContext("cannot write the undo journal");
  }
  CUndoJournal journal;
  if (r.ok()) {
    r = journal.Open(m_context.files, journalPath, false);
    if (!r.ok()) m_context.files.Delete(journalPath);  // nothing was written yet
  }
  if (!r.ok()) {
    m_context.status.AddDone(static_cast<uint32_t>(plan.packageBytes));
    return fail(r.message() + "; the archive was not changed");
  }

  // 2. The writes, 3. the verification.
  EInPlaceStop stopped = EInPlaceStop::kNot;
  const CResult written = WriteInPlace(*archive, journal, plan, &stopped);
  if (stopped != EInPlaceStop::kNot) {
    archive.reset();
    journal.Close();
    if (stopped == EInPlaceStop::kBeforeWriting) {
      r = m_context.files.Delete(journalPath);
      if (!r.ok() && m_context.files.Exists(journalPath)) {
        m_context.trace.Line("Cannot remove the undo journal: " + r.message());
      }
      return fail("stopped; the archive was not changed");
    }
    return fail(std::string("stopped in the middle of its in-place patch; the next run ") +
                "first gives it back its old content from " + journalPath);
  }
  CEntryFailure failure;
  if (!written.ok()) failure.Set(ERunStage::kWrite, written.kind(), written.message());
  if (!failure.failed()) {
    // Through the open handle: the archive is not opened a second time while it is open
    // for update.
    CArchiveProblem problem;
    const std::string digest = ReadArchiveDigestOf(*archive, &problem);
    if (digest != saved.newDigest) {
      failure.Set(ERunStage::kVerify, EError::kCorrupt,
                  "the patched archive's index digest is " + (digest.empty() ? "missing" : digest) +
                      ", not " + saved.newDigest +
                      (problem.text.empty() ? std::string() : " (" + problem.text + ")"));
    }
  }
  if (!failure.failed()) {
    uint64_t size = 0;
    CContentHash hash;
    r = HashReadableFile(*archive, &size, &hash);
    if (!r.ok()) {
      failure.Set(ERunStage::kVerify, r, "the patched archive cannot be read back");
    } else if (size != plan.newSize) {
      failure.Set(ERunStage::kVerify, EError::kCorrupt,
                  "the patched archive has " + std::to_string(size) + " bytes, the package says " +
                      std::to_string(plan.newSize));
    } else if (hash != sums.contentHash) {
      failure.Set(ERunStage::kVerify, EError::kCorrupt,
                  "the patched archive's content hash is " + hash.Hex() + ", the package says " +
                      sums.contentHash.Hex());
    }
  }
  if (!failure.failed()) {
    r = archive->Close();
    if (!r.ok()) failure.Set(ERunStage::kWrite, r, "cannot close the archive");
  }

  // 4. Commit: the archive is the new one, the journal goes.
  if (!failure.failed()) {
    journal.Close();
    r = m_context.files.Delete(journalPath);
    if (!r.ok() && m_context.files.Exists(journalPath)) {
      // The archive is new; the next run finds it so and removes the journal.
      m_context.trace.Line("Cannot remove the undo journal: " + r.message());
    }
    m_context.trace.Line(name + " patched in place: " + std::to_string(plan.BytesWritten()) +
                         " bytes written (a rebuild writes " + std::to_string(plan.newSize) + ")");
    m_context.Tell(name, EEntryOutcome::kPatched);
    return true;
  }

  // Roll back: the old bytes from the journal, the old size, flushed; then the journal goes.
  // Checked whole, through the open handle, against the old content hash.
  r = journal.Restore(*archive);
  if (r.ok()) r = archive->Close();
  archive.reset();
  journal.Close();
  if (!r.ok()) {
    return fail(failure.text() + "; restoring the old archive failed (" + r.message() +
                "): the next run restores it from " + journalPath);
  }
  r = m_context.files.Delete(journalPath);
  if (!r.ok() && m_context.files.Exists(journalPath)) {
    m_context.trace.Line("Cannot remove the undo journal: " + r.message());
  }
  return fail(failure.text() + "; the old archive was restored");
}
