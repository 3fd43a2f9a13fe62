#pragma once

// What an installed file is, measured against the package entry that patches it: what
// `mrpatch verify` reports for every entry, and what tells an archive that is really
// patched from one that only carries the new version's index.
//
// With the entry's checksums (package/entry_checksums.h) every byte is compared: an
// installed file is the new version only when its size and content hash match, and the
// old version only when patching it would give exactly the new file. Without them (a
// package from another packer) the archive index digest and, for a whole file, its MD5
// are all there is to compare.

#include <cstdint>
#include <string>

#include "base/content_hash.h"
#include "package/package_index.h"
#include "platform/platform.h"

enum class EInstalledState {
  kNew,           // the file the entry builds is installed
  kOld,           // applying the entry to the installed file gives the new file
  kDamaged,       // it says it is the old or the new version (its index digest), but its
                  // content is not: it cannot be rebuilt from this copy
  kOtherVersion,  // another version: the entry cannot be applied to it
  kMissing,       // there is no installed file
  kInterrupted,   // an in-place patch of it was interrupted: its undo journal lies beside
                  // it, and the next run deals with it (recover_journals.h) before
                  // anything else
};

// "new", "old", "damaged", "other version", "missing", "interrupted".
const char* InstalledStateText(EInstalledState state);

struct CInstalledCheck {
  EInstalledState state = EInstalledState::kMissing;
  // Why, in a few words, for states other than kNew.
  std::string detail;
};

// Checks the installed file `installFolder` + entry.name against `entry` of the package
// at `package`. Reads the file, writes nothing. Notes of the archive digest about a
// damaged archive go to `trace`.
CInstalledCheck CheckInstalledFile(CFileSystem& files, CTrace& trace,
                                   const std::string& installFolder, const uint8_t* package,
                                   const CPackageEntryInfo& entry);

// The size and content hash of the file that applying `entry` to the installed file at
// `installedPath` would give, computed without writing it: package blocks from the
// package, local blocks from the installed file (bytes past its end count as zeros, as
// the writer fills them). `*shortBytes` (optional) receives how many bytes were past the
// end.
CResult HashPatchedFile(CFileSystem& files, const std::string& installedPath,
                        const uint8_t* package, const CPackageEntryInfo& entry,
                        uint64_t* size, CContentHash* hash, uint64_t* shortBytes);
