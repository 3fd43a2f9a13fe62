#pragma once

// The pre-patch comparison: decides which package entries may be applied to the
// installed files, asking the user about archives that differ.
//
// Worker thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "package/package_index.h"
#include "platform/platform.h"

class CPatchFileList {
 public:
  explicit CPatchFileList(const CPlatform& platform) : m_platform(platform) {}
  // With the index of the package that CompareLocalFiles will be given (the loader has
  // validated it already): the entries are taken from it, without reading the package
  // again. `index` must outlive the list.
  CPatchFileList(const CPlatform& platform, const CPackageIndex& index)
      : m_platform(platform), m_index(&index) {}

  // Goes through the package's entries once, in package order. Without an index the
  // package is validated first; a package that breaks a rule is refused with one trace
  // line and nothing compared. An archive entry (".pkg", more than one block,
  // an old digest) is taken when the installed archive's index digest equals its old
  // digest, and left out silently when it already equals its new digest (the archive
  // was patched by an earlier run) and, when the entry carries the new file's checksum,
  // its whole content matches too; an archive whose index is the new version's but whose
  // content is not is damaged: said in one trace line, left out and counted (see
  // DamagedCount). Otherwise the user is asked, with `owner` owning
  // the question: Yes leaves the entry out, anything else stops the walk. Every other
  // entry is taken without a test.
  // When the package compares archives and not one of them is in the install folder,
  // the folder is not this client's: one trace line says so and nothing is asked.
  // True: the walk completed and the names to apply are listed. False: the user chose to
  // stop, the folder is not the client's, or the package is invalid; the run must end.
  bool CompareLocalFiles(WindowHandle owner, const uint8_t* package, uint32_t size);

  // Sum of dataSize over every entry read, modulo 2^32: the progress total.
  uint32_t GetTotalBytes() const { return m_totalBytes; }
  // Appends the names to apply, in package order.
  void CopyNames(std::vector<std::string>& names) const;
  // Sum of dataSize over the entries left out as already patched, modulo 2^32: progress
  // that counts as done before the apply stage starts.
  uint32_t GetPatchedBytes() const { return m_patchedBytes; }
  // Installed archives found damaged: they cannot be patched, and the run must fail.
  uint32_t DamagedCount() const { return m_damaged; }
  // The first of them; empty when there is none.
  const std::string& FirstDamaged() const { return m_firstDamaged; }
  // After CompareLocalFiles returned false because the user stopped at a differing
  // archive: that entry's name. Empty otherwise.
  const std::string& RefusedEntry() const { return m_refused; }
  // After CompareLocalFiles returned false because the folder holds none of the archives
  // the patch compares.
  bool NotClientFolder() const { return m_notClientFolder; }
  // After CompareLocalFiles returned false because a name of the package cannot be spelt
  // exactly on this system (CPackageEntryInfo::nameProblem): the first such entry's name.
  const std::string& BadNameEntry() const { return m_badName; }

 private:
  // Whether the installed archive of `entry`, whose index digest is the new version's,
  // is the new version whole (always true without the new file's checksum).
  bool IsReallyNew(const CPackageEntryInfo& entry) const;
  // Tells the run's report (when there is one) what became of an entry.
  void Tell(const std::string& name, EEntryOutcome outcome, const std::string& reason);

  std::vector<std::string> m_names;
  uint32_t m_totalBytes = 0;

  // Additions of this implementation.
  uint32_t m_patchedBytes = 0;
  uint32_t m_damaged = 0;
  std::string m_firstDamaged;
  std::string m_refused;
  bool m_notClientFolder = false;
  std::string m_badName;
  CPlatform m_platform;
  const CPackageIndex* m_index = nullptr;
};
