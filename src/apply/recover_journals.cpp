#include "apply/recover_journals.h"

#include <cstring>
#include <memory>

#include "apply/apply_paths.h"
#include "apply/undo_journal.h"
#include "base/path.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "verify/archive_digest.h"
#include "verify/file_hash.h"

namespace {

// The temporary name a journal is written under before its rename.
bool IsTemporaryJournalFileName(const std::string& fileName) {
  const size_t n = std::strlen(kTempPrefix);
  return fileName.compare(0, n, kTempPrefix) == 0 && IsJournalFileName(fileName.substr(n));
}

CResult Walk(CFileSystem& files, const std::string& root, const std::string& relative,
             char separator, std::vector<std::string>* journals,
             std::vector<std::string>* temporaries) {
  std::vector<CFolderItem> items;
  CResult r = files.ListFolder(root + relative, &items);
  // A folder below the install folder that cannot be read holds no archive the run could
  // patch either.
  if (!r.ok()) return relative.empty() ? r : CResult::Ok();
  for (const CFolderItem& item : items) {
    if (item.isLink) continue;
    const std::string name = relative + item.name;
    if (item.isFolder) {
      r = Walk(files, root, name + separator, separator, journals, temporaries);
      if (!r.ok()) return r;
    } else if (IsJournalFileName(item.name)) {
      journals->push_back(name);
    } else if (temporaries != nullptr && IsTemporaryJournalFileName(item.name)) {
      temporaries->push_back(name);
    }
  }
  return CResult::Ok();
}

CResult FindJournalFiles(CFileSystem& files, const std::string& installFolder,
                         std::vector<std::string>* journals,
                         std::vector<std::string>* temporaries) {
  const char separator =
      !installFolder.empty() && IsPathSeparator(installFolder.back()) ? installFolder.back()
                                                                : NativeSeparator();
  return Walk(files, installFolder, "", separator, journals, temporaries);
}

void RemoveJournal(CFileSystem& files, CTrace& trace, const std::string& path) {
  CResult r = files.Delete(path);
  if (!r.ok() && files.Exists(path)) trace.Line("Cannot remove the undo journal: " + r.message());
}

// Settles one archive from its journal. False when it cannot be.
bool Settle(CFileSystem& files, CTrace& trace, const std::string& installFolder,
            const std::string& journalName) {
  const std::string archiveName = ArchiveNameOfJournal(journalName);
  const std::string journalPath = installFolder + journalName;
  const std::string archivePath = installFolder + archiveName;
  const std::string intro = archiveName + ": an in-place patch was interrupted; ";

  CUndoJournal journal;
  CResult r = journal.Open(files, journalPath, true);
  if (!r.ok()) {
    trace.Line(intro + "its undo journal cannot be used (" + r.message() + "). The archive " +
               "may be partly patched: restore it from the game's installer, then delete " +
               journalPath + ".");
    return false;
  }
  const CJournalInfo& info = journal.Info();
  std::unique_ptr<CUpdatableFile> archive;
  r = files.OpenUpdate(archivePath, &archive);
  if (r.kind() == EError::kNotFound) {
    journal.Close();
    RemoveJournal(files, trace, journalPath);
    trace.Line(intro + "the archive is gone, so its undo journal was removed.");
    return true;
  }
  if (!r.ok()) {
    trace.Line(intro + "the archive cannot be opened to restore it: " + r.message());
    return false;
  }

  // Done but for the journal's removal: the archive is, whole, the new version.
  if (archive->Size() == static_cast<int64_t>(info.newSize)) {
    uint64_t size = 0;
    CContentHash hash;
    if (HashReadableFile(*archive, &size, &hash).ok() && size == info.newSize &&
        hash == info.newContent) {
      archive.reset();
      journal.Close();
      RemoveJournal(files, trace, journalPath);
      trace.Line(intro + "it had been completed: the archive is the new version.");
      return true;
    }
  }

  r = journal.Restore(*archive);
  if (r.ok()) r = archive->Close();
  archive.reset();
  journal.Close();
  if (r.ok() && IsDigestText(info.oldDigest) &&
      GetArchiveDigestOfPath(files, trace, archivePath) != info.oldDigest) {
    r = CResult::Error(EError::kOther, "its index digest is not the old one afterwards");
  }
  if (!r.ok()) {
    trace.Line(intro + "restoring the old archive failed: " + r.message());
    return false;
  }
  RemoveJournal(files, trace, journalPath);
  trace.Line(intro + "the archive was given back its old content.");
  return true;
}

}  // namespace

CResult FindUndoJournals(CFileSystem& files, const std::string& installFolder,
                         std::vector<std::string>* names) {
  names->clear();
  return FindJournalFiles(files, installFolder, names, nullptr);
}

bool RecoverInterruptedPatches(CFileSystem& files, CTrace& trace,
                               const std::string& installFolder) {
  std::vector<std::string> journals;
  std::vector<std::string> temporaries;
  CResult r = FindJournalFiles(files, installFolder, &journals, &temporaries);
  // A folder that does not exist holds no journal; the run says what is missing later.
  if (r.kind() == EError::kNotFound) return true;
  if (!r.ok()) {
    trace.Line("Cannot look for interrupted patches in " + installFolder + ": " + r.message());
    return false;
  }
  // Never renamed into place: the archive was not written. Nothing to settle.
  for (const std::string& name : temporaries) {
    files.Delete(installFolder + name);
  }
  bool ok = true;
  for (const std::string& name : journals) {
    if (!Settle(files, trace, installFolder, name)) ok = false;
  }
  return ok;
}
