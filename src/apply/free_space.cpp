// The free-space check before the first file is written, and the order it allows.
//
// In two passes every listed entry's new file exists beside the old one until the second
// pass, so the volume must hold all of them at once. When it cannot, the stage installs one
// entry at a time (write, verify, replace, next): each replacement gives back the old
// file's space, so the run needs room for the largest new file plus whatever the files
// installed before it grew by. A run that fits neither way writes nothing at all.

#include <algorithm>
#include <set>

#include "apply/apply_stage.h"

uint64_t NewBytesOf(const CPackageIndex& index, const std::vector<std::string>& names) {
  const std::set<std::string> listed(names.begin(), names.end());
  uint64_t total = 0;
  for (const CPackageEntryInfo& entry : index.entries) {
    // The new file is the concatenation of all its blocks.
    if (listed.count(entry.name) != 0) total += entry.newFileSize;
  }
  return total;
}

uint64_t PeakSpaceOf(const std::vector<CEntryFootprint>& entries) {
  uint64_t kept = 0;
  uint64_t peak = 0;
  for (const CEntryFootprint& e : entries) {
    peak = std::max(peak, kept + e.whileInstalling);
    kept += e.afterwards;
  }
  return peak;
}

uint64_t CApplyStage::InstalledSize(const std::string& name) {
  std::unique_ptr<CReadableFile> file;
  if (!m_files.OpenRead(TargetPath(name), &file).ok()) return 0;
  const int64_t size = file->Size();
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

bool CApplyStage::ChooseInstallOrder(const std::vector<const CPackageEntryInfo*>& entries,
                                     EInstallOrder* order) {
  *order = EInstallOrder::kTwoPasses;
  if (entries.empty()) return true;
  std::vector<CEntryFootprint> together;
  std::vector<CEntryFootprint> oneByOne;
  for (const CPackageEntryInfo* entry : entries) {
    const uint64_t newSize = entry->newFileSize;
    // Two passes: every temporary file stays until the second pass.
    together.push_back({newSize, newSize});
    // One at a time: the replacement frees the old file; only growth stays taken.
    const uint64_t oldSize = InstalledSize(entry->name);
    oneByOne.push_back({newSize, newSize > oldSize ? newSize - oldSize : 0});
  }
  const uint64_t allAtOnce = PeakSpaceOf(together);
  uint64_t available = 0;
  const CResult r = m_files.FreeSpace(m_installFolder, &available);
  if (!r.ok()) {
    // Not knowing is no reason to refuse: the writes are checked one by one anyway.
    m_trace.Line("The free space cannot be determined (" + r.message() + "); patching anyway.");
    return true;
  }
  if (available >= allAtOnce) return true;
  const uint64_t oneAtATime = PeakSpaceOf(oneByOne);
  if (available >= oneAtATime) {
    m_trace.Line("The new files need " + std::to_string(allAtOnce) + " bytes at once, " +
                 std::to_string(available) + " are free in " + m_installFolder +
                 ": installing one file at a time.");
    *order = EInstallOrder::kOneAtATime;
    return true;
  }
  m_trace.Line("Not enough free space in " + m_installFolder + ": the patch needs " +
               std::to_string(oneAtATime) + " bytes, " + std::to_string(available) +
               " are free. Nothing was changed.");
  m_status.ReportFailure(CRunFailure{ERunStage::kFreeSpace, EError::kNoSpace, std::string()});
  return false;
}
