// The apply stage's driver: plans, then runs the first pass (every listed entry's new file
// written under its temporary name, or an archive patched in place) and the second
// (every written file installed), handing each entry to the part that does it.

#include "apply/apply_stage.h"

#include <utility>

#include "apply/in_place_patcher.h"
#include "apply/patched_file_installer.h"
#include "apply/patched_file_writer.h"
#include "package/package_walk.h"

CApplyStage::CApplyStage(CFileSystem& files, CTrace& trace, CProgressSink& status,
                         std::string installFolder, const CPackageIndex& index, CApplyState state,
                         CStopRequest* stop)
    : m_context(files, trace, status, std::move(installFolder), index, state, stop) {}

bool CApplyStage::ApplyPatch(const std::vector<std::string>& names) {
  uint32_t entryCount = 0;  // the list drives the stage, not the count
  ReadEntryCount(m_context.state.entryStream, &entryCount);
  m_context.status.SetText("Start Patch.....");

  // Everything that can be known before the first write is checked first, so that a
  // read-only file or a short disk is found before any file is replaced.
  const std::vector<const CPackageEntryInfo*> entries = m_context.index.Resolve(names);
  CApplyPlanner planner(m_context);
  std::vector<CEntryPlan> plans = planner.PlanEntries(entries);
  EInstallOrder order = EInstallOrder::kTwoPasses;
  if (!planner.CheckSpaceAndFiles(plans, &order, true)) return false;

  bool ok = true;
  std::vector<std::string> written;  // waiting for the second pass
  for (const CEntryPlan& plan : plans) {
    if (m_context.Stopping()) {
      // No new temporary file after a stop; the ones already written go too.
      StopWith(written, ERunStage::kWrite);
      return false;
    }
    const CPackageEntryInfo& entry = *plan.info;
    if (plan.inPlace) {
      // Settled on the spot: it touches its own archive only.
      if (!CInPlacePatcher(m_context).Patch(entry, plan.inPlacePlan)) ok = false;
      continue;
    }
    if (!WriteEntry(entry)) {
      ok = false;
    } else if (order == EInstallOrder::kOneAtATime) {
      if (!CPatchedFileInstaller(m_context).InstallWritten(entry)) ok = false;
    } else {
      written.push_back(entry.name);
    }
  }
  if (m_context.Stopping()) {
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

bool CApplyStage::CheckBeforeWriting(const std::vector<std::string>& names, EInstallOrder* order) {
  const std::vector<const CPackageEntryInfo*> entries = m_context.index.Resolve(names);
  CApplyPlanner planner(m_context);
  std::vector<CEntryPlan> plans = planner.PlanEntries(entries);
  bool ok = planner.CheckSpaceAndFiles(plans, order, false);
  if (entries.size() < names.size()) {
    ReportNamesNotInPackage(names, entries.size());
    ok = false;
  }
  return ok;
}

bool CApplyStage::WriteEntry(const CPackageEntryInfo& info) {
  return CPatchedFileWriter(m_context).WriteEntry(info);
}

bool CApplyStage::WritePatchedFile(const std::string& temporaryPath) {
  return CPatchedFileWriter(m_context).WritePatchedFile(temporaryPath);
}

bool CApplyStage::ReplacePatchedFiles(const std::vector<std::string>& names) {
  const std::vector<const CPackageEntryInfo*> entries = m_context.index.Resolve(names);
  CPatchedFileInstaller installer(m_context);
  bool ok = true;
  // After a stop nothing more is put in place; the rest of the new files go.
  auto stopFrom = [&](size_t first) {
    std::vector<std::string> rest;
    for (size_t j = first; j < entries.size(); ++j) rest.push_back(entries[j]->name);
    StopWith(rest, ERunStage::kReplace);
    return false;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (m_context.Stopping()) return stopFrom(i);
    if (!installer.InstallWritten(*entries[i])) {
      ok = false;
      if (m_context.Stopping()) return stopFrom(i + 1);
    }
  }
  if (entries.size() < names.size()) {
    ReportNamesNotInPackage(names, entries.size());
    return false;
  }
  return ok;
}

void CApplyStage::ReportNamesNotInPackage(const std::vector<std::string>& names, size_t from) {
  // The package ended with names left: they are not in it, or not in package order.
  for (size_t i = from; i < names.size(); ++i) {
    m_context.Fail(ERunStage::kPackage, EError::kNotFound, names[i], "it is not in the package");
  }
}

void CApplyStage::StopWith(const std::vector<std::string>& names, ERunStage stage) {
  // Each delete is one quick system call; the files are not needed again, since the next
  // run writes every one of them anew.
  for (const std::string& name : names)
    m_context.DiscardTemporaryFile(m_context.TemporaryPath(name));
  m_context.trace.Line("Stopped before the patch was finished: run it again to finish.");
  m_context.status.ReportFailure(CRunFailure{stage, EError::kStopped, std::string()});
}
