#pragma once

// The package index: what validation (package_check.h) learned about every entry of a
// package, kept for the whole run. Every pass after validation (the comparison, the
// free-space estimate, the writing pass, the replacement pass) takes its entries from
// here and seeks straight to an entry's record instead of walking the package again and
// matching names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/entry_checksums.h"

// How the client treats an entry. Decided by the entry's name and block count only.
enum class EEntryKind {
  kArchive,    // archive name, more than one block: a delta against the installed archive
  kPlain,      // archive name, at most one block: the new archive itself, installed as is
  kWholeFile,  // any other name: the new file, carried as a one-member zip archive
};

// Whether the file-name part of `name` ends in the archive extension ".pkg", compared
// byte for byte (".PKG" is not an archive name, nor is a name without a dot).
bool IsArchiveName(const std::string& name);

// The one rule that says what kind an entry is.
EEntryKind EntryKindOf(const std::string& name, uint32_t blockCount);

// "archive", "plain" or "whole-file".
const char* EntryKindText(EEntryKind kind);

// One entry of a validated package.
struct CPackageEntryInfo {
  uint64_t recordOffset = 0;  // where its PatchEntryRecord starts
  uint64_t dataOffset = 0;    // where its data area starts (its block table ends here)
  EEntryKind kind = EEntryKind::kWholeFile;
  // The name as this system spells it (NameFromPackage, platform.h), in UTF-8. When it
  // cannot be converted exactly, `nameProblem` says why and `name` shows its bytes
  // (EscapedBytes): the entry must then fail before anything is written.
  std::string name;
  std::string nameProblem;
  std::string oldDigest;
  std::string newDigest;
  uint32_t dataSize = 0;
  uint32_t blockCount = 0;
  uint32_t packageBlocks = 0;
  uint32_t localBlocks = 0;
  uint64_t newFileSize = 0;  // sum of every block's size
  // The entry's checksums (entry_checksums.h), verified against the entry's bytes, when
  // it carries them.
  bool hasChecksums = false;
  CEntryChecksums checksums;
};

struct CPackageIndex {
  uint32_t entryCount = 0;
  // The packer marked its names as UTF-8 (any entry's checksums carry the mark; the
  // builder gives it to all): every name is then read as UTF-8, a long one without
  // checksums too. Otherwise names are in the code page of the system that made it.
  bool namesUtf8 = false;
  std::vector<CPackageEntryInfo> entries;  // in package order

  // The entries named by `names`, found as one front-to-back walk of the package finds
  // them: each name is looked for, byte for byte, among the entries after the one the
  // name before it matched. Stops at the first name that is not found there (a name the
  // package does not hold, or one out of package order). Returns the entries found, in
  // order; they belong to names[0 .. size()-1].
  std::vector<const CPackageEntryInfo*> Resolve(const std::vector<std::string>& names) const;
};
