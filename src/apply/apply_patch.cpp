// The apply stage's driver and its first pass: every listed entry's new file is written
// under its temporary name while every installed file is still the old one (new files
// are assembled from stretches of them); only then does the second pass
// (ReplacePatchedFiles) put the new files in place.

#include "apply/apply_stage.h"

#include <algorithm>
#include <ios>
#include <utility>

#include "apply/apply_paths.h"
#include "package/package_walk.h"

namespace {

// Why an archive is not patched in place while another program has it open; the line
// that says so is written where it is found.
const char kOpenInAnotherProgram[] = "it is open in another program";

}  // namespace

CApplyStage::CApplyStage(CFileSystem& files, CTrace& trace, CProgressSink& status,
                         std::string installFolder, const CPackageIndex& index,
                         CApplyState state, CStopRequest* stop)
    : m_files(files),
      m_trace(trace),
      m_status(status),
      m_installFolder(std::move(installFolder)),
      m_index(index),
      m_state(state),
      m_stop(stop) {}

std::string CApplyStage::TargetPath(const std::string& name) const {
  return m_installFolder + name;
}

std::string CApplyStage::TemporaryPath(const std::string& name) const {
  return m_installFolder + TemporaryName(name);
}

bool CApplyStage::ApplyPatch(const std::vector<std::string>& names) {
  uint32_t entryCount = 0;  // the list drives the stage, not the count
  ReadEntryCount(m_state.entryStream, &entryCount);
  m_status.SetText("Start Patch.....");

  // Everything that can be known before the first write is checked first, so that a
  // read-only file or a short disk is found before any file is replaced.
  const std::vector<const CPackageEntryInfo*> entries = m_index.Resolve(names);
  std::vector<CEntryPlan> plans = PlanEntries(entries);
  EInstallOrder order = EInstallOrder::kTwoPasses;
  if (!CheckSpaceAndFiles(plans, &order, true)) return false;

  bool ok = true;
  std::vector<std::string> written;  // waiting for the second pass
  for (const CEntryPlan& plan : plans) {
    if (Stopping()) {
      // No new temporary file after a stop; the ones already written go too.
      StopWith(written, ERunStage::kWrite);
      return false;
    }
    const CPackageEntryInfo& entry = *plan.info;
    if (plan.inPlace) {
      // Settled on the spot: it touches its own archive only.
      if (!PatchInPlace(entry, plan.inPlacePlan)) ok = false;
      continue;
    }
    if (!WriteEntry(entry)) {
      ok = false;
    } else if (order == EInstallOrder::kOneAtATime) {
      if (!InstallWritten(entry)) ok = false;
    } else {
      written.push_back(entry.name);
    }
  }
  if (Stopping()) {
    // The last write was cut short, or finished just before the request came.
    StopWith(written, ERunStage::kWrite);
    return false;
  }
  if (entries.size() < names.size()) {
    ReportNamesNotInPackage(names, entries.size());
    ok = false;
  }
  // Only complete temporary files go on to be installed; a failed one is already gone.
  if (!ReplacePatchedFiles(written)) ok = false;
  return ok;
}

bool CApplyStage::CheckBeforeWriting(const std::vector<std::string>& names,
                                     EInstallOrder* order) {
  const std::vector<const CPackageEntryInfo*> entries = m_index.Resolve(names);
  std::vector<CEntryPlan> plans = PlanEntries(entries);
  bool ok = CheckSpaceAndFiles(plans, order, false);
  if (entries.size() < names.size()) {
    ReportNamesNotInPackage(names, entries.size());
    ok = false;
  }
  return ok;
}

bool CApplyStage::CheckSpaceAndFiles(std::vector<CEntryPlan>& plans, EInstallOrder* order,
                                     bool removeLeftovers) {
  if (!ChooseInstallOrder(plans, order, removeLeftovers)) {
    // The trace line said how much is needed and how much is free.
    for (const CEntryPlan& plan : plans) {
      Tell(plan.info->name, EEntryOutcome::kFailed, "not enough free space; nothing was changed");
    }
    return false;
  }
  std::vector<bool> replaceable;
  for (const CEntryPlan& plan : plans) {
    // An archive patched in place is not replaced, but its journal is created and removed
    // beside it: the same check holds.
    const CResult r = m_files.CheckReplaceable(TargetPath(plan.info->name));
    replaceable.push_back(r.ok());
    if (!r.ok()) {
      Fail(ERunStage::kReplace, r.kind(), plan.info->name, "it cannot be replaced: " + r.message());
    }
  }
  if (std::find(replaceable.begin(), replaceable.end(), false) == replaceable.end()) {
    for (const CEntryPlan& plan : plans) {
      if (plan.info->kind == EEntryKind::kArchive) TellMethod(plan.info->name, plan.inPlace);
    }
    return true;
  }
  // The others are not written either: a client is never left half patched.
  m_trace.Line("Files that cannot be replaced: nothing was changed.");
  for (size_t i = 0; i < plans.size(); ++i) {
    if (replaceable[i]) {
      Tell(plans[i].info->name, EEntryOutcome::kFailed,
           "other files cannot be replaced; nothing was changed");
    }
  }
  return false;
}

void CApplyStage::NotPatched(const std::string& name, const std::string& reason) {
  m_trace.Line(name + " is not patched: " + reason);
  Tell(name, EEntryOutcome::kFailed, reason);
}

void CApplyStage::Tell(const std::string& name, EEntryOutcome outcome,
                       const std::string& reason) {
  if (m_report != nullptr) m_report->Outcome(name, outcome, reason);
}

void CApplyStage::TellMethod(const std::string& name, bool inPlace) {
  if (m_report != nullptr) {
    m_report->Method(name, inPlace ? EEntryMethod::kInPlace : EEntryMethod::kRebuilt);
  }
}

std::vector<CApplyStage::CEntryPlan> CApplyStage::PlanEntries(
    const std::vector<const CPackageEntryInfo*>& entries) {
  std::vector<CEntryPlan> plans;
  for (const CPackageEntryInfo* entry : entries) {
    CEntryPlan plan;
    plan.info = entry;
    plan.oldSize = InstalledSize(entry->name);
    if (entry->kind == EEntryKind::kArchive && m_state.method != EPatchMethod::kRebuild) {
      plan.inPlacePlan = PlanEntryInPlace(*entry, plan.oldSize);
      const CInPlacePlan& p = plan.inPlacePlan;
      if (m_state.method == EPatchMethod::kInPlace) {
        plan.inPlace = p.possible;
        if (!p.possible && p.whyNot != kOpenInAnotherProgram) {
          m_trace.Line(entry->name + " cannot be patched in place (" + p.whyNot +
                       "): it is rebuilt.");
        }
      } else {
        plan.inPlace = InPlaceIsWorthIt(p);
      }
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

CInPlacePlan CApplyStage::PlanEntryInPlace(const CPackageEntryInfo& info, uint64_t oldSize) {
  CInPlacePlan none;
  const uint8_t* package = m_state.dataStream.Base();
  const uint64_t tableAt = info.recordOffset + kEntryRecordSize;
  if (package == nullptr ||
      tableAt + uint64_t{info.blockCount} * kBlockSize > m_state.dataStream.Size()) {
    none.whyNot = "its block table cannot be read";
    return none;
  }
  // The whole archive is checked after it was written where it lies: that needs the new
  // file's size and content hash, and its index digest.
  if (!info.hasChecksums || !info.checksums.hasNewFile ||
      info.checksums.newFileSize != info.newFileSize || !IsDigestText(info.newDigest)) {
    none.whyNot = "the package carries no checksum of the whole new archive";
    return none;
  }
  // Its undo journal names both versions: one without them is never laid over an archive.
  if (!IsDigestText(info.oldDigest)) {
    none.whyNot = "the package carries no index digest of the old archive";
    return none;
  }
  // No write may leave the install folder, through a linked folder on the way either.
  CResult r = m_files.CheckInside(m_installFolder, TargetPath(info.name));
  std::unique_ptr<CUpdatableFile> archive;
  if (r.ok()) r = m_files.OpenUpdate(TargetPath(info.name), &archive);
  if (r.IsBusy()) {
    // A game that reads the archive meanwhile would read a mix of old and new: the new
    // archive is written beside it and renamed over it instead.
    m_trace.Line(info.name + " is open in another program: it is rebuilt rather than patched " +
                 "in place");
    none.whyNot = kOpenInAnotherProgram;
    return none;
  }
  if (!r.ok()) {
    none.whyNot = r.message();
    return none;
  }
  archive.reset();
  return PlanInPlace(package + tableAt, info.blockCount, oldSize);
}

bool CApplyStage::ReadRecordOf(const CPackageEntryInfo& info) {
  std::istream& entries = m_state.entryStream;
  entries.clear();
  entries.seekg(static_cast<std::streamoff>(info.recordOffset));
  return ReadEntryRecord(entries, &m_state.entry);
}

bool CApplyStage::WriteEntry(const CPackageEntryInfo& info) {
  const std::string& name = info.name;
  if (!ReadRecordOf(info)) {
    Fail(ERunStage::kPackage, EError::kCorrupt, name, "its record cannot be read");
    return false;
  }
  m_status.SetText(PatchStatusText(name));
  COldFileReader& oldFile = m_state.oldFile;
  oldFile.Open(TargetPath(name), m_state.entry.blockCount);
  bool complete = WritePatchedFile(TemporaryPath(name));
  if (complete && oldFile.ZeroFilled() > 0) {
    // Local blocks name bytes the installed file does not have: it is not the file the
    // patch was made for. Zeros in member data would pass the index digest (the index
    // comes from the package), so such a file is never installed.
    Fail(ERunStage::kVerify, EError::kCorrupt, name,
         "the installed file is missing or shorter than the patch expects (" +
             std::to_string(oldFile.ZeroFilled()) + " bytes)");
    DiscardTemporaryFile(TemporaryPath(name));
    complete = false;
  }
  oldFile.Close();
  if (!complete) RemoveMadeFolders(name);
  return complete;
}

void CApplyStage::ReportNamesNotInPackage(const std::vector<std::string>& names, size_t from) {
  // The package ended with names left: they are not in it, or not in package order.
  for (size_t i = from; i < names.size(); ++i) {
    Fail(ERunStage::kPackage, EError::kNotFound, names[i], "it is not in the package");
  }
}

void CApplyStage::Fail(ERunStage stage, EError kind, const std::string& name,
                       const std::string& reason) {
  NotPatched(name, reason);
  m_status.ReportFailure(CRunFailure{stage, kind, name});
}

void CApplyStage::StopWith(const std::vector<std::string>& names, ERunStage stage) {
  // Each delete is one quick system call; the files are not needed again, since the next
  // run writes every one of them anew.
  for (const std::string& name : names) DiscardTemporaryFile(TemporaryPath(name));
  m_trace.Line("Stopped before the patch was finished: run it again to finish.");
  m_status.ReportFailure(CRunFailure{stage, EError::kStopped, std::string()});
}

