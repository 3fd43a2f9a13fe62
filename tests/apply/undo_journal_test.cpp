// The undo journal: written whole or not at all, read back only when complete and
// undamaged, and able to give an archive back its old bytes.

#include "apply/undo_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/coding.h"
#include "support/fake_files.h"

namespace {

class UndoJournalTest : public ::testing::Test {
 protected:
  UndoJournalTest() {
    for (int i = 0; i < 300; ++i) old += static_cast<char>('a' + i % 26);
    memory.Put("/c/x.pkg", old);
    info.oldSize = old.size();
    info.newSize = 350;
    info.newContent = HashBytes("new", 3);
    info.oldContent = HashBytes(old.data(), old.size());
    info.oldDigest = std::string(32, 'a');
    info.newDigest = std::string(32, 'b');
    info.saved = {{0, 32}, {100, 50}, {290, 10}};
  }

  CResult Write() {
    std::unique_ptr<CReadableFile> archive;
    EXPECT_TRUE(memory.OpenRead("/c/x.pkg", &archive).ok());
    return WriteUndoJournal(faults, "/c/.undo_x.pkg", "/c/.temp_.undo_x.pkg", *archive, info);
  }

  std::string old;
  CJournalInfo info;
  CMemoryFileSystem memory;
  CFaultFileSystem faults{memory};
};

}  // namespace

TEST(JournalNames, BesideTheArchiveUnderAPrefixNoEntryMayCarry) {
  EXPECT_EQ(JournalName("x.pkg"), ".undo_x.pkg");
  EXPECT_EQ(JournalName("data\\sub/x.pkg"), "data\\sub/.undo_x.pkg");
  EXPECT_EQ(ArchiveNameOfJournal("data/.undo_x.pkg"), "data/x.pkg");
  EXPECT_EQ(ArchiveNameOfJournal("data/x.pkg"), "");
  EXPECT_TRUE(IsJournalFileName(".undo_x.pkg"));
  EXPECT_FALSE(IsJournalFileName(".undo_"));
  EXPECT_FALSE(IsJournalFileName(".temp_.undo_x.pkg"));
  // A journal kept aside is no pending one.
  EXPECT_EQ(KeptJournalName("data/.undo_x.pkg"), "data/.undo_x.pkg.kept");
  EXPECT_FALSE(IsJournalFileName(".undo_x.pkg.kept"));
  EXPECT_EQ(ArchiveNameOfJournal("data/.undo_x.pkg.kept"), "");
}

TEST_F(UndoJournalTest, WrittenUnderATemporaryNameThenRenamedAndReadBack) {
  ASSERT_TRUE(Write().ok());
  const std::vector<std::string> log = faults.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "write /c/.temp_.undo_x.pkg");
  EXPECT_EQ(log[1], "replace /c/.temp_.undo_x.pkg -> /c/.undo_x.pkg");
  EXPECT_EQ(faults.Calls(CFaultFileSystem::kSync), 1);
  EXPECT_EQ(memory.Get("/c/.undo_x.pkg").size(), JournalFileSize(3, 92));

  CUndoJournal journal;
  ASSERT_TRUE(journal.Open(memory, "/c/.undo_x.pkg", true).ok());
  EXPECT_EQ(journal.Info().version, 2u);
  EXPECT_TRUE(journal.Info().oldContent == info.oldContent);
  EXPECT_EQ(journal.Info().oldSize, 300u);
  EXPECT_EQ(journal.Info().newSize, 350u);
  EXPECT_TRUE(journal.Info().newContent == info.newContent);
  EXPECT_EQ(journal.Info().oldDigest, info.oldDigest);
  EXPECT_EQ(journal.Info().newDigest, info.newDigest);
  EXPECT_EQ(journal.Info().saved, info.saved);
}

// Old bytes come from the journal where it saved them, from the archive elsewhere, even
// when the archive's saved stretches were written over meanwhile.
TEST_F(UndoJournalTest, ReadOldSeesTheOldArchiveAfterItWasWrittenOver) {
  ASSERT_TRUE(Write().ok());
  std::unique_ptr<CUpdatableFile> archive;
  ASSERT_TRUE(memory.OpenUpdate("/c/x.pkg", &archive).ok());
  const std::string junk(50, '#');
  ASSERT_TRUE(archive->WriteAt(0, junk.data(), 32).ok());
  ASSERT_TRUE(archive->WriteAt(100, junk.data(), 50).ok());
  ASSERT_TRUE(archive->WriteAt(290, junk.data(), 50).ok());  // and grows past the old end

  CUndoJournal journal;
  ASSERT_TRUE(journal.Open(memory, "/c/.undo_x.pkg", false).ok());
  for (const CByteRange& r : std::vector<CByteRange>{{0, 300}, {20, 100}, {140, 151}, {33, 1}}) {
    std::string got(r.size, '\0');
    ASSERT_TRUE(journal.ReadOld(*archive, r.offset, reinterpret_cast<uint8_t*>(&got[0]),
                                r.size)
                    .ok());
    EXPECT_EQ(got, old.substr(r.offset, r.size)) << r.offset;
  }
}

TEST_F(UndoJournalTest, RestoreGivesBackTheOldBytesAndSize) {
  ASSERT_TRUE(Write().ok());
  std::unique_ptr<CUpdatableFile> archive;
  ASSERT_TRUE(memory.OpenUpdate("/c/x.pkg", &archive).ok());
  ASSERT_TRUE(archive->SetSize(350).ok());
  const std::string junk(60, '#');
  ASSERT_TRUE(archive->WriteAt(100, junk.data(), 50).ok());
  ASSERT_TRUE(archive->WriteAt(290, junk.data(), 60).ok());

  CUndoJournal journal;
  ASSERT_TRUE(journal.Open(memory, "/c/.undo_x.pkg", true).ok());
  ASSERT_TRUE(journal.Restore(*archive).ok());
  EXPECT_EQ(memory.Get("/c/x.pkg"), old);
}

// A journal that is cut short or damaged is never taken for a complete one.
TEST_F(UndoJournalTest, DamagedJournalsAreRefused) {
  ASSERT_TRUE(Write().ok());
  const std::string good = memory.Get("/c/.undo_x.pkg");
  struct Case {
    const char* what;
    std::string bytes;
    bool refusedWithoutContent;  // found by the layout alone
  };
  auto flip = [&good](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };
  std::string hugeCount = good;
  hugeCount[12] = '\xff';
  hugeCount[13] = '\xff';
  hugeCount[14] = '\xff';
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"header only", good.substr(0, 128), true},
      {"last byte missing", good.substr(0, good.size() - 1), true},
      {"one byte more", good + "x", true},
      {"magic", flip(1), true},
      {"version", flip(8), true},
      {"stretch count beyond the file", hugeCount, true},
      {"stretch past the old size", flip(128 + 16 * 2 + 1), true},
      {"old size", flip(17), false},
      {"a digest", flip(50), false},
      {"saved byte", flip(128 + 48 + 40), false},
      {"checksum", flip(good.size() - 3), false},
  };
  for (const Case& c : cases) {
    memory.Put("/c/.undo_x.pkg", c.bytes);
    CUndoJournal journal;
    EXPECT_FALSE(journal.Open(memory, "/c/.undo_x.pkg", true).ok()) << c.what;
    if (c.refusedWithoutContent) {
      EXPECT_FALSE(journal.Open(memory, "/c/.undo_x.pkg", false).ok()) << c.what;
    }
  }
}

// A full disk (or any failure) while the journal is written leaves no journal at all.
TEST_F(UndoJournalTest, AFailureWhileWritingLeavesNoJournal) {
  for (CFaultFileSystem::EOp op : {CFaultFileSystem::kOpenWrite, CFaultFileSystem::kAppend,
                                   CFaultFileSystem::kSync, CFaultFileSystem::kClose,
                                   CFaultFileSystem::kReplace}) {
    faults.FailAt(op, 1);
    EXPECT_FALSE(Write().ok()) << op;
    EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/x.pkg"}) << op;
    EXPECT_EQ(memory.Get("/c/x.pkg"), old);
  }
}

// Before a byte is written back, what a restore would give (the archive now, the saved
// stretches over it, at the old size) must be exactly the old archive; an archive that is
// whole the new version is told apart; a version 1 journal cannot tell.
TEST_F(UndoJournalTest, FitTellsTheArchiveItWasWrittenForFromAnyOther) {
  const std::string fresh(350, 'N');
  info.newContent = HashBytes(fresh.data(), fresh.size());
  ASSERT_TRUE(Write().ok());
  const std::string v2 = memory.Get("/c/.undo_x.pkg");
  // The same journal in the version 1 layout: no old content hash, the digests at 48 and
  // 81 in 33-byte fields, its own checksum.
  std::string v1 = v2;
  EncodeFixed32(reinterpret_cast<uint8_t*>(&v1[8]), 1);
  std::fill(v1.begin() + 48, v1.begin() + 128, '\0');
  v1.replace(48, 32, info.oldDigest);
  v1.replace(81, 32, info.newDigest);
  const CContentHash sum = HashBytes(v1.data(), v1.size() - 16);
  v1.replace(v1.size() - 16, 16, reinterpret_cast<const char*>(sum.bytes), 16);

  std::string written = old;
  written.replace(100, 50, std::string(50, '#'));
  written += std::string(50, '#');
  struct Case {
    const char* what;
    std::string archive;
    const std::string* journal;
    EJournalFit fit;
  };
  const std::vector<Case> cases = {
      {"untouched", old, &v2, EJournalFit::kOld},
      {"stretches written over, grown", written, &v2, EJournalFit::kOld},
      {"cut into the saved tail", old.substr(0, 295), &v2, EJournalFit::kOld},
      {"new", fresh, &v2, EJournalFit::kNew},
      {"a byte outside the stretches changed", old.substr(0, 50) + "!" + old.substr(51), &v2,
       EJournalFit::kChanged},
      {"cut before the saved tail", old.substr(0, 200), &v2, EJournalFit::kChanged},
      {"version 1 over a written archive", written, &v1, EJournalFit::kUncheckable},
      {"version 1 over the new archive", fresh, &v1, EJournalFit::kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memory.Put("/c/.undo_x.pkg", *c.journal);
    memory.Put("/c/x.pkg", c.archive);
    CUndoJournal journal;
    ASSERT_TRUE(journal.Open(memory, "/c/.undo_x.pkg", true).ok());
    std::unique_ptr<CReadableFile> archive;
    ASSERT_TRUE(memory.OpenRead("/c/x.pkg", &archive).ok());
    EJournalFit fit = EJournalFit::kOld;
    ASSERT_TRUE(journal.Fit(*archive, &fit).ok());
    EXPECT_EQ(fit, c.fit);
    if (c.fit == EJournalFit::kOld) {
      // And the view reads exactly the old archive.
      CRestoredView view(journal, *archive);
      std::string got(300, '\0');
      EXPECT_EQ(view.ReadAt(0, &got[0], 400), 300);
      EXPECT_EQ(got, old);
    }
  }
}
