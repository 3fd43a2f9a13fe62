#pragma once

// The apply stage: builds the new file of every listed entry under its temporary name,
// then verifies each one and puts it in place. Two passes: the first writes every
// temporary file while every installed file is still the old one (new files are
// assembled from stretches of them); only then does the second replace installed files.
// When the disk cannot hold every new file at once, the stage installs one entry at a
// time instead (an entry's new file takes stretches of its own installed file only, so
// replacing one never changes what another is built from).
//
// An archive entry may instead be patched in place (in_place_plan.h): its new bytes are
// written into the installed archive behind an undo journal (undo_journal.h), the whole
// archive is verified, and a mismatch gives it back its old bytes. By default that is done
// when it writes less than half of what a rebuild writes, or when the rebuilt file would
// not fit on the disk.
//
// The stage takes only what it uses, so that it is built and tested without a patch run:
// the file system, the trace, the progress sink, the install folder, the package index,
// and the working state that the run owns (CApplyState), lent by reference. It keeps no
// state of its own between calls.
//
// Stopping: when the run's stop request is set, the stage starts no new file and
// replaces no installed file from then on. It looks at the request before each entry,
// between blocks and between the bounded chunks of a block (so a large write stops within
// one chunk), and right before each replacement; then it removes the temporary files of
// the run and reports EError::kStopped. Every installed file stays old or new, but for an
// archive stopped in the middle of its in-place writes: that one keeps its undo journal,
// from which the next run gives it back its old content before anything else.
//
// Every failure goes to the trace with its details and to the progress sink with its
// step and portable kind, for the front end to tell the user.
//
// Worker thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apply/in_place_plan.h"
#include "apply/old_file_reader.h"
#include "base/progress_sink.h"
#include "base/run_report.h"
#include "base/stop_request.h"
#include "package/memory_stream.h"
#include "package/package_format.h"
#include "package/package_index.h"
#include "platform/platform.h"

class CUndoJournal;

// How archive entries are patched.
enum class EPatchMethod {
  kAutomatic,  // in place when it writes much less than a rebuild, or a rebuild does not fit
  kInPlace,    // in place wherever the entry allows it
  kRebuild,    // never in place: the new file beside the old one, then renamed over it
};

// The order in which the stage writes and replaces.
enum class EInstallOrder {
  kTwoPasses,   // every new file written, then every one put in place
  kOneAtATime,  // write, verify, replace one entry, then the next
};

// What installing one entry takes on the disk, in bytes: while it is installed (its
// temporary file beside the installed one), and for good once it is done (what stays of
// that, for the entries installed after it).
struct CEntryFootprint {
  uint64_t whileInstalling = 0;
  uint64_t afterwards = 0;
  uint64_t written = 0;    // the temporary file the first pass writes
  uint64_t extracted = 0;  // a delivered file unpacked beside its zip; 0 for others
  uint64_t replaced = 0;   // the installed file the new one replaces (0: none)
};

// The most free space a run needs when the entries are installed in this order.
uint64_t PeakSpaceOf(const std::vector<CEntryFootprint>& entries);
// The most free space two passes need: every written file at once, and then, entry by
// entry, a delivered file unpacked beside its zip, less the installed files already
// replaced (uses `written`, `extracted`, `replaced`).
uint64_t TwoPassPeakOf(const std::vector<CEntryFootprint>& entries);

// The run's working state for the stage. Every member outlives the stage.
struct CApplyState {
  PatchEntryRecord& entry;          // the record of the entry being processed
  PatchBlock& block;                // the block header being processed
  CMemoryInputStream& entryStream;  // entry cursor: records and block tables
  CMemoryInputStream& dataStream;   // data cursor: package blocks at absolute offsets
  COldFileReader& oldFile;          // stretches of the installed file
  EPatchMethod method = EPatchMethod::kAutomatic;
};

class CApplyStage {
 public:
  // `installFolder` ends with a path separator; every path is it followed by a name.
  // `index` is the index of the package that both cursors read. `stop` (may be null: the
  // stage then runs to its end) must outlive the stage.
  CApplyStage(CFileSystem& files, CTrace& trace, CProgressSink& status, std::string installFolder,
              const CPackageIndex& index, CApplyState state, CStopRequest* stop = nullptr);

  // Both passes over `names`: entry names in package order, as the comparison lists
  // them. Sets the status "Start Patch....." first. When the install folder's volume
  // cannot hold every new file at once, installs one entry at a time; when it cannot
  // hold even that, writes nothing. An entry whose file cannot be
  // written or fails its check keeps its installed file and loses its temporary file;
  // names the package does not hold (or out of package order) are reported. True when
  // every listed entry was installed. The old-file reader is closed afterwards.
  // Temporary files of entries that are not listed (left by an interrupted run) are
  // removed first.
  bool ApplyPatch(const std::vector<std::string>& names);

  // What a real run checks before its first write, and a dry run instead of writing:
  // every name is in the package, the volume can hold the new files (in two passes, or
  // one at a time), and every file to replace (or to create) can be put in place now: not
  // read-only, not held by another program, in a folder that takes new files. Writes
  // nothing. Each entry that cannot be installed gets a trace line (and a failed outcome);
  // false when any cannot, or the space does not suffice. `*order` is the order the space
  // allows.
  bool CheckBeforeWriting(const std::vector<std::string>& names, EInstallOrder* order);

  // Where the stage tells what became of each listed entry. Optional; not owned.
  void SetReport(CRunReport* report) { m_report = report; }

  // First pass for one entry: reads its record into `entry` through the entry cursor,
  // sets the status "Patch <name> ", opens the installed file, writes the temporary file
  // and closes the installed file again. A complete file that took zeros for bytes the
  // installed file lacks is discarded. True when the temporary file is complete.
  bool WriteEntry(const CPackageEntryInfo& info);

  // Writes the new file of the entry in `entry` to `temporaryPath`, block by block:
  // package blocks through the data cursor, local blocks through the old-file reader.
  // Before: the entry cursor stands at the entry's first block header and the old-file
  // reader was opened for the entry. After: the entry cursor stands after the block
  // table, the data cursor at the end of the entry's data area and `block` holds the
  // last header; every package block's size was added to the progress, whether or not
  // the file could be written. True when the file was written completely, flushed and
  // closed and, when the entry carries the new file's size and content hash, the bytes
  // written (hashed on their way to the file) match them; otherwise one trace line says
  // why and no file is left. A stop request ends the write at the next block or chunk
  // (and no file is created once it is set).
  bool WritePatchedFile(const std::string& temporaryPath);

  // Second pass: for each name (package order), reads the entry's record into `entry`
  // and installs its temporary file. A rebuilt archive must match the entry's new
  // digest, an extracted whole file its recorded MD5 and, when the entry carries them,
  // its size and content hash; the installed file is replaced in one step. True when
  // every listed entry was installed. After a stop request no file is replaced, and the
  // temporary files not yet installed are removed.
  bool ReplacePatchedFiles(const std::vector<std::string>& names);

  // The installed file an entry replaces, and the temporary file beside it.
  std::string TargetPath(const std::string& name) const;
  std::string TemporaryPath(const std::string& name) const;

 private:
  // What the stage will do for one listed entry.
  struct CEntryPlan {
    const CPackageEntryInfo* info = nullptr;
    uint64_t oldSize = 0;  // of the installed file; 0 when there is none
    bool inPlace = false;
    CInPlacePlan inPlacePlan;  // possible only for an archive entry that allows it
  };

  // Plans every entry: its installed size, and for an archive entry whether it can and
  // should be patched in place under the chosen method.
  std::vector<CEntryPlan> PlanEntries(const std::vector<const CPackageEntryInfo*>& entries);
  // Whether the entry can be patched in place, and at what cost.
  CInPlacePlan PlanEntryInPlace(const CPackageEntryInfo& info, uint64_t oldSize);
  // Patches one archive entry in place: journal, writes, verification, and on any
  // failure after the first write the old bytes back. True when the archive is the new
  // one; otherwise one trace line says why, and the archive is the old one (or, when even
  // that failed, or a stop request came in the middle of the writes, its journal is left
  // for the next run to restore it).
  bool PatchInPlace(const CPackageEntryInfo& info, const CInPlacePlan& plan);
  // Where a stop request stopped an in-place patch.
  enum class EInPlaceStop { kNot, kBeforeWriting, kWhileWriting };
  // Writes the plan's stretches into `archive` and flushes it; the first failure, if any.
  // A stop request ends it between two stretches or chunks, unflushed, and says so in
  // `*stopped`.
  CResult WriteInPlace(CUpdatableFile& archive, CUndoJournal& journal, const CInPlacePlan& plan,
                       EInPlaceStop* stopped);
  // Tells the report how the entry is (or would be) patched, when there is a report.
  void TellMethod(const std::string& name, bool inPlace);
  // The order the free space allows: two passes when the install folder's volume holds
  // every new file at once, else one at a time. False, with a trace line, when not even
  // that fits.
  // In automatic mode, entries whose rebuilt file would not fit go in place when that
  // needs less room. Temporary files an earlier run left (of any entry of the package)
  // count as free space; with `removeLeftovers` they are deleted once the run is sure to
  // proceed.
  bool ChooseInstallOrder(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                          bool removeLeftovers);
  // Bytes held by temporary files (".temp_" names and their ".zip" copies) of the
  // package's entries; deletes them, with one trace line, when `remove`.
  uint64_t LeftoverBytes(bool remove);
  // Size of the file a whole-file entry unpacks (from its checksums, else from its zip's
  // directory in the package); 0 for other entries or when it cannot be told.
  uint64_t DeliveredSize(const CPackageEntryInfo& entry) const;
  // The free space, and whether every file to replace (or create) can be put in place.
  // False, with trace lines and failed outcomes, when the run must not write anything.
  bool CheckSpaceAndFiles(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                          bool removeLeftovers);
  // Size of the installed file `name`; 0 when there is none.
  uint64_t InstalledSize(const std::string& name);
  // Reads the record of a written entry and installs its temporary file.
  bool InstallWritten(const CPackageEntryInfo& info);
  // Reads the record of `info` into `entry` through the entry cursor.
  bool ReadRecordOf(const CPackageEntryInfo& info);
  // Checks the temporary file of the entry in `entry` and renames it over the installed
  // file. On failure the installed file stays and the temporary file goes.
  bool InstallEntry(const std::string& name);
  // Checks the file extracted for the whole-file entry in `entry` against the size and
  // content hash the entry carries. Empty when it matches or there are none; otherwise
  // why not.
  std::string CheckExtractedFile(const std::string& path);
  // A trace line for every name from `from` on: the package does not hold them.
  void ReportNamesNotInPackage(const std::vector<std::string>& names, size_t from);
  // Deletes a temporary file that will not be installed; says so when it cannot.
  void DiscardTemporaryFile(const std::string& path);
  // Discards the temporary files of `names` after a stop request, and reports the stop.
  void StopWith(const std::vector<std::string>& names, ERunStage stage);
  bool Stopping() const { return m_stop != nullptr && m_stop->Requested(); }
  // Remembers which folders on the way to entry `name`'s file do not exist yet (this run
  // is about to make them).
  void NoteMissingFolders(const std::string& name);
  // Removes again the folders this run made for entry `name` (when still empty): the
  // entry failed, and an added file's folder must not stay behind without it.
  void RemoveMadeFolders(const std::string& name);
  // "<name> is not patched: <reason>" as a trace line, and the failed outcome.
  void NotPatched(const std::string& name, const std::string& reason);
  // NotPatched, and the failure's step and kind to the progress sink.
  void Fail(ERunStage stage, EError kind, const std::string& name, const std::string& reason);
  // Tells the report, when there is one.
  void Tell(const std::string& name, EEntryOutcome outcome, const std::string& reason = "");

  CFileSystem& m_files;
  CTrace& m_trace;
  CProgressSink& m_status;
  const std::string m_installFolder;
  const CPackageIndex& m_index;
  CApplyState m_state;
  CStopRequest* m_stop;
  CRunReport* m_report = nullptr;
  // Folders this run made for an entry, deepest first, by entry name.
  std::map<std::string, std::vector<std::string>> m_madeFolders;
};

// Total size of the new files of the entries whose names are listed: what the first
// pass writes.
uint64_t NewBytesOf(const CPackageIndex& index, const std::vector<std::string>& names);
