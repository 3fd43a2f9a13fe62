#include "run/failure_reason.h"

#include "base/path.h"

const char kFailureReasonUnknown[] = "The patch could not be applied";

std::string FailureReason(const CRunFailure& failure) {
  const std::string file = FileNamePart(failure.name);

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
