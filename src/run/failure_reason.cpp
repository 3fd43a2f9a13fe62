#include "run/failure_reason.h"

#include "base/path.h"
#include "package/package_format.h"

const char kFailureReasonUnknown[] = "The patch could not be applied";

namespace {

// An archive an interrupted in-place patch left with its undo journal could not be
// settled. The name says which of the two is at fault.
std::string RecoveryReason(const CRunFailure& failure) {
  const std::string archive = FileNamePart(ArchiveNameOfJournal(failure.name));
  const bool ofJournal = !archive.empty();
  const std::string file = ofJournal ? archive : FileNamePart(failure.name);
  const std::string what = ofJournal ? "The undo file of " + file : file;
  // A file that is not ours to read stands in the way: it goes, and the run starts over.
  // The game's own archive is mended by the game's repair or its installer.
  const std::string remedy = ofJournal ? "delete it and run the patcher again" : "repair the game";
  switch (failure.kind) {
    case EError::kCorrupt:
      return ofJournal ? what + " is damaged; repair the game"
                       : file + " changed after an interrupted patch; repair the game";
    case EError::kLink:
      return what + " is a link; " + remedy;
    case EError::kNotRegular:
      return what + " is not a regular file; " + remedy;
    case EError::kAccessDenied:
      return what + " cannot be " + (ofJournal ? "read" : "changed") + ": access is denied";
    case EError::kBusy:
      return "A file is in use; close the game and try again";
    case EError::kIo:
      return "The disk failed to read or write " + (ofJournal ? "the undo file of " + file : file);
    case EError::kUnsupported:
      // A second name (a hard link) or a file system that cannot write in place.
      if (!ofJournal) return file + " cannot be restored where it lies; repair the game";
      break;
    default:
      break;
  }
  return file + " could not be restored after an interrupted patch; repair the game";
}

}  // namespace

std::string FailureReason(const CRunFailure& failure) {
  const std::string file = FileNamePart(failure.name);
  if (failure.stage == ERunStage::kRecovery && !failure.name.empty()) {
    return RecoveryReason(failure);
  }

  // Another patcher holds the game folder: the player waits for it or closes it.
  if (failure.stage == ERunStage::kInstallFolder && failure.kind == EError::kBusy) {
    return "Another patcher is already running for this game";
  }

  // What the system said is what the player can act on.
  switch (failure.kind) {
    case EError::kStopped:
      return "Stopped; run the patcher again to finish";
    case EError::kNoSpace:
      return "Not enough free space on the disk";
    case EError::kBusy:
      return "A file is in use; close the game and try again";
    case EError::kAccessDenied:
      return (file.empty() ? std::string("The game folder") : file) +
             " cannot be changed: access is denied";
    case EError::kIo:
      return file.empty() ? std::string("A disk error stopped the patch")
                          : "The disk failed to read or write " + file;
    default:
      break;
  }

  // A name in the package that this system cannot spell exactly.
  if (failure.stage == ERunStage::kPackage && failure.kind == EError::kInvalidArgument &&
      !file.empty()) {
    return "A file name in this patch cannot be used on this system";
  }

  // Otherwise the step tells what went wrong.
  switch (failure.stage) {
    case ERunStage::kInstallFolder:
      return "The game folder was not found";
    case ERunStage::kRecovery:
      break;
    case ERunStage::kPackage:
      return "This patcher is damaged; download it again";
    case ERunStage::kComparison:
      // The chosen folder holds none of the game's archives.
      if (failure.kind == EError::kNotFound) return "The game was not found in this folder";
      // The player would not go on without an archive of another version.
      if (!file.empty()) return file + " is a different version";
      break;
    case ERunStage::kVerify:
      // What was rebuilt from the installed file is not the new version: the installed
      // file is damaged, or another version behind a matching index.
      if (!file.empty()) return file + " is damaged or another version";
      break;
    case ERunStage::kExtract:
      // The file the package delivers did not come out whole.
      if (failure.kind == EError::kCorrupt) return "This patcher is damaged; download it again";
      break;
    case ERunStage::kFreeSpace:
    case ERunStage::kWrite:
    case ERunStage::kReplace:
      break;
  }
  return file.empty() ? std::string(kFailureReasonUnknown) : file + " could not be patched";
}
