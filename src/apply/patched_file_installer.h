#pragma once

// The apply stage's installer: checks the temporary file of a written entry and puts it in
// place of the installed file in one step. A rebuilt archive must match the entry's new
// digest, an extracted whole file its recorded MD5 and, when the entry carries them, its
// size and content hash. An entry that fails its check or cannot be renamed keeps the
// installed file and loses its temporary file (and the folders made for it).

#include <string>

#include "apply/apply_context.h"

class CPatchedFileInstaller {
 public:
  explicit CPatchedFileInstaller(CApplyContext& context) : m_context(context) {}

  // Reads the record of a written entry and installs its temporary file. True when the
  // new file is in place. A stop request that comes before the replacement leaves the
  // installed file and removes the temporary file.
  bool InstallWritten(const CPackageEntryInfo& info);

 private:
  // Checks the temporary file of the entry in `entry` and renames it over the installed
  // file. On failure the installed file stays and the temporary file goes.
  bool InstallEntry(const std::string& name);
  // Checks the file extracted for the whole-file entry in `entry` against the size and
  // content hash the entry carries. Empty when it matches or there are none; otherwise
  // why not.
  std::string CheckExtractedFile(const std::string& path);

  CApplyContext& m_context;
};
