#pragma once

// Recovery of archives that an in-place patch left half written: the first thing every run
// does once it knows the install folder, before it reads the package or compares anything.
//
// Every undo journal under the install folder (undo_journal.h) belongs to an archive whose
// patch was interrupted between the journal's rename and its removal. The archive is
// settled from it: when it already is, whole, the new version the journal names (the patch
// was done and only the journal's removal was lost), the journal is removed; otherwise the
// journal's old bytes are written back and the archive gets its old size, is flushed, and
// the journal is removed. Either way the archive is then its old or its new version and the
// run patches it as usual. A leftover temporary journal (its rename never happened) means
// the archive was never written: it is removed.
//
// Worker thread only (or a tool that runs no patch).

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

// The undo journals under `installFolder` (which ends with a separator), as names relative
// to it, found by walking its folders; links are not followed.
CResult FindUndoJournals(CFileSystem& files, const std::string& installFolder,
                         std::vector<std::string>* names);

// Settles the archive of every undo journal under `installFolder`, with one trace line per
// archive saying what was done. False when one could not be settled (a damaged journal, an
// archive that cannot be written): the trace says which and what to do, and the run must
// not go on.
bool RecoverInterruptedPatches(CFileSystem& files, CTrace& trace,
                               const std::string& installFolder);
