// The apply stage's driver and its first pass: every listed entry's new file is written
// under its temporary name while every installed file is still the old one (new files
// are assembled from stretches of them); only then does the second pass
// (ReplacePatchedFiles) put the new files in place.

#include "apply/apply_stage.h"

#include <ios>
#include <utility>

#include "apply/apply_paths.h"
#include "package/package_walk.h"

CApplyStage::CApplyStage(CFileSystem& files, CTrace& trace, CProgressSink& status,
                         std::string installFolder, const CPackageIndex& index,
                         CApplyState state)
    : m_files(files),
      m_trace(trace),
      m_status(status),
      m_installFolder(std::move(installFolder)),
      m_index(index),
      m_state(state) {}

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

  const std::vector<const CPackageEntryInfo*> entries = m_index.Resolve(names);
  EInstallOrder order = EInstallOrder::kTwoPasses;
  if (!ChooseInstallOrder(entries, &order)) return false;

  bool ok = true;
  std::vector<std::string> written;
  for (const CPackageEntryInfo* entry : entries) {
    if (!WriteEntry(*entry)) {
      ok = false;
    } else if (order == EInstallOrder::kOneAtATime) {
      if (!InstallWritten(*entry)) ok = false;
    } else {
      written.push_back(entry->name);
    }
  }
  if (entries.size() < names.size()) {
    ReportNamesNotInPackage(names, entries.size());
    ok = false;
  }
  // Only complete temporary files go on to be installed; a failed one is already gone.
  if (!ReplacePatchedFiles(written)) ok = false;
  return ok;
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
    m_trace.Line(name + " is not patched: its record cannot be read");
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
    m_trace.Line(name + " is not patched: the installed file is missing or " +
                 "shorter than the patch expects (" + std::to_string(oldFile.ZeroFilled()) +
                 " bytes)");
    DiscardTemporaryFile(TemporaryPath(name));
    complete = false;
  }
  oldFile.Close();
  return complete;
}

void CApplyStage::ReportNamesNotInPackage(const std::vector<std::string>& names, size_t from) {
  // The package ended with names left: they are not in it, or not in package order.
  for (size_t i = from; i < names.size(); ++i) {
    m_trace.Line(names[i] + " is not patched: it is not in the package");
  }
}
