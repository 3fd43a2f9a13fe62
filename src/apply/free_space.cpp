// The free-space check before the first temporary file is written: every listed entry's
// new file exists beside the old one until the second pass, so the volume must hold all of
// them at once. A run that cannot fit writes nothing at all.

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

bool CApplyStage::EnoughFreeSpace(const std::vector<std::string>& names) {
  if (names.empty()) return true;
  const uint64_t needed = NewBytesOf(m_index, names);
  uint64_t available = 0;
  const CResult r = m_files.FreeSpace(m_installFolder, &available);
  if (!r.ok()) {
    // Not knowing is no reason to refuse: the writes are checked one by one anyway.
    m_trace.Line("The free space cannot be determined (" + r.message() + "); patching anyway.");
    return true;
  }
  if (available >= needed) return true;
  m_trace.Line("Not enough free space in " + m_installFolder + ": the patch needs " +
               std::to_string(needed) + " bytes, " + std::to_string(available) +
               " are free. Nothing was changed.");
  return false;
}
