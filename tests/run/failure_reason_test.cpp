// What the player reads on the status line of a failed run.

#include "run/failure_reason.h"

#include <gtest/gtest.h>

TEST(FailureReason, KindFirstThenTheStepThatFailed) {
  struct Case {
    ERunStage stage;
    EError kind;
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      // What the system said decides, whatever the step.
      {ERunStage::kFreeSpace, EError::kNoSpace, "", "Not enough free space on the disk"},
      {ERunStage::kWrite, EError::kNoSpace, "char1.pkg", "Not enough free space on the disk"},
      {ERunStage::kReplace, EError::kBusy, "data\\char1.pkg",
       "A file is in use; close the game and try again"},
      {ERunStage::kReplace, EError::kAccessDenied, "data/char1.pkg",
       "char1.pkg cannot be changed: access is denied"},
      {ERunStage::kWrite, EError::kAccessDenied, "", "The game folder cannot be changed: access is denied"},
      {ERunStage::kWrite, EError::kIo, "map7.pkg", "The disk failed to read or write map7.pkg"},
      {ERunStage::kVerify, EError::kIo, "", "A disk error stopped the patch"},
      {ERunStage::kReplace, EError::kStopped, "", "Stopped; run the patcher again to finish"},
      // Otherwise the step.
      {ERunStage::kInstallFolder, EError::kNotFound, "", "The game folder was not found"},
      {ERunStage::kInstallFolder, EError::kBusy, "", "Another patcher is already running for this game"},
      {ERunStage::kPackage, EError::kNotFound, "", "This patcher is damaged; download it again"},
      {ERunStage::kPackage, EError::kCorrupt, "x.pkg", "This patcher is damaged; download it again"},
      {ERunStage::kComparison, EError::kCorrupt, "char1.pkg", "char1.pkg is a different version"},
      {ERunStage::kComparison, EError::kNotFound, "", "The game was not found in this folder"},
      {ERunStage::kVerify, EError::kCorrupt, "data\\map7.pkg",
       "map7.pkg is damaged or another version"},
      {ERunStage::kExtract, EError::kCorrupt, "client.dat",
       "This patcher is damaged; download it again"},
      {ERunStage::kExtract, EError::kExists, "client.dat", "client.dat could not be patched"},
      {ERunStage::kReplace, EError::kOther, "client.dat", "client.dat could not be patched"},
      {ERunStage::kWrite, EError::kOther, "", "The patch could not be applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(FailureReason(CRunFailure{c.stage, c.kind, c.name}), c.reason);
  }
}
