/*
 * Holds the helpers every part of the apply stage shares: building paths from the install folder,
 * re-reading an entry's record through the shared entry cursor, and reporting a failed entry the
 * same way each time. NotPatched and Fail write to the trace and the optional report, and Fail
 * also tells the progress sink. NoteMissingFolders and RemoveMadeFolders work as a pair keyed by
 * entry name: the first records missing folders before a write, and the second removes them after
 * the write fails.
 */
#include "apply/apply_context.h"

#include <ios>
#include <utility>

#include "apply/apply_paths.h"
#include "base/path.h"
#include "package/package_walk.h"

CApplyContext::CApplyContext(CFileSystem& files, CTrace& trace, CProgressSink& status,
                             std::string installFolder, const CPackageIndex& index,
                             CApplyState state, CStopRequest* stop)
    : files(files),
      trace(trace),
      status(status),
      installFolder(std::move(installFolder)),
      index(index),
      state(state),
      stop(stop) {}

std::string CApplyContext::TargetPath(const std::string& name) const {
  // No separator is added, so installFolder must already end with one, as in "C:\game\" +
  // "data\x.pkg".
  return installFolder + name;
}

std::string CApplyContext::TemporaryPath(const std::string& name) const {
  return installFolder + TemporaryName(name);
}

bool CApplyContext::ReadRecordOf(const CPackageEntryInfo& info) {
  std::istream& entries = state.entryStream;
  // Clears the fail or end flags left by an earlier read; without this, seekg would fail and so
  // would the record read.
  entries.clear();
  entries.seekg(static_cast<std::streamoff>(info.recordOffset));
  return ReadEntryRecord(entries, &state.entry);
}

void CApplyContext::NotPatched(const std::string& name, const std::string& reason) {
  trace.Line(name + " is not patched: " + reason);
  Tell(name, EEntryOutcome::kFailed, reason);
}

void CApplyContext::Fail(ERunStage stage, EError kind, const std::string& name,
                         const std::string& reason) {
  NotPatched(name, reason);
  status.ReportFailure(CRunFailure{stage, kind, name});
}

void CApplyContext::Tell(const std::string& name, EEntryOutcome outcome,
                         const std::string& reason) {
  if (report != nullptr) report->Outcome(name, outcome, reason);
}

void CApplyContext::TellMethod(const std::string& name, bool inPlace) {
  if (report != nullptr) {
    report->Method(name, inPlace ? EEntryMethod::kInPlace : EEntryMethod::kRebuilt);
  }
}

void CApplyContext::DiscardTemporaryFile(const std::string& path) {
  CResult r = files.Delete(path);
  // Says nothing when the file is already gone, for example when it was never created.
  if (!r.ok() && files.Exists(path)) {
    trace.Line("Cannot remove the temporary file: " + r.message());
  }
}

void CApplyContext::NoteMissingFolders(const std::string& name) {
  std::vector<std::string>& made = madeFolders[name];
  // Cleared so that a second call for the same name does not keep stale folders.
  made.clear();
  // Walks up from the entry's own folder and stops at the first one that exists, so the list is
  // deepest first.
  for (std::string folder = FolderPart(name); !folder.empty(); folder = FolderPart(folder)) {
    while (!folder.empty() && IsPathSeparator(folder.back())) folder.pop_back();
    if (folder.empty() || files.Exists(installFolder + folder)) break;
    made.push_back(installFolder + folder);
  }
}

void CApplyContext::RemoveMadeFolders(const std::string& name) {
  auto it = madeFolders.find(name);
  if (it == madeFolders.end()) return;
  // Deepest first; a folder another entry has put a file in stays.
  for (const std::string& folder : it->second) {
    // A folder that stays keeps every folder above it from being empty, so the loop ends there.
    if (!files.RemoveFolder(folder).ok()) break;
  }
  madeFolders.erase(it);
}
