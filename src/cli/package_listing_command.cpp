// mrpatch inspect: validates a package as the client does before a run, and lists its
// entries, as text or as JSON.

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/json_text.h"
#include "package/entry_checksums.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "base/path.h"
#include "platform/platform.h"

namespace {

const char kInspectUsage[] =
    "usage: mrpatch inspect [--json] FILE\n"
    "\n"
    "Validates a package and lists its entries: index, kind, data size, package and local\n"
    "block counts, new file size, digests, content checksums and name. Every entry's\n"
    "checksums are verified. An invalid or damaged package prints the broken rule and\n"
    "exits with 1.\n"
    "  --json   print one JSON object instead of the table\n";

// What the entry's checksums say, for the listing.
std::string ChecksumText(const uint8_t* data, const CPackageEntryInfo& e) {
  CEntryChecksums sums;
  switch (ReadEntryChecksums(data + e.recordOffset, &sums)) {
    case EChecksumState::kPresent:
      if (!sums.hasNewFile) return "entry only (no new file checksum)";
      return "new file " + std::to_string(sums.newFileSize) + " bytes, content " +
             sums.contentHash.Hex();
    case EChecksumState::kUnknownVersion:
      return "of a later format version (not read)";
    case EChecksumState::kDamaged:
      return "damaged";
    case EChecksumState::kAbsent:
      break;
  }
  return "none";
}

// "content checksums on all 3 entries", "no content checksums", ...
std::string ChecksumSummary(const CPackageCheck& check, const CPackageChecksums& sums) {
  if (sums.withChecksums == 0) return "no content checksums";
  if (sums.withChecksums == check.index.entries.size()) {
    return "content checksums on all " + std::to_string(sums.withChecksums) + " entries";
  }
  return "content checksums on " + std::to_string(sums.withChecksums) + " of " +
         std::to_string(check.index.entries.size()) + " entries";
}

void PrintText(const std::string& path, const uint8_t* data, uint64_t size,
               const CPackageCheck& check, const CPackageChecksums& sums) {
  std::cout << path << ": " << check.index.entries.size() << " entries, " << size << " bytes, "
            << ChecksumSummary(check, sums) << "\n";
  for (size_t i = 0; i < check.index.entries.size(); ++i) {
    const CPackageEntryInfo& e = check.index.entries[i];
    std::cout << i << "  " << e.name << "\n"
              << "    kind " << EntryKindText(e.kind) << ", data " << e.dataSize << " bytes, blocks "
              << e.packageBlocks << " package + " << e.localBlocks << " local, new size "
              << e.newFileSize << "\n"
              << "    old digest " << (e.oldDigest.empty() ? "-" : e.oldDigest) << "  new digest "
              << (e.newDigest.empty() ? "-" : e.newDigest) << "\n"
              << "    checksums " << ChecksumText(data, e) << "\n";
  }
}

// The entry's checksums as a JSON value: null when it carries none.
std::string ChecksumJson(const uint8_t* data, const CPackageEntryInfo& e) {
  CEntryChecksums sums;
  if (ReadEntryChecksums(data + e.recordOffset, &sums) != EChecksumState::kPresent) {
    return "null";
  }
  if (!sums.hasNewFile) return "{}";
  return "{\"newFileSize\": " + std::to_string(sums.newFileSize) +
         ", \"contentHash\": \"" + sums.contentHash.Hex() + "\"}";
}

void PrintJson(const std::string& path, const uint8_t* data, uint64_t size,
               const CPackageCheck& check, const CPackageChecksums& sums) {
  std::cout << "{\"package\": " << JsonString(path) << ", \"size\": " << size
            << ", \"valid\": " << (check.ok ? "true" : "false");
  if (!check.ok) {
    std::cout << ", \"error\": {\"entry\": ";
    if (check.entryIndex == CPackageCheck::kNoEntry) {
      std::cout << "null";
    } else {
      std::cout << check.entryIndex;
    }
    std::cout << ", \"name\": " << JsonString(check.entryName)
              << ", \"rule\": " << JsonString(check.rule) << "}}\n";
    return;
  }
  std::cout << ", \"entryCount\": " << check.index.entryCount
            << ", \"entriesWithChecksums\": " << sums.withChecksums << ", \"entries\": [";
  for (size_t i = 0; i < check.index.entries.size(); ++i) {
    const CPackageEntryInfo& e = check.index.entries[i];
    std::cout << (i == 0 ? "\n" : ",\n") << "  {\"index\": " << i
              << ", \"name\": " << JsonString(e.name) << ", \"kind\": \"" << EntryKindText(e.kind)
              << "\", \"dataSize\": " << e.dataSize << ", \"blockCount\": " << e.blockCount
              << ", \"packageBlocks\": " << e.packageBlocks
              << ", \"localBlocks\": " << e.localBlocks << ", \"newFileSize\": " << e.newFileSize
              << ", \"oldDigest\": " << JsonString(e.oldDigest)
              << ", \"newDigest\": " << JsonString(e.newDigest)
              << ", \"checksums\": " << ChecksumJson(data, e) << "}";
  }
  std::cout << (check.index.entries.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace

int RunInspect(const CArgs& args) {
  std::string path;
  bool json = false;
  for (const std::string& a : args) {
    if (IsHelp(a)) {
      std::cout << kInspectUsage;
      return kExitOk;
    }
    if (a == "--json") {
      json = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("inspect", "inspect: unknown option '" + a + "'");
    } else if (!path.empty()) {
      return UsageError("inspect", "inspect: more than one package given");
    } else {
      path = a;
    }
  }
  if (path.empty()) return UsageError("inspect", "inspect: no package given");

  std::unique_ptr<CPackageSource> source = NewFilePackageSource(path);
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (source->Load(&data, &size) != CPackageSource::EFind::kLoaded || data == nullptr) {
    return Failure(path + ": cannot open the package");
  }
  CPackageCheck check = ValidatePackage(data, size);
  CPackageChecksums sums;
  if (check.ok) {
    // A package whose bytes are damaged is as unusable as a malformed one.
    sums = CheckPackageChecksums(data, EntryBytesOf(check));
    if (!sums.ok) {
      check.ok = false;
      check.entryIndex = static_cast<int64_t>(sums.entryIndex);
      check.entryName = check.index.entries[sums.entryIndex].name;
      check.rule = sums.problem;
    }
  }
  if (json) {
    PrintJson(path, data, size, check, sums);
  } else if (check.ok) {
    PrintText(path, data, size, check, sums);
  }
  if (!check.ok) return Failure(path + ": " + check.Describe());
  return kExitOk;
}
