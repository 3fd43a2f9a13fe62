#pragma once

// The apply stage: writes the new file of every listed entry under its temporary name,
// then verifies each one and puts it in place. Two passes: the first writes every
// temporary file while every installed file is still the old one (new files are built
// from stretches of them); only then does the second replace installed files. When the
// disk cannot hold every new file at once, it installs one entry at a time instead (an
// entry's new file takes stretches of its own installed file only, so replacing one never
// changes what another is built from). An archive entry may instead be patched in place.
//
// The stage drives the passes; its parts share one CApplyContext (apply_context.h): the
// planner (apply_planner.h), the writer (patched_file_writer.h), the installer
// (patched_file_installer.h) and the in-place patcher (in_place_patcher.h). It takes only
// what it uses, so it is built and tested without a patch run.
//
// Stopping: once the run's stop request is set, the stage starts no new file and
// replaces no installed file; it removes the temporary files of the run and reports
// EError::kStopped. Every installed file stays old or new, but for an archive stopped in
// the middle of its in-place writes: that one keeps its undo journal, from which the next
// run gives it back its old content before anything else.
//
// Worker thread only.

#include <string>
#include <vector>

#include "apply/apply_context.h"
#include "apply/apply_planner.h"

class CApplyStage {
 public:
  // `installFolder` ends with a path separator. `index` is the index of the package that
  // both cursors read. `stop` (may be null: the stage then runs to its end) must outlive
  // the stage.
  CApplyStage(CFileSystem& files, CTrace& trace, CProgressSink& status, std::string installFolder,
              const CPackageIndex& index, CApplyState state, CStopRequest* stop = nullptr);

  // Both passes over `names`: entry names in package order, as the comparison lists
  // them. Sets the status "Start Patch....." first. Temporary files an earlier run left
  // are removed first. When the volume cannot hold even one entry at a time, or a file
  // cannot be replaced, writes nothing. An entry whose file cannot be written or fails
  // its check keeps its installed file; names the package does not hold (or out of
  // package order) are reported. True when every listed entry was installed.
  bool ApplyPatch(const std::vector<std::string>& names);

  // What a real run checks before its first write, and a dry run instead of writing:
  // every name is in the package, the space suffices (`*order` is the order it allows)
  // and every file to replace or create can be put in place now. Writes nothing; a trace
  // line and a failed outcome for each entry that cannot be installed.
  bool CheckBeforeWriting(const std::vector<std::string>& names, EInstallOrder* order);

  // Where the stage tells what became of each listed entry. Optional; not owned.
  void SetReport(CRunReport* report) { m_context.report = report; }

  // The first pass for one entry (CPatchedFileWriter::WriteEntry), and the write of the
  // current entry's new file (CPatchedFileWriter::WritePatchedFile).
  bool WriteEntry(const CPackageEntryInfo& info);
  bool WritePatchedFile(const std::string& temporaryPath);

  // Second pass: installs the temporary file of each name (package order). True when
  // every listed entry was installed. After a stop request no file is replaced, and the
  // temporary files not yet installed are removed.
  bool ReplacePatchedFiles(const std::vector<std::string>& names);

  // The installed file an entry replaces, and the temporary file beside it.
  std::string TargetPath(const std::string& name) const { return m_context.TargetPath(name); }
  std::string TemporaryPath(const std::string& name) const { return m_context.TemporaryPath(name); }

 private:
  // A trace line for every name from `from` on: the package does not hold them.
  void ReportNamesNotInPackage(const std::vector<std::string>& names, size_t from);
  // Discards the temporary files of `names` after a stop request, and reports the stop.
  void StopWith(const std::vector<std::string>& names, ERunStage stage);

  CApplyContext m_context;
};
