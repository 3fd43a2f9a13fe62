/*
 * Gives each entry its kind from its name and block count, and finds a list of names in the index
 * in package order.
 */
#include "package/package_index.h"

#include "base/path.h"
#include "package/package_format.h"

bool IsArchiveName(const std::string& name) { return ExtensionOf(name) == kArchiveExtension; }

EEntryKind EntryKindOf(const std::string& name, uint32_t blockCount) {
  if (!IsArchiveName(name)) return EEntryKind::kWholeFile;
  // For example, "data\x.pkg" with 3 blocks is kArchive and with 1 block is kPlain, since
  // validation rejects a count of 0.
  return blockCount > 1 ? EEntryKind::kArchive : EEntryKind::kPlain;
}

const char* EntryKindText(EEntryKind kind) {
  switch (kind) {
    case EEntryKind::kArchive:
      return "archive";
    case EEntryKind::kPlain:
      return "plain";
    case EEntryKind::kWholeFile:
      break;
  }
  return "whole-file";
}

std::vector<const CPackageEntryInfo*> CPackageIndex::Resolve(
    const std::vector<std::string>& names) const {
  std::vector<const CPackageEntryInfo*> found;
  size_t next = 0;  // first entry not yet passed
  for (const std::string& name : names) {
    while (next < entries.size() && entries[next].name != name) ++next;
    if (next == entries.size()) break;
    found.push_back(&entries[next]);
    ++next;
  }
  return found;
}
