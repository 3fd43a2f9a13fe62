// The apply stage's installer (patched_file_installer.h): each written entry is checked
// and then renamed over its installed file in one step, so the installed path always
// holds either the old file or the new one.

#include "apply/patched_file_installer.h"

#include <utility>

#include "apply/apply_paths.h"
#include "apply/entry_failure.h"
#include "base/path.h"
#include "package/entry_checksums.h"
#include "verify/archive_digest.h"
#include "verify/file_hash.h"
#include "verify/md5.h"
#include "zip/extract_zip.h"

bool CPatchedFileInstaller::InstallWritten(const CPackageEntryInfo& info) {
  if (!m_context.ReadRecordOf(info)) {
    m_context.Fail(ERunStage::kPackage, EError::kCorrupt, info.name, "its record cannot be read");
    m_context.DiscardTemporaryFile(m_context.TemporaryPath(info.name));
    m_context.RemoveMadeFolders(info.name);
    return false;
  }
  return InstallEntry(info.name);
}

bool CPatchedFileInstaller::InstallEntry(const std::string& name) {
  const PatchEntryRecord& entry = m_context.state.entry;
  const std::string target = m_context.TargetPath(name);
  const std::string temporary = m_context.TemporaryPath(name);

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
      const std::string digest = ReadArchiveDigest(m_context.files, temporary, &problem);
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
      const CResult extracted = ExtractDeliveredFile(m_context.files, m_context.trace, temporary,
                                                     RecordName(entry), m_context.stop);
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
        if (!DigestFile(m_context.files, temporary, &digest)) {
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
    if (m_context.stop != nullptr && !m_context.stop->BeginReplacement()) {
      failure.Set(ERunStage::kReplace, EError::kStopped, "the run was stopped");
    } else {
      CResult r = m_context.files.Replace(temporary, target);
      if (m_context.stop != nullptr) m_context.stop->EndReplacement();
      if (r.kind() == EError::kNotDurable) {
        // The new file is in place; only its durability is unconfirmed. Say what happened.
        m_context.trace.Line(
            name +
            " is patched, but the system could not confirm it is on the disk: " + r.message());
        m_context.Tell(name, EEntryOutcome::kPatched, "not confirmed on the disk: " + r.message());
        return true;
      }
      if (!r.ok()) {
        failure.Set(ERunStage::kReplace, r.kind(),
                    "cannot replace the installed file: " + r.message());
      }
    }
  }
  if (!failure.failed()) {
    m_context.Tell(name, EEntryOutcome::kPatched);
    return true;
  }

  if (failure.kind() == EError::kStopped) {
    // Reported once for the run by the caller.
    m_context.NotPatched(name, failure.text());
  } else {
    m_context.Fail(failure.stage(), failure.kind(), name, failure.text());
  }
  m_context.DiscardTemporaryFile(temporary);
  m_context.RemoveMadeFolders(name);
  return false;
}

std::string CPatchedFileInstaller::CheckExtractedFile(const std::string& path) {
  CEntryChecksums sums;
  if (ReadEntryChecksums(reinterpret_cast<const uint8_t*>(&m_context.state.entry), &sums) !=
          EChecksumState::kPresent ||
      !sums.hasNewFile) {
    return std::string();
  }
  const std::string difference =
      CompareFileContent(m_context.files, path, sums.newFileSize, sums.contentHash);
  if (difference.empty()) return difference;
  return "the extracted file is not the one the package describes: " + difference;
}
