// The apply stage's second pass. Each written entry is checked and then renamed over its
// installed file in one step, so the installed path always holds either the old file or
// the new one. An entry that fails its check or cannot be renamed keeps the installed
// file and loses its temporary file.

#include <utility>

#include "apply/apply_paths.h"
#include "apply/apply_stage.h"
#include "apply/entry_failure.h"
#include "base/path.h"
#include "package/entry_checksums.h"
#include "verify/archive_digest.h"
#include "verify/file_hash.h"
#include "verify/md5.h"
#include "zip/extract_zip.h"

bool CApplyStage::ReplacePatchedFiles(const std::vector<std::string>& names) {
  const std::vector<const CPackageEntryInfo*> entries = m_index.Resolve(names);
  bool ok = true;
  // After a stop nothing more is put in place; the rest of the new files go.
  auto stopFrom = [&](size_t first) {
    std::vector<std::string> rest;
    for (size_t j = first; j < entries.size(); ++j) rest.push_back(entries[j]->name);
    StopWith(rest, ERunStage::kReplace);
    return false;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Stopping()) return stopFrom(i);
    if (!InstallWritten(*entries[i])) {
      ok = false;
      if (Stopping()) return stopFrom(i + 1);
    }
  }
  if (entries.size() < names.size()) {
    ReportNamesNotInPackage(names, entries.size());
    return false;
  }
  return ok;
}

bool CApplyStage::InstallWritten(const CPackageEntryInfo& info) {
  if (!ReadRecordOf(info)) {
    Fail(ERunStage::kPackage, EError::kCorrupt, info.name, "its record cannot be read");
    DiscardTemporaryFile(TemporaryPath(info.name));
    RemoveMadeFolders(info.name);
    return false;
  }
  return InstallEntry(info.name);
}

bool CApplyStage::InstallEntry(const std::string& name) {
  const PatchEntryRecord& entry = m_state.entry;
  const std::string target = TargetPath(name);
  const std::string temporary = TemporaryPath(name);

  // Why the entry is not installed: its step and kind, and a text for the trace.
  CEntryFailure failure;
  switch (EntryKindOf(name, entry.blockCount)) {
    case EEntryKind::kArchive: {
      // A rebuilt archive must be the exact version the entry describes.
      const std::string expected = RecordNewDigest(entry);
      if (!IsDigestText(expected)) {
        failure.Set(ERunStage::kPackage, EError::kCorrupt,
                    "the entry carries no digest to verify the rebuilt archive against");
        break;
      }
      // One line per failure: what was wrong with the archive goes into this entry's line.
      CArchiveProblem problem;
      const std::string digest = ReadArchiveDigest(m_files, temporary, &problem);
      if (digest.empty()) {
        failure.Set(ERunStage::kVerify, EError::kIo,
                    "the rebuilt archive cannot be read: " + problem.text);
      } else if (digest != expected) {
        // Rebuilt from an installed archive that is not the version the patch expects.
        std::string text = "the rebuilt archive's index digest is " + digest + ", not " + expected;
        if (problem.damaged) text += " (it is damaged: " + problem.text + ")";
        failure.Set(ERunStage::kVerify, EError::kCorrupt, text);
      }
      break;
    }
    case EEntryKind::kWholeFile: {
      // A whole file delivered as a zip archive: unpack it in place first.
      // The zip names its member as the packer stored the entry's name: in its bytes, not
      // in this system's spelling of them.
      const CResult extracted =
          ExtractDeliveredFile(m_files, m_trace, temporary, RecordName(entry), m_stop);
      if (!extracted.ok()) {
        failure.Set(ERunStage::kExtract, extracted.kind(),
                    extracted.kind() == EError::kStopped
                        ? std::string("the run was stopped")
                        : "the delivered zip archive cannot be extracted: " + extracted.message());
        break;
      }
      // The record carries the new file's MD5 when the packer recorded one; without it
      // the zip's CRC-32 is the only check.
      const std::string expected = RecordOldDigest(entry);
      std::string digest;
      if (IsDigestText(expected)) {
        if (!DigestFile(m_files, temporary, &digest)) {
          failure.Set(ERunStage::kExtract, EError::kIo, "the extracted file cannot be read back");
        } else if (digest != expected) {
          failure.Set(ERunStage::kExtract, EError::kCorrupt,
                      "the extracted file's digest is " + digest + ", not " + expected);
        }
      }
      if (!failure.failed()) {
        const std::string difference = CheckExtractedFile(temporary);
        if (!difference.empty()) failure.Set(ERunStage::kExtract, EError::kCorrupt, difference);
      }
      break;
    }
    case EEntryKind::kPlain:
      // The new archive itself: installed as it is.
      break;
  }

  if (!failure.failed()) {
    // A stop that came during the checks: the file is not replaced any more.
    if (m_stop != nullptr && !m_stop->BeginReplacement()) {
      failure.Set(ERunStage::kReplace, EError::kStopped, "the run was stopped");
    } else {
      CResult r = m_files.Replace(temporary, target);
      if (m_stop != nullptr) m_stop->EndReplacement();
      if (r.kind() == EError::kNotDurable) {
        // The new file is in place; only its durability is unconfirmed. Say what happened.
        m_trace.Line(name + " is patched, but the system could not confirm it is on the disk: " +
                     r.message());
        Tell(name, EEntryOutcome::kPatched, "not confirmed on the disk: " + r.message());
        return true;
      }
      if (!r.ok()) {
        failure.Set(ERunStage::kReplace, r.kind(),
                    "cannot replace the installed file: " + r.message());
      }
    }
  }
  if (!failure.failed()) {
    Tell(name, EEntryOutcome::kPatched);
    return true;
  }

  if (failure.kind() == EError::kStopped) {
    // Reported once for the run by the caller.
    NotPatched(name, failure.text());
  } else {
    Fail(failure.stage(), failure.kind(), name, failure.text());
  }
  DiscardTemporaryFile(temporary);
  RemoveMadeFolders(name);
  return false;
}

void CApplyStage::NoteMissingFolders(const std::string& name) {
  std::vector<std::string>& made = m_madeFolders[name];
  made.clear();
  for (std::string folder = FolderPart(name); !folder.empty(); folder = FolderPart(folder)) {
    while (!folder.empty() && IsPathSeparator(folder.back())) folder.pop_back();
    if (folder.empty() || m_files.Exists(m_installFolder + folder)) break;
    made.push_back(m_installFolder + folder);
  }
}

void CApplyStage::RemoveMadeFolders(const std::string& name) {
  auto it = m_madeFolders.find(name);
  if (it == m_madeFolders.end()) return;
  // Deepest first; a folder another entry has put a file in stays.
  for (const std::string& folder : it->second) {
    if (!m_files.RemoveFolder(folder).ok()) break;
  }
  m_madeFolders.erase(it);
}

std::string CApplyStage::CheckExtractedFile(const std::string& path) {
  CEntryChecksums sums;
  if (ReadEntryChecksums(reinterpret_cast<const uint8_t*>(&m_state.entry), &sums) !=
          EChecksumState::kPresent ||
      !sums.hasNewFile) {
    return std::string();
  }
  const std::string difference =
      CompareFileContent(m_files, path, sums.newFileSize, sums.contentHash);
  if (difference.empty()) return difference;
  return "the extracted file is not the one the package describes: " + difference;
}

void CApplyStage::DiscardTemporaryFile(const std::string& path) {
  CResult r = m_files.Delete(path);
  if (!r.ok() && m_files.Exists(path)) {
    m_trace.Line("Cannot remove the temporary file: " + r.message());
  }
}
