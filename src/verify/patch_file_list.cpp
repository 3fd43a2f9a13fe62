#include "verify/patch_file_list.h"

#include "base/install_folder.h"
#include "package/package_loader.h"
#include "verify/archive_digest.h"
#include "verify/file_hash.h"

namespace {

const char kDifferentQuestion[] =
    "This file is different with PatchFile.\nDo you want to continue patch ?";

// An entry is compared when it is a delta against an installed archive: an archive
// entry (an archive name, more than the one block of a whole file) that carries the
// digest of the version it was made against.
bool IsComparedEntry(const CPackageEntryInfo& entry) {
  return entry.kind == EEntryKind::kArchive && !entry.oldDigest.empty();
}

}  // namespace

bool CPatchFileList::CompareLocalFiles(WindowHandle owner, const uint8_t* package, uint32_t size) {
  CTrace& trace = *m_platform.trace;
  CLoadedPackage loaded;
  const CPackageIndex* index = m_index;
  if (index == nullptr) {
    const CResult checked = CheckPackageBytes(package, size, &loaded);
    if (!checked.ok()) {
      trace.Line(checked.message());
      return false;
    }
    index = &loaded.index;
  }
  // A name this system cannot spell exactly stops the patch before anything is written:
  // no file is ever installed under a mangled name.
  for (const CPackageEntryInfo& entry : index->entries) {
    if (entry.nameProblem.empty()) continue;
    trace.Line(entry.name + ": " + entry.nameProblem + ". Nothing was changed.");
    Tell(entry.name, EEntryOutcome::kFailed, entry.nameProblem + "; nothing was written");
    if (m_badName.empty()) m_badName = entry.name;
  }
  if (!m_badName.empty()) return false;
  trace.Line("To Compare File Start ..");

  // A folder that holds none of the archives the patch changes is not this client's
  // (an empty folder, another game): answering Yes to every question would write the
  // whole files into it and report success. With one archive there, the questions stand.
  size_t compared = 0;
  size_t present = 0;
  for (const CPackageEntryInfo& entry : index->entries) {
    if (!IsComparedEntry(entry)) continue;
    ++compared;
    if (m_platform.files->Exists(g_installFolder + entry.name)) ++present;
  }
  if (compared > 0 && present == 0) {
    trace.Line("None of the " + std::to_string(compared) + " archives this patch changes is in " +
               g_installFolder + ": it is not this client's install folder. Nothing was changed.");
    m_notClientFolder = true;
    for (const CPackageEntryInfo& entry : index->entries) {
      Tell(entry.name, EEntryOutcome::kFailed,
           "the folder holds none of the archives this patch changes; nothing was written");
    }
    return false;
  }

  for (const CPackageEntryInfo& entry : index->entries) {
    m_totalBytes += entry.dataSize;  // wraps modulo 2^32 like the progress counters
    const std::string& name = entry.name;
    if (!IsComparedEntry(entry)) {
      m_names.push_back(name);
      continue;
    }
    trace.Line(name + " file is compared..");
    const std::string local = GetArchiveDigest(*m_platform.files, trace, name);
    if (local == entry.oldDigest) {
      m_names.push_back(name);
    } else if (!local.empty() && local == entry.newDigest) {
      // An earlier run got this far: nothing to do, and nothing to ask. The index digest
      // covers only the index: with the new file's checksum the whole content must match.
      if (IsReallyNew(entry)) {
        trace.Line(name + " is already patched..");
        m_patchedBytes += entry.dataSize;
        Tell(name, EEntryOutcome::kAlreadyPatched, "");
      } else {
        trace.Line(name + " is damaged: it cannot be rebuilt from this copy; reinstall it");
        if (m_damaged++ == 0) m_firstDamaged = name;
        Tell(name, EEntryOutcome::kFailed,
             "the installed archive is damaged: it cannot be rebuilt from this copy; "
             "reinstall it");
      }
    } else {
      const std::string why =
          (local.empty() ? std::string("not installed") : "installed index digest " + local) +
          ", the package expects " + entry.oldDigest;
      if (!m_platform.ui->AskYesNo(owner, kDifferentQuestion, name)) {
        Tell(name, EEntryOutcome::kFailed, why + "; the patch stopped, nothing was written");
        m_refused = name;
        return false;
      }
      Tell(name, EEntryOutcome::kLeftOut, why);
    }
  }
  return true;
}

bool CPatchFileList::IsReallyNew(const CPackageEntryInfo& entry) const {
  if (!entry.hasChecksums || !entry.checksums.hasNewFile) return true;
  return CompareFileContent(*m_platform.files, g_installFolder + entry.name,
                            entry.checksums.newFileSize, entry.checksums.contentHash)
      .empty();
}

void CPatchFileList::Tell(const std::string& name, EEntryOutcome outcome,
                          const std::string& reason) {
  if (m_platform.report != nullptr) m_platform.report->Outcome(name, outcome, reason);
}

void CPatchFileList::CopyNames(std::vector<std::string>& names) const {
  names.insert(names.end(), m_names.begin(), m_names.end());
}
