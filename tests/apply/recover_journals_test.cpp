// Recovery before anything else: every archive an interrupted in-place patch left with a
// journal is settled, old or new, before the run goes on.

#include "apply/recover_journals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/undo_journal.h"
#include "support/disk_tricks.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "support/temp_dir.h"
#include "verify/md5.h"

namespace {

// An archive in its old and new versions (same size, the middle and the index differ) and
// the journal an in-place patch from one to the other writes.
struct Versions {
  std::string oldIndex = GameArchiveIndex({"old"});
  std::string newIndex = GameArchiveIndex({"new"});
  std::string old = GameArchiveHeader(32 + 600) + std::string(300, 'k') + std::string(300, 'o') +
                    oldIndex;
  std::string now = GameArchiveHeader(32 + 600) + std::string(300, 'k') +
                    std::string(300, 'n') + newIndex;

  CJournalInfo Info() const {
    CJournalInfo info;
    info.oldSize = old.size();
    info.newSize = now.size();
    info.newContent = HashBytes(now.data(), now.size());
    info.oldContent = HashBytes(old.data(), old.size());
    info.oldDigest = DigestBytes(oldIndex.data(), oldIndex.size());
    info.newDigest = DigestBytes(newIndex.data(), newIndex.size());
    info.saved = {{332, old.size() - 332}};
    return info;
  }
};

// Puts the old archive at `name`, its journal (of `info`) beside it, and then `content` in
// its place.
void Interrupted(CFileSystem& files, const std::string& folder, const std::string& name,
                 const Versions& v, const std::string& content, const CJournalInfo& info) {
  CMemoryFileSystem scratch;
  scratch.Put("old", v.old);
  std::unique_ptr<CReadableFile> old;
  ASSERT_TRUE(scratch.OpenRead("old", &old).ok());
  ASSERT_TRUE(files.MakeFolders(folder + name.substr(0, name.rfind('/') + 1)).ok());
  ASSERT_TRUE(WriteUndoJournal(files, folder + JournalName(name),
                               folder + ".temp_.undo_tmp", *old, info)
                  .ok());
  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(files.OpenWrite(folder + name, &out).ok());
  ASSERT_TRUE(out->Append(content.data(), content.size()).ok());
  ASSERT_TRUE(out->Close().ok());
}

void Interrupted(CFileSystem& files, const std::string& folder, const std::string& name,
                 const Versions& v, const std::string& content) {
  Interrupted(files, folder, name, v, content, v.Info());
}

class RecoverJournalsTest : public ::testing::Test {
 protected:
  Versions v;
  CMemoryFileSystem memory;
  CRecordingTrace trace;
};

}  // namespace

TEST_F(RecoverJournalsTest, WhatEachInterruptionLeavesIsSettledOldOrNew) {
  struct Case {
    const char* what;
    std::string archive;  // as the interruption left it
    std::string after;
    const char* says;
  };
  const std::string torn = v.old.substr(0, 400) + v.now.substr(400);
  const std::string grown = v.now + std::string(100, '\0');
  const std::string cut = v.old.substr(0, 340);  // a shrinking patch, cut before the kill
  const std::vector<Case> cases = {
      {"journal written, nothing else", v.old, v.old, "the archive was given back its old content"},
      {"cut to a smaller size", cut, v.old, "the archive was given back its old content"},
      {"half the writes", torn, v.old, "the archive was given back its old content"},
      {"extended, then killed", grown, v.old, "the archive was given back its old content"},
      {"new, journal not yet removed", v.now, v.now, "it had been completed"},
  };
  for (const Case& c : cases) {
    Interrupted(memory, "/c/", "data/a.pkg", v, c.archive);
    EXPECT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/")) << c.what << trace.Dump();
    EXPECT_TRUE(memory.Get("/c/data/a.pkg") == c.after) << c.what;
    EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/data/a.pkg"}) << c.what;
    EXPECT_TRUE(trace.Contains("data/a.pkg: an in-place patch was interrupted; " +
                               std::string(c.says)))
        << c.what << trace.Dump();
  }
}

TEST_F(RecoverJournalsTest, ADamagedJournalStopsTheRunAndChangesNothing) {
  const std::string torn = v.old.substr(0, 400) + v.now.substr(400);
  Interrupted(memory, "/c/", "a.pkg", v, torn);
  std::string journal = memory.Get("/c/.undo_a.pkg");
  journal[200] = static_cast<char>(journal[200] ^ 4);
  memory.Put("/c/.undo_a.pkg", journal);
  EXPECT_FALSE(RecoverInterruptedPatches(memory, trace, "/c/"));
  EXPECT_TRUE(memory.Get("/c/a.pkg") == torn);
  EXPECT_TRUE(memory.Get("/c/.undo_a.pkg") == journal);
  EXPECT_TRUE(trace.Contains("its undo journal cannot be used (/c/.undo_a.pkg: not a complete "
                             "undo journal (its checksum does not match))"))
      << trace.Dump();
}

TEST_F(RecoverJournalsTest, LeftoversThatNeedNoRestoreAreRemoved) {
  // A journal whose archive is gone, and a journal whose rename never happened.
  Interrupted(memory, "/c/", "gone.pkg", v, v.old);
  ASSERT_TRUE(memory.Delete("/c/gone.pkg").ok());
  memory.Put("/c/sub/.temp_.undo_b.pkg", "half a journal");
  memory.Put("/c/sub/b.pkg", v.old);
  EXPECT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/")) << trace.Dump();
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/sub/b.pkg"});
  EXPECT_TRUE(trace.Contains("gone.pkg: an in-place patch was interrupted; the archive is gone"))
      << trace.Dump();
}

TEST_F(RecoverJournalsTest, AFolderWithoutJournalsIsLeftAlone) {
  memory.Put("/c/a.pkg", v.old);
  memory.Put("/c/.temp_a.pkg", "a rebuild's temporary file");
  EXPECT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/"));
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/.temp_a.pkg", "/c/a.pkg"}));
  EXPECT_TRUE(trace.Lines().empty()) << trace.Dump();
}

// On a real disk: journals are found in nested folders, never through a link.
TEST(RecoverJournalsOnDisk, FindsJournalsInNestedFoldersButNotThroughLinks) {
  CTempDir dir;
  CTempDir outside;
  Versions v;
  CRecordingTrace trace;
  Interrupted(*DefaultFileSystem(), dir.path(), "data/deep/a.pkg", v, v.now);
  Interrupted(*DefaultFileSystem(), outside.path(), "b.pkg", v, v.now);
  ASSERT_TRUE(PlantSymlink(outside.path(), dir.Path("linked")));

  std::vector<std::string> found;
  ASSERT_TRUE(FindUndoJournals(*DefaultFileSystem(), dir.path(), &found).ok());
  EXPECT_EQ(found, std::vector<std::string>{"data/deep/.undo_a.pkg"});
  EXPECT_TRUE(RecoverInterruptedPatches(*DefaultFileSystem(), trace, dir.path())) << trace.Dump();
  EXPECT_TRUE(dir.Read("data/deep/a.pkg") == v.now);
  EXPECT_FALSE(dir.Exists("data/deep/.undo_a.pkg"));
  EXPECT_TRUE(outside.Exists(".undo_b.pkg"));
}

// A journal is laid only over the archive it was written for. An archive replaced after
// the interruption (a repair, a reinstall: another version), and any journal that cannot
// show that (an older layout, digests missing), leave the archive exactly as it is; the
// journal is kept aside where no run takes it for pending, and the run stops once.
TEST_F(RecoverJournalsTest, AJournalIsNeverLaidOverAnArchiveItWasNotWrittenFor) {
  const std::string otherIndex = GameArchiveIndex({"other", "version"});
  const std::string other = GameArchiveHeader(32 + 700) + std::string(700, 'x') + otherIndex;
  CJournalInfo noDigests = v.Info();
  noDigests.oldDigest.clear();
  noDigests.newDigest.clear();
  CJournalInfo noOldContent = v.Info();
  noOldContent.oldContent = CContentHash();
  struct Case {
    const char* what;
    std::string archive;
    CJournalInfo info;
  };
  const std::vector<Case> cases = {
      {"replaced by another version", other, v.Info()},
      {"replaced by a shorter version", other.substr(0, 320), v.Info()},
      {"the old bytes outside the journal's stretches changed", "Z" + v.old.substr(1), v.Info()},
      {"a journal without digests over the new archive's neighbour", v.now.substr(0, 500),
       noDigests},
      {"a journal without the old content hash over a torn archive",
       v.old.substr(0, 400) + v.now.substr(400), noOldContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryFileSystem files;
    Interrupted(files, "/c/", "data/a.pkg", v, c.archive, c.info);
    const std::string journal = files.Get("/c/data/.undo_a.pkg");
    CRunFailure failure;
    EXPECT_FALSE(RecoverInterruptedPatches(files, trace, "/c/", &failure));
    EXPECT_TRUE(files.Get("/c/data/a.pkg") == c.archive);
    EXPECT_EQ(files.Paths(),
              (std::vector<std::string>{"/c/data/.undo_a.pkg.kept", "/c/data/a.pkg"}));
    EXPECT_TRUE(files.Get("/c/data/.undo_a.pkg.kept") == journal);
    EXPECT_EQ(failure.stage, ERunStage::kRecovery);
    EXPECT_EQ(failure.kind, EError::kCorrupt);
    EXPECT_EQ(failure.name, "data/a.pkg");
    EXPECT_TRUE(trace.Contains("data/a.pkg: an in-place patch was interrupted; ")) << trace.Dump();
    EXPECT_TRUE(trace.Contains("kept as /c/data/.undo_a.pkg.kept")) << trace.Dump();
    // The kept journal blocks no later run: the archive is what it is.
    EXPECT_TRUE(RecoverInterruptedPatches(files, trace, "/c/"));
    EXPECT_TRUE(files.Get("/c/data/a.pkg") == c.archive);
  }
}

// An archive a journal finds exactly new loses only the journal, whatever the journal can
// prove about the old version.
TEST_F(RecoverJournalsTest, ANewArchiveOnlyLosesItsJournalEvenAnUncheckableOne) {
  CJournalInfo noDigests = v.Info();
  noDigests.oldDigest.clear();
  Interrupted(memory, "/c/", "a.pkg", v, v.now, noDigests);
  EXPECT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/")) << trace.Dump();
  EXPECT_TRUE(memory.Get("/c/a.pkg") == v.now);
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
}
