// What the player reads on the status line of a failed run.

#include "run/failure_reason.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apply/recover_journals.h"
#include "apply/undo_journal.h"
#include "package/package_format.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "verify/md5.h"

// Each row gives a stage, an error kind and a name, and expects the exact status text. In these
// rows the kinds no-space, busy, I/O and stopped give the same text whatever the stage. Access
// denied also gives one text at both stages it appears in, named after the file or, for an empty
// name, the game folder. The other kinds depend on the stage. A name shows only its last part:
// "data\\char1.pkg" and "data/char1.pkg" both read "char1.pkg".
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
    // The expected text labels the trace, so a failing row names itself even though the loop keeps
    // no index.
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(FailureReason(CRunFailure{c.stage, c.kind, c.name}), c.reason);
  }
}

namespace {

// Memory files in which chosen paths are links (as a folder listing shows them) or refuse
// to be opened with a chosen kind, as a platform refuses them.
class CRefusingFiles : public CFileSystemWrapper {
 public:
  // Every call not overridden here goes straight to the target file system.
  explicit CRefusingFiles(CFileSystem& target) : CFileSystemWrapper(target) {}
  std::set<std::string> links;               // file names shown as links
  // Lookup is by the exact path string, so "/c/maps/map01.pkg" must be written with its root for a
  // refusal to match.
  std::map<std::string, EError> readRefused;  // path -> kind, for OpenRead and OpenUpdate
  std::map<std::string, EError> updateRefused;  // path -> kind, for OpenUpdate only

  // The refusal comes before the target is asked, and its message is the path plus ": refused",
  // which the verify texts below quote.
  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    auto it = readRefused.find(path);
    if (it != readRefused.end()) return CResult::Error(it->second, path + ": refused");
    return Target().OpenRead(path, file);
  }
  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    // readRefused is checked first, so a path in both maps fails with its read kind.
    for (const auto* refused : {&readRefused, &updateRefused}) {
      auto it = refused->find(path);
      if (it != refused->end()) return CResult::Error(it->second, path + ": refused");
    }
    return Target().OpenUpdate(path, file);
  }
  // Links are matched by item name alone, in any listed folder; a flag the target already set is
  // never cleared.
  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override {
    CResult r = Target().ListFolder(path, items);
    for (CFolderItem& item : *items) item.isLink = item.isLink || links.count(item.name) != 0;
    return r;
  }
};

}  // namespace

// Every way the settling of an interrupted in-place patch can stop a run reaches the
// player's status line in its own words, and `mrpatch verify` says beforehand what the
// next run will do.
TEST(FailureReason, EachRecoveryFailureSaysWhatStoppedTheRunAndVerifyForetellsIt) {
  // Both archives have a header declaring 32 + 400, then 400 fill bytes, then an index. torn keeps
  // the first 200 bytes of old and takes the rest from now, as an in-place patch stopped midway
  // would leave it.
  const std::string oldIndex = GameArchiveIndex({"old"});
  const std::string newIndex = GameArchiveIndex({"new"});
  const std::string old = GameArchiveHeader(32 + 400) + std::string(400, 'o') + oldIndex;
  const std::string now = GameArchiveHeader(32 + 400) + std::string(400, 'n') + newIndex;
  const std::string torn = old.substr(0, 200) + now.substr(200);
  // Whole-content hashes cover the full archives, while the digests cover only their indexes.
  CJournalInfo info;
  info.oldSize = old.size();
  info.newSize = now.size();
  info.oldContent = HashBytes(old.data(), old.size());
  info.newContent = HashBytes(now.data(), now.size());
  info.oldDigest = DigestBytes(oldIndex.data(), oldIndex.size());
  info.newDigest = DigestBytes(newIndex.data(), newIndex.size());
  // Taken as offset and length, {32, old.size() - 32} starts at byte 32 and ends at the end of
  // old.
  info.saved = {{32, old.size() - 32}};
  // The journal lies beside the archive with ".undo_" before its name. Assessment and recovery get
  // the root "/c/" and the relative path, which is why the verify texts show
  // "maps/.undo_map01.pkg".
  const std::string archive = "/c/maps/map01.pkg";
  const std::string journal = "/c/maps/.undo_map01.pkg";

  struct Case {
    const char* what;
    // Runs after the journal is written and the archive torn, either editing memory directly or
    // adding refusals to the wrapper.
    void (*arrange)(CMemoryFileSystem&, CRefusingFiles&);
    const char* status;
    const char* verify;  // part of what verify says the next run does
  };
  const Case cases[] = {
      {"damaged journal",
       [](CMemoryFileSystem& m, CRefusingFiles&) {
         std::string j = m.Get("/c/maps/.undo_map01.pkg");
         // XOR with 1 changes one bit of one byte, enough for the checksum mismatch quoted below.
         j[200] = static_cast<char>(j[200] ^ 1);  // a saved byte
         m.Put("/c/maps/.undo_map01.pkg", j);
       },
       "The undo file of map01.pkg is damaged; repair the game",
       "its undo journal cannot be used (/c/maps/.undo_map01.pkg: not a complete undo journal "
       "(its checksum does not match)); the next run stops and changes nothing"},
      {"journal that is a link",
       [](CMemoryFileSystem&, CRefusingFiles& f) { f.links.insert(".undo_map01.pkg"); },
       "The undo file of map01.pkg is a link; delete it and run the patcher again",
       "maps/.undo_map01.pkg is a link, not an undo journal this patcher wrote; the next run "
       "stops: delete it"},
      {"journal that is no regular file",
       [](CMemoryFileSystem&, CRefusingFiles& f) {
         // Only the wrapper refuses, and memory still holds the journal; assessment and recovery
         // both go through the wrapper.
         f.readRefused["/c/maps/.undo_map01.pkg"] = EError::kNotRegular;
       },
       "The undo file of map01.pkg is not a regular file; delete it and run the patcher again",
       "the next run stops: delete it"},
      {"archive that is a link",
       [](CMemoryFileSystem&, CRefusingFiles& f) {
         f.readRefused["/c/maps/map01.pkg"] = EError::kLink;
       },
       "map01.pkg is a link; repair the game",
       "the archive cannot be opened: /c/maps/map01.pkg: refused; the next run stops and "
       "changes nothing"},
      {"archive that is no regular file",
       [](CMemoryFileSystem&, CRefusingFiles& f) {
         f.readRefused["/c/maps/map01.pkg"] = EError::kNotRegular;
       },
       "map01.pkg is not a regular file; repair the game", "the next run stops"},
      {"read-only archive",
       [](CMemoryFileSystem&, CRefusingFiles& f) {
         // Reading still works, so only the later OpenUpdate for the restore fails, as the verify
         // text says.
         f.updateRefused["/c/maps/map01.pkg"] = EError::kAccessDenied;
       },
       "map01.pkg cannot be changed: access is denied",
       "the archive cannot be opened to restore it: /c/maps/map01.pkg: refused; the next run "
       "stops"},
      {"archive with a second name",
       [](CMemoryFileSystem&, CRefusingFiles& f) {
         f.updateRefused["/c/maps/map01.pkg"] = EError::kUnsupported;
       },
       "map01.pkg cannot be restored where it lies; repair the game",
       "the archive cannot be opened to restore it: /c/maps/map01.pkg: refused; the next run "
       "stops"},
      {"archive replaced after the interruption",
       [](CMemoryFileSystem& m, CRefusingFiles&) {
         // The new content matches neither the old nor the new archive, so the run leaves it and
         // keeps the journal aside as ".kept".
         m.Put("/c/maps/map01.pkg", GameArchiveHeader(32) + GameArchiveIndex({"repaired"}));
       },
       "map01.pkg changed after an interrupted patch; repair the game",
       "the next run leaves it as it is, keeps maps/.undo_map01.pkg aside as "
       "maps/.undo_map01.pkg.kept and stops: repair the game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file system for each case, so no refusal or file carries over.
    CMemoryFileSystem memory;
    {
      memory.Put(archive, old);
      std::unique_ptr<CReadableFile> file;
      ASSERT_TRUE(memory.OpenRead(archive, &file).ok());
      ASSERT_TRUE(WriteUndoJournal(memory, journal, "/c/maps/.temp_.undo_map01.pkg", *file, info)
                      .ok());
    }
    // Written after the journal, so the journal holds the old bytes while the archive is half new.
    memory.Put(archive, torn);
    // The wrapper is built after the journal was written, so only assessment and recovery meet the
    // refusals.
    CRefusingFiles files(memory);
    c.arrange(memory, files);

    CJournalVerdict verdict;
    // Returns true even when its verdict is to stop. The fragment is found with find, so a short
    // fragment such as "the next run stops" is enough.
    ASSERT_TRUE(AssessUndoJournalOf(files, "/c/", "maps/map01.pkg", &verdict));
    EXPECT_NE(NextRunText(verdict).find(c.verify), std::string::npos) << NextRunText(verdict);

    CRecordingTrace trace;
    CRunFailure failure;
    // Every case must make recovery fail and fill in failure.
    EXPECT_FALSE(RecoverInterruptedPatches(files, trace, "/c/", &failure));
    // Checking verdict.failure as well requires that assessment and the run report the same stage,
    // kind and name.
    EXPECT_EQ(FailureReason(failure), c.status) << trace.Dump();
    // What verify said the run would stop for is what stopped it.
    EXPECT_EQ(FailureReason(verdict.failure), c.status);
  }
}
