/*
 * Finds undo journals left by interrupted in-place patches anywhere under the install folder,
 * judges each one and settles it. A recursive walk collects journals, links that carry a journal's
 * name and temporary journals. Decide maps how the archive fits its journal to an action: old
 * means restore, new means finish, changed or uncheckable means keep aside, and an unreadable
 * archive means refuse. Assess only reports and opens nothing for writing beyond one probe, while
 * Settle acts. CRecoveredFiles lets later reads of named archives see their restored content
 * without writing it.
 */
#include "apply/recover_journals.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "apply/apply_paths.h"
#include "apply/undo_journal.h"
#include "base/path.h"
#include "package/package_format.h"
#include "platform/platform.h"

namespace {

// The temporary name a journal is written under before its rename.
bool IsTemporaryJournalFileName(const std::string& fileName) {
  const size_t n = std::strlen(kTempPrefix);
  // The prefix must match before substr runs, so substr never starts past the name's end.
  return fileName.compare(0, n, kTempPrefix) == 0 && IsJournalFileName(fileName.substr(n));
}

// Every path is relative to the install folder and uses the separator Walk was given.
struct CFound {
  std::vector<std::string> journals;
  std::vector<std::string> linked;  // links under a journal's name: never followed
  std::vector<std::string> temporaries;
};

// `relative` is empty at the root or ends in the separator. Only a failure to list the root itself
// is returned.
CResult Walk(CFileSystem& files, const std::string& root, const std::string& relative,
             char separator, CFound* found) {
  std::vector<CFolderItem> items;
  CResult r = files.ListFolder(root + relative, &items);
  // A folder below the install folder that cannot be read holds no archive the run could
  // patch either.
  if (!r.ok()) return relative.empty() ? r : CResult::Ok();
  for (const CFolderItem& item : items) {
    const std::string name = relative + item.name;
    // Links are never descended into or opened, so the walk stays inside the install folder; only
    // those named like a journal are kept, so they can be refused.
    if (item.isLink) {
      if (IsJournalFileName(item.name)) found->linked.push_back(name);
      continue;
    }
    if (item.isFolder) {
      r = Walk(files, root, name + separator, separator, found);
      if (!r.ok()) return r;
    } else if (IsJournalFileName(item.name)) {
      found->journals.push_back(name);
    } else if (IsTemporaryJournalFileName(item.name)) {
      found->temporaries.push_back(name);
    }
  }
  return CResult::Ok();
}

CResult FindJournalFiles(CFileSystem& files, const std::string& installFolder, CFound* found) {
  // Subfolder paths use the separator the install folder already ends with, or the platform's own.
  const char separator =
      !installFolder.empty() && IsPathSeparator(installFolder.back()) ? installFolder.back()
                                                                      : NativeSeparator();
  return Walk(files, installFolder, "", separator, found);
}

void RemoveJournal(CFileSystem& files, CTrace& trace, const std::string& path) {
  CResult r = files.Delete(path);
  // A delete that failed but left nothing behind is not reported.
  if (!r.ok() && files.Exists(path)) trace.Line("Cannot remove the undo journal: " + r.message());
}

CJournalVerdict VerdictFor(const std::string& journalName) {
  CJournalVerdict v;
  v.journalName = journalName;
  v.archiveName = ArchiveNameOfJournal(journalName);
  return v;
}

// Stops the run: `atFault` is the journal's or the archive's name.
void Stop(CJournalVerdict* v, EJournalAction action, EError kind, const std::string& atFault,
          std::string why) {
  v->action = action;
  // The failure names the recovery stage, the error kind and the file at fault.
  v->failure = CRunFailure{ERunStage::kRecovery, kind, atFault};
  v->why = std::move(why);
}

void LinkedJournal(CJournalVerdict* v) {
  Stop(v, EJournalAction::kRefuse, EError::kLink, v->journalName,
       v->journalName + " is a link, not an undo journal this patcher wrote");
}

// Opens and checks the journal whole; false, with the verdict, when it cannot be used.
bool OpenJournal(CFileSystem& files, const std::string& installFolder, CUndoJournal& journal,
                 CJournalVerdict* v) {
  const CResult r = journal.Open(files, installFolder + v->journalName, true);
  if (r.ok()) return true;
  Stop(v, EJournalAction::kRefuse, r.kind(), v->journalName,
       "its undo journal cannot be used (" + r.message() + ")");
  return false;
}

// What the journal makes of the opened archive: kRestore, kFinish or kKeepAside (kRefuse
// when the archive cannot be read).
void Decide(CUndoJournal& journal, CReadableFile& archive, CJournalVerdict* v) {
  // Stays kChanged only if Fit fails, and then the switch is not reached.
  EJournalFit fit = EJournalFit::kChanged;
  const CResult r = journal.Fit(archive, &fit);
  if (!r.ok()) {
    Stop(v, EJournalAction::kRefuse, r.kind(), v->archiveName,
         "the archive cannot be read: " + r.message());
    return;
  }
  switch (fit) {
    case EJournalFit::kOld:
      v->action = EJournalAction::kRestore;
      return;
    case EJournalFit::kNew:
      v->action = EJournalAction::kFinish;
      return;
    case EJournalFit::kChanged:
      Stop(v, EJournalAction::kKeepAside, EError::kCorrupt, v->archiveName,
           "the archive changed after the interruption: it is neither the version the "
           "journal was written for nor the new one");
      return;
    case EJournalFit::kUncheckable:
      Stop(v, EJournalAction::kKeepAside, EError::kCorrupt, v->archiveName,
           "the undo journal cannot show that the archive is the one it was written for "
           "(an older layout, or its digests are missing), and the archive is not the new "
           "version");
      return;
  }
}

// Read-only: what a run would do with the journal `journalName`.
CJournalVerdict Assess(CFileSystem& files, const std::string& installFolder,
                       const std::string& journalName) {
  CJournalVerdict v = VerdictFor(journalName);
  CUndoJournal journal;
  if (!OpenJournal(files, installFolder, journal, &v)) return v;
  const std::string archivePath = installFolder + v.archiveName;
  std::unique_ptr<CReadableFile> archive;
  CResult r = files.OpenRead(archivePath, &archive);
  // Without an archive there is nothing to restore: the journal is simply forgotten.
  if (r.IsNotFound()) {
    v.action = EJournalAction::kForget;
    return v;
  }
  if (!r.ok()) {
    Stop(&v, EJournalAction::kRefuse, r.kind(), v.archiveName,
         "the archive cannot be opened: " + r.message());
    return v;
  }
  Decide(journal, *archive, &v);
  archive.reset();
  journal.Close();
  // Only a restore must write, so only that action is probed for write access.
  if (v.action == EJournalAction::kRestore) {
    // The restore opens it for update, which a read-only archive, or one with a second
    // name, refuses: opened so and closed at once, nothing written (and only once the
    // reading handle is closed).
    std::unique_ptr<CUpdatableFile> updatable;
    r = files.OpenUpdate(archivePath, &updatable);
    updatable.reset();
    if (!r.ok()) {
      Stop(&v, EJournalAction::kRefuse, r.kind(), v.archiveName,
           "the archive cannot be opened to restore it: " + r.message());
    }
  }
  return v;
}

// Settles one archive from its journal. False, with `*v` saying why, when it cannot be or
// the journal was kept aside.
bool Settle(CFileSystem& files, CTrace& trace, const std::string& installFolder,
            CJournalVerdict* v) {
  // Settle takes the same decisions as Assess, but carries them out and writes each outcome to the
  // trace.
  const std::string journalPath = installFolder + v->journalName;
  const std::string archivePath = installFolder + v->archiveName;
  const std::string intro = v->archiveName + ": an in-place patch was interrupted; ";

  CUndoJournal journal;
  if (!OpenJournal(files, installFolder, journal, v)) {
    trace.Line(intro + v->why + ". The archive may be partly patched: restore it from the " +
               "game's installer, then delete " + journalPath + ".");
    return false;
  }
  std::unique_ptr<CUpdatableFile> archive;
  CResult r = files.OpenUpdate(archivePath, &archive);
  if (r.kind() == EError::kNotFound) {
    // The journal is closed before its file is deleted.
    journal.Close();
    RemoveJournal(files, trace, journalPath);
    trace.Line(intro + "the archive is gone, so its undo journal was removed.");
    v->action = EJournalAction::kForget;
    return true;
  }
  if (!r.ok()) {
    Stop(v, EJournalAction::kRefuse, r.kind(), v->archiveName,
         "the archive cannot be opened to restore it: " + r.message());
    trace.Line(intro + v->why);
    return false;
  }

  // Every read of the archive goes through the handle open for update.
  Decide(journal, *archive, v);
  if (v->action == EJournalAction::kFinish) {
    archive.reset();
    // Both handles are closed before the journal is deleted; the archive is left untouched.
    journal.Close();
    RemoveJournal(files, trace, journalPath);
    trace.Line(intro + "it had been completed: the archive is the new version.");
    return true;
  }
  if (v->action == EJournalAction::kRefuse) {
    trace.Line(intro + v->why);
    return false;
  }
  if (v->action == EJournalAction::kKeepAside) {
    archive.reset();
    journal.Close();
    // Both handles are closed first. Whether or not the rename works, the entry fails, and the
    // trace says which happened.
    const std::string keptPath = installFolder + KeptJournalName(v->journalName);
    r = files.Replace(journalPath, keptPath);
    trace.Line(intro + v->why + ". The archive was left as it is" +
               (r.ok() ? ", and its undo journal kept as " + keptPath
                       : "; its undo journal could not be renamed aside (" + r.message() + ")") +
               ". Repair the game (its launcher's repair, or its installer).");
    return false;
  }

  // The journal belongs to this archive: the old bytes go back, checked whole afterwards.
  r = journal.Restore(*archive);
  // The close is only tried after a successful restore, and a failed close counts as a failed
  // restore.
  if (r.ok()) r = archive->Close();
  archive.reset();
  journal.Close();
  if (!r.ok()) {
    Stop(v, EJournalAction::kRefuse, r.kind(), v->archiveName,
         "restoring the old archive failed: " + r.message());
    trace.Line(intro + v->why);
    return false;
  }
  // The journal is deleted only once the restored archive has been closed, so an interruption
  // before this point leaves it for the next run.
  RemoveJournal(files, trace, journalPath);
  trace.Line(intro + "the archive was given back its old content.");
  return true;
}

// Lets paths written with either separator compare equal.
std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The restored content of an archive, owning what it reads from.
class CRestoredFile : public CReadableFile {
 public:
  // m_view is declared after the journal and the archive, so it is built after them and destroyed
  // before them, and its references stay valid.
  CRestoredFile(std::unique_ptr<CUndoJournal> journal, std::unique_ptr<CReadableFile> archive)
      : m_journal(std::move(journal)), m_archive(std::move(archive)), m_view(*m_journal, *m_archive) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return m_view.ReadAt(offset, buffer, n);
  }
  int64_t Size() override { return m_view.Size(); }

 private:
  std::unique_ptr<CUndoJournal> m_journal;
  std::unique_ptr<CReadableFile> m_archive;
  CRestoredView m_view;
};

}  // namespace

// Any journals found are handed back even when the walk fails.
CResult FindUndoJournals(CFileSystem& files, const std::string& installFolder,
                         std::vector<std::string>* names) {
  CFound found;
  CResult r = FindJournalFiles(files, installFolder, &found);
  *names = std::move(found.journals);
  return r;
}

CResult AssessUndoJournals(CFileSystem& files, const std::string& installFolder,
                           std::vector<CJournalVerdict>* verdicts) {
  verdicts->clear();
  CFound found;
  CResult r = FindJournalFiles(files, installFolder, &found);
  // An install folder that does not exist yields an empty list, not an error.
  if (r.IsNotFound()) return CResult::Ok();
  if (!r.ok()) return r;
  // Linked journals come first and are refused without being opened.
  for (const std::string& name : found.linked) {
    verdicts->push_back(VerdictFor(name));
    LinkedJournal(&verdicts->back());
  }
  for (const std::string& name : found.journals) {
    verdicts->push_back(Assess(files, installFolder, name));
  }
  return CResult::Ok();
}

bool AssessUndoJournalOf(CFileSystem& files, const std::string& installFolder,
                         const std::string& archiveName, CJournalVerdict* verdict) {
  const std::string journalName = JournalName(archiveName);
  std::vector<CFolderItem> items;
  // Only the archive's own folder is listed, not searched below. False when that folder cannot be
  // listed or holds no such name; a folder with that name is skipped.
  if (!files.ListFolder(installFolder + FolderPart(archiveName), &items).ok()) return false;
  const std::string fileName = FileNamePart(journalName);
  for (const CFolderItem& item : items) {
    if (item.name != fileName || item.isFolder) continue;
    if (item.isLink) {
      *verdict = VerdictFor(journalName);
      LinkedJournal(verdict);
    } else {
      *verdict = Assess(files, installFolder, journalName);
    }
    return true;
  }
  return false;
}

std::string NextRunText(const CJournalVerdict& v) {
  switch (v.action) {
    case EJournalAction::kRestore:
      return "the next run first gives it back its old content from " + v.journalName;
    case EJournalAction::kFinish:
      return "it is already the new version: the next run removes " + v.journalName;
    case EJournalAction::kForget:
      return "the archive is gone: the next run removes " + v.journalName;
    case EJournalAction::kKeepAside:
      return v.why + "; the next run leaves it as it is, keeps " + v.journalName + " aside as " +
             KeptJournalName(v.journalName) + " and stops: repair the game";
    case EJournalAction::kRefuse:
      // A link or a non-regular file in the journal's place is the user's to delete; any other
      // refusal needs a repair of the game.
      if (v.failure.name == v.journalName &&
          (v.failure.kind == EError::kLink || v.failure.kind == EError::kNotRegular)) {
        return v.why + "; the next run stops: delete it, then run again";
      }
      return v.why + "; the next run stops and changes nothing: repair the game";
  }
  // Reached only for a value outside the enumeration.
  return std::string();
}

bool RecoverInterruptedPatches(CFileSystem& files, CTrace& trace,
                               const std::string& installFolder, CRunFailure* failure) {
  CFound found;
  CResult r = FindJournalFiles(files, installFolder, &found);
  // A folder that does not exist holds no journal; the run says what is missing later.
  if (r.kind() == EError::kNotFound) return true;
  if (!r.ok()) {
    trace.Line("Cannot look for interrupted patches in " + installFolder + ": " + r.message());
    if (failure != nullptr) *failure = CRunFailure{ERunStage::kRecovery, r.kind(), std::string()};
    return false;
  }
  // Never renamed into place: the archive was not written. Nothing to settle.
  for (const std::string& name : found.temporaries) {
    // Failed deletes are ignored: a leftover temporary is found and deleted again on the next run.
    files.Delete(installFolder + name);
  }
  bool ok = true;
  // Only the first failing verdict is reported, but every remaining journal is still settled.
  auto failed = [&](const CJournalVerdict& v) {
    if (ok && failure != nullptr) *failure = v.failure;
    ok = false;
  };
  for (const std::string& name : found.linked) {
    CJournalVerdict v = VerdictFor(name);
    LinkedJournal(&v);
    trace.Line(v.archiveName + ": " + v.why + "; it is not followed. Delete " + installFolder +
               name + ", then run again.");
    failed(v);
  }
  for (const std::string& name : found.journals) {
    CJournalVerdict v = VerdictFor(name);
    if (!Settle(files, trace, installFolder, &v)) failed(v);
  }
  return ok;
}

CRecoveredFiles::CRecoveredFiles(CFileSystem& files, std::string installFolder,
                                 std::vector<std::string> restored)
    : CFileSystemWrapper(files), m_installFolder(std::move(installFolder)) {
  // Names are stored with forward slashes so they match what OpenRead computes.
  for (const std::string& name : restored) m_restored.push_back(WithSlashes(name));
}

CResult CRecoveredFiles::OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) {
  const std::string slashed = WithSlashes(path);
  const std::string folder = WithSlashes(m_installFolder);
  // Example: folder "C:\Game\" and path "C:\Game\data\a.pak" leave "data/a.pak", which must appear
  // in the restored list. Any other path passes straight through.
  if (slashed.compare(0, folder.size(), folder) != 0 ||
      std::find(m_restored.begin(), m_restored.end(), slashed.substr(folder.size())) ==
          m_restored.end()) {
    return Target().OpenRead(path, file);
  }
  auto journal = std::make_unique<CUndoJournal>();
  // The journal name comes from the rest of the path as given, not its slashed form.
  CResult r = journal->Open(Target(), m_installFolder + JournalName(path.substr(folder.size())),
                            false);
  std::unique_ptr<CReadableFile> archive;
  // The archive is opened only after its journal opened, and any failure is returned as it is.
  if (r.ok()) r = Target().OpenRead(path, &archive);
  if (!r.ok()) return r;
  // The new file owns both the journal and the archive handle, and reads go through the restored
  // view.
  file->reset(new CRestoredFile(std::move(journal), std::move(archive)));
  return CResult::Ok();
}
