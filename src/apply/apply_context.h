#pragma once

// What every part of the apply stage works with, shared by the stage's planner, writer,
// installer and in-place patcher: the file system, the trace, the progress sink, the
// install folder, the package index, the working state the run lends, the stop request
// and the report; and the few things each part says the same way (a failed entry, a
// discarded temporary file, the folders made for an entry).
//
// Worker thread only.

#include <map>
#include <string>
#include <vector>

#include "apply/old_file_reader.h"
#include "base/progress_sink.h"
#include "base/run_report.h"
#include "base/stop_request.h"
#include "package/memory_stream.h"
#include "package/package_format.h"
#include "package/package_index.h"
#include "platform/platform.h"

// How archive entries are patched.
enum class EPatchMethod {
  kAutomatic,  // in place when it writes much less than a rebuild, or a rebuild does not fit
  kInPlace,    // in place wherever the entry allows it
  kRebuild,    // never in place: the new file beside the old one, then renamed over it
};

// The run's working state for the stage. Every member outlives the stage.
struct CApplyState {
  PatchEntryRecord& entry;          // the record of the entry being processed
  PatchBlock& block;                // the block header being processed
  CMemoryInputStream& entryStream;  // entry cursor: records and block tables
  CMemoryInputStream& dataStream;   // data cursor: package blocks at absolute offsets
  COldFileReader& oldFile;          // stretches of the installed file
  EPatchMethod method = EPatchMethod::kAutomatic;
};

struct CApplyContext {
  // `installFolder` ends with a path separator; every path is it followed by a name.
  // `stop` may be null: the stage then runs to its end.
  CApplyContext(CFileSystem& files, CTrace& trace, CProgressSink& status, std::string installFolder,
                const CPackageIndex& index, CApplyState state, CStopRequest* stop);

  bool Stopping() const { return stop != nullptr && stop->Requested(); }
  // The installed file an entry replaces, and the temporary file beside it.
  std::string TargetPath(const std::string& name) const;
  std::string TemporaryPath(const std::string& name) const;
  // Reads the record of `info` into `state.entry` through the entry cursor.
  bool ReadRecordOf(const CPackageEntryInfo& info);

  // "<name> is not patched: <reason>" as a trace line, and the failed outcome.
  void NotPatched(const std::string& name, const std::string& reason);
  // NotPatched, and the failure's step and kind to the progress sink.
  void Fail(ERunStage stage, EError kind, const std::string& name, const std::string& reason);
  // Tells the report, when there is one.
  void Tell(const std::string& name, EEntryOutcome outcome, const std::string& reason = "");
  // Tells the report how the entry is (or would be) patched, when there is a report.
  void TellMethod(const std::string& name, bool inPlace);
  // Deletes a temporary file that will not be installed; says so when it cannot.
  void DiscardTemporaryFile(const std::string& path);

  // Remembers which folders on the way to entry `name`'s file do not exist yet (this run
  // is about to make them).
  void NoteMissingFolders(const std::string& name);
  // Removes again the folders this run made for entry `name` (when still empty): the
  // entry failed, and an added file's folder must not stay behind without it.
  void RemoveMadeFolders(const std::string& name);

  CFileSystem& files;
  CTrace& trace;
  CProgressSink& status;
  const std::string installFolder;
  const CPackageIndex& index;
  CApplyState state;
  CStopRequest* stop;
  CRunReport* report = nullptr;  // optional; not owned
  // Folders this run made for an entry, deepest first, by entry name.
  std::map<std::string, std::vector<std::string>> madeFolders;
};
