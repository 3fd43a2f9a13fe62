#pragma once

// Where the worker-side stages leave what the user sees: one current status text
// (replaced, never appended), the progress done, in bytes of package data, and why a
// part of the run failed. The run's status store (run/patch_status.h) is the sink of a
// patch run; a stage takes the sink so that it needs nothing of the run.
//
// Worker thread only: a sink's readers are its own business.

#include <cstdint>
#include <string>

#include "base/result.h"

// The step of a run in which something failed. With the failure's kind it decides what
// the player is told (run/failure_reason.h).
enum class ERunStage {
  kInstallFolder,  // finding the game's folder
  kRecovery,       // settling an archive an interrupted in-place patch left with its undo
                   // journal; the failure's name is the journal's when the journal is at
                   // fault, the archive's otherwise
  kPackage,        // loading and checking the patch package the program carries
  kComparison,     // comparing the installed archives with the versions the patch expects
  kFreeSpace,      // making sure the new files fit on the disk
  kWrite,          // writing a new file under its temporary name
  kVerify,         // checking a file rebuilt from an installed one against the new version
  kExtract,        // unpacking and checking a file the package delivers whole
  kReplace,        // putting a new file in place of the installed one
};

// One failure of a run, in portable terms.
struct CRunFailure {
  ERunStage stage = ERunStage::kInstallFolder;
  EError kind = EError::kOther;
  std::string name;  // the entry concerned (a path relative to the install folder), or ""
};

class CProgressSink {
 public:
  virtual ~CProgressSink() = default;
  // Replaces the status text.
  virtual void SetText(std::string text) = 0;
  // Adds `count` bytes to the progress done, modulo 2^32.
  virtual void AddDone(uint32_t count) = 0;
  // Notes a failure. Its details went to the trace already; this is what the front end
  // may tell the user. The default forgets it.
  virtual void ReportFailure(const CRunFailure& /*failure*/) {}
};
