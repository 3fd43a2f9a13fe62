#pragma once

// Structural validation of a patch package, done once before anything reads it.
// A package that passes can be walked by every reader (the comparison, the apply loop,
// the replacement step) without any offset leaving the package, going backwards or
// looping, and every name it carries is a safe path inside the install folder.

#include <cstdint>
#include <string>
#include <vector>

#include "package/package_index.h"
#include "platform/platform.h"

struct CPackageCheck {
  bool ok = false;
  // The broken rule; kNoEntry when it concerns the package as a whole.
  static constexpr int64_t kNoEntry = -1;
  int64_t entryIndex = kNoEntry;
  std::string entryName;
  std::string rule;
  // A valid package's index (also what `mrpatch inspect` lists); on a broken rule, the
  // entries checked before it.
  CPackageIndex index;

  // One line: "invalid package: entry 3 \"x.pkg\": <rule>".
  std::string Describe() const;
};

// Checks every rule of the package format and builds the package index. Entries that
// carry checksums (entry_checksums.h) must match them: a damaged byte anywhere in such a
// package breaks a rule like a malformed structure does. Each name is then converted by
// `decode` into this system's spelling; a name that does not convert, or whose converted
// form is no safe name, leaves its entry in the index with a `nameProblem` (the package
// itself stays valid: only that entry cannot be installed).
CPackageCheck ValidatePackage(const uint8_t* data, uint64_t size,
                              NameDecoder decode = &NameFromPackage);

// Whether `name` may name a file inside the install folder, spelt in the one way that
// every file system reads alike: no empty, "." or ".." component, no component ending in
// a dot or a space, no Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
// without an extension), no drive, no ':', no temporary-file prefix. On false, `*why`
// says why.
bool IsSafeEntryName(const std::string& name, std::string* why);

// The form in which two names of one file compare equal: letters folded to lower case
// (Windows file names ignore case), '/' read as '\\', runs of separators as one.
std::string CanonicalEntryName(const std::string& name);
