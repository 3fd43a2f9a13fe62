#pragma once

// Recovery of archives that an in-place patch left half written: the first thing every run
// does once it knows the install folder, before it reads the package or compares anything.
//
// Every undo journal under the install folder (undo_journal.h) belongs to an archive whose
// patch was interrupted between the journal's rename and its removal. A journal is laid
// over an archive only when that archive is the one it was written for: what a restore
// would give (the archive now, the journal's stretches over it, at the old size) must have
// exactly the old size and old content hash the journal records, checked before a byte is
// written. Then:
//   - the archive already is, whole, the new version the journal names (the patch was done
//     and only the journal's removal was lost): the journal is removed;
//   - a restore gives the old version: the journal's old bytes are written back, the
//     archive gets its old size, is flushed and checked, and the journal is removed;
//   - neither (the archive was replaced or changed after the interruption: a repair, a
//     reinstall), or the journal cannot show which (a version 1 journal, fields missing):
//     the archive is left as it is, the journal is renamed to ".undo_<name>.kept" (which no
//     run takes for a pending journal) and the run stops: the archive needs the game's
//     repair. Later runs treat the archive by its own version, as any other.
// A damaged journal, a journal that is a link or no regular file, and an archive that
// cannot be opened for update stop the run with nothing changed. A leftover temporary
// journal (its rename never happened) means the archive was never written: it is removed.
//
// Worker thread only (or a tool that runs no patch).

#include <string>
#include <vector>

#include "base/progress_sink.h"
#include "base/result.h"
#include "platform/platform.h"

// The undo journals under `installFolder` (which ends with a separator), as names relative
// to it, found by walking its folders; links are not followed, nor taken for journals.
CResult FindUndoJournals(CFileSystem& files, const std::string& installFolder,
                         std::vector<std::string>* names);

// What a run does with one pending journal.
enum class EJournalAction {
  kRestore,    // gives the archive back its old content, then removes the journal
  kFinish,     // the archive is already the new version: removes the journal
  kForget,     // the archive is gone: removes the journal
  kKeepAside,  // the archive changed after the journal was written, or the journal cannot
               // show it did not: renames the journal aside, leaves the archive, stops
  kRefuse,     // the journal or the archive cannot be used: changes nothing, stops
};

struct CJournalVerdict {
  std::string journalName;  // relative to the install folder
  std::string archiveName;
  EJournalAction action = EJournalAction::kRefuse;
  // For kKeepAside and kRefuse: what stops the run (stage kRecovery; the name is the
  // journal's when the journal is at fault, the archive's otherwise).
  CRunFailure failure;
  std::string why;  // in a few words, for kKeepAside and kRefuse
};

// What a run would do with every pending journal under `installFolder` (a journal that is
// a link included), decided without writing or opening anything for update. The archive
// of a kRestore verdict can be read as restored through CRecoveredFiles.
CResult AssessUndoJournals(CFileSystem& files, const std::string& installFolder,
                           std::vector<CJournalVerdict>* verdicts);

// The same for the journal of the archive `archiveName` only. False when it has none.
bool AssessUndoJournalOf(CFileSystem& files, const std::string& installFolder,
                         const std::string& archiveName, CJournalVerdict* verdict);

// "the next run ..." for `mrpatch verify`.
std::string NextRunText(const CJournalVerdict& verdict);

// Settles the archive of every undo journal under `installFolder`, with one trace line per
// archive saying what was done. False when one could not be settled or was kept aside:
// the trace says which and what to do, `*failure` (optional) receives the first such
// failure for the player, and the run must not go on.
bool RecoverInterruptedPatches(CFileSystem& files, CTrace& trace,
                               const std::string& installFolder,
                               CRunFailure* failure = nullptr);

// The install folder as recovery would leave it, for a run that writes nothing (a dry
// run): the archives of `restored` (names relative to `installFolder`, kRestore verdicts)
// read as their restored content; everything else is `files` itself.
class CRecoveredFiles : public CFileSystemWrapper {
 public:
  CRecoveredFiles(CFileSystem& files, std::string installFolder,
                  std::vector<std::string> restored);
  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override;

 private:
  std::string m_installFolder;
  std::vector<std::string> m_restored;
};
