#pragma once

// What the player is told when a run fails: one short line in the player's terms, shown
// on the status line behind the failure box. Decided from the failure's portable kind
// (a full disk, a file in use, access denied, a stop) and, for the rest, from the step of
// the run that failed; the trace keeps the technical details.

#include <string>

#include "base/progress_sink.h"

// For example "Not enough free space on the disk", "char1.pkg is a different version",
// "A file is in use; close the game and try again". Names the entry's file name (not its
// folders) where one file is at fault.
std::string FailureReason(const CRunFailure& failure);

// When a run failed without reporting why.
extern const char kFailureReasonUnknown[];
