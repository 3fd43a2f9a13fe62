// The free-space check: a run whose new files do not fit at once installs them one at a
// time; a run that does not fit even so writes nothing at all.

#include <gtest/gtest.h>

#include "apply/apply_harness.h"
#include "build/zip_writer.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/test_package.h"
#include "verify/md5.h"

namespace {

class FreeSpaceTest : public ::testing::Test {
 protected:
  // Two one-block archives (installed by renaming) and a delta whose new file is 4 bytes
  // from the package plus 1000 copied from the installed archive.
  FreeSpaceTest() {
    TestEntry delta;
    delta.name = "c.pkg";
    delta.blocks = {TestBlock::Package("HEAD"), TestBlock::Local(0, 1000)};
    package = BuildTestPackage({WholeFileEntry("a.pkg", std::string(100, 'a')),
                                WholeFileEntry("b.pkg", std::string(50, 'b')), delta});
    memory.Put("/c/a.pkg", "old a");
    memory.Put("/c/b.pkg", "old b");
  }

  bool Apply(const std::vector<std::string>& names) {
    CApplyHarness apply(package.bytes, faults, trace, "/c/");
    const bool ok = apply.stage.ApplyPatch(names);
    failures = apply.status.Failures();
    return ok;
  }

  // The writes and replacements, in order.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const std::string& line : faults.Log()) {
      if (line.rfind("write ", 0) == 0 || line.rfind("replace ", 0) == 0) steps.push_back(line);
    }
    return steps;
  }

  CTestPackage package;
  CMemoryFileSystem memory;
  CFaultFileSystem faults{memory};
  CRecordingTrace trace;
  std::vector<CRunFailure> failures;  // of the last Apply
};

}  // namespace

// a.pkg (100 bytes) replaces 5 and b.pkg (50) replaces 5: both at once need 150 bytes;
// one at a time 145 (a's 100, then the 95 it grew by and b's 50).
TEST_F(FreeSpaceTest, TooLittleSpaceEvenForOneAtATimeFailsBeforeAnyFileIsWritten) {
  memory.freeSpace = 144;
  EXPECT_FALSE(Apply({"a.pkg", "b.pkg"}));
  EXPECT_TRUE(trace.Contains("Not enough free space in /c/: the patch needs 145 bytes, "
                             "144 are free"))
      << trace.Dump();
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/a.pkg", "/c/b.pkg"}));
  EXPECT_EQ(memory.Get("/c/a.pkg"), "old a");
  EXPECT_TRUE(Steps().empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].stage, ERunStage::kFreeSpace);
  EXPECT_EQ(failures[0].kind, EError::kNoSpace);
}

TEST_F(FreeSpaceTest, WhenEveryNewFileFitsTheTwoPassesStay) {
  memory.freeSpace = 150;
  EXPECT_TRUE(Apply({"a.pkg", "b.pkg"})) << trace.Dump();
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "write /c/.temp_a.pkg", "write /c/.temp_b.pkg",
                         "replace /c/.temp_a.pkg -> /c/a.pkg",
                         "replace /c/.temp_b.pkg -> /c/b.pkg"}));
  EXPECT_FALSE(trace.Contains("one file at a time")) << trace.Dump();
}

TEST_F(FreeSpaceTest, WhenTheyDoNotFitAtOnceEachIsReplacedBeforeTheNextIsWritten) {
  memory.freeSpace = 145;
  EXPECT_TRUE(Apply({"a.pkg", "b.pkg"})) << trace.Dump();
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "write /c/.temp_a.pkg", "replace /c/.temp_a.pkg -> /c/a.pkg",
                         "write /c/.temp_b.pkg", "replace /c/.temp_b.pkg -> /c/b.pkg"}));
  EXPECT_TRUE(trace.Contains("The new files need 150 bytes at once, 145 are free in /c/: "
                             "installing one file at a time."))
      << trace.Dump();
  EXPECT_EQ(memory.Get("/c/a.pkg"), std::string(100, 'a'));
  EXPECT_EQ(memory.Get("/c/b.pkg"), std::string(50, 'b'));
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/a.pkg", "/c/b.pkg"}));
}

// One at a time, a failing entry keeps its installed file and the others still go in.
TEST_F(FreeSpaceTest, OneAtATimeAnEntryThatFailsLeavesTheOthersInstalled) {
  memory.freeSpace = 145;
  faults.FailPath(CFaultFileSystem::kAppend, ".temp_a.pkg");
  EXPECT_FALSE(Apply({"a.pkg", "b.pkg"}));
  EXPECT_EQ(memory.Get("/c/a.pkg"), "old a");
  EXPECT_EQ(memory.Get("/c/b.pkg"), std::string(50, 'b'));
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/a.pkg", "/c/b.pkg"}));
}

TEST_F(FreeSpaceTest, OnlyListedEntriesCountAndLocalBlocksCountInFull) {
  memory.freeSpace = 50;
  EXPECT_TRUE(Apply({"b.pkg"})) << trace.Dump();
  EXPECT_EQ(memory.Get("/c/b.pkg"), std::string(50, 'b'));
  EXPECT_EQ(memory.Get("/c/a.pkg"), "old a");

  // c.pkg is not installed: nothing is given back when it is replaced.
  memory.freeSpace = 1003;
  EXPECT_FALSE(Apply({"c.pkg"}));
  EXPECT_TRUE(trace.Contains("needs 1004 bytes, 1003 are free")) << trace.Dump();
  EXPECT_FALSE(memory.Exists("/c/.temp_c.pkg"));
}

TEST_F(FreeSpaceTest, ExactFitIsEnough) {
  memory.freeSpace = 150;
  EXPECT_TRUE(Apply({"a.pkg", "b.pkg"})) << trace.Dump();
  EXPECT_EQ(memory.Get("/c/a.pkg"), std::string(100, 'a'));
}

TEST(PeakSpaceOf, TheLargestOfWhatEachNeedsOnTopOfWhatTheEarlierOnesKept) {
  EXPECT_EQ(PeakSpaceOf({}), 0u);
  EXPECT_EQ(PeakSpaceOf({{100, 0}, {300, 0}, {200, 0}}), 300u);
  EXPECT_EQ(PeakSpaceOf({{100, 100}, {50, 50}}), 150u);
  EXPECT_EQ(PeakSpaceOf({{10, 90}, {100, 0}, {5, 0}}), 190u);
}

TEST(NewBytesOf, SumsTheNewFileSizesOfTheListedEntries) {
  TestEntry delta;
  delta.name = "c.pkg";
  delta.blocks = {TestBlock::Package("HEAD"), TestBlock::Local(0, 1000)};
  const CTestPackage p =
      BuildTestPackage({WholeFileEntry("a.pkg", std::string(100, 'a')), delta});
  CApplyHarness apply(p.bytes, *DefaultFileSystem(), *DefaultTrace(), "/unused/");
  EXPECT_EQ(NewBytesOf(apply.index(), {}), 0u);
  EXPECT_EQ(NewBytesOf(apply.index(), {"c.pkg"}), 1004u);
  EXPECT_EQ(NewBytesOf(apply.index(), {"c.pkg", "a.pkg", "absent.pkg"}), 1104u);
}

// Temporary files a killed run left hold space this run would free anyway: they count as
// free, and they go (those of entries this run does not list too) once the run proceeds.
TEST_F(FreeSpaceTest, LeftoverTemporaryFilesCountAsFreeAndAreRemoved) {
  memory.Put("/c/.temp_a.pkg", std::string(60, 'x'));
  memory.Put("/c/.temp_b.pkg.zip", std::string(30, 'y'));
  memory.Put("/c/.temp_c.pkg", std::string(10, 'z'));  // c.pkg is not listed
  memory.freeSpace = 150 - 100;
  EXPECT_TRUE(Apply({"a.pkg", "b.pkg"})) << trace.Dump();
  EXPECT_TRUE(trace.Contains("Removed 3 temporary files an earlier run left (100 bytes).")) << trace.Dump();
  EXPECT_FALSE(trace.Contains("one file at a time")) << trace.Dump();
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/a.pkg", "/c/b.pkg"}));
  EXPECT_EQ(memory.Get("/c/a.pkg"), std::string(100, 'a'));

  // A run that cannot fit even so changes nothing, leftovers included.
  memory.Put("/c/a.pkg", "old a");
  memory.Put("/c/.temp_c.pkg", std::string(10, 'z'));
  memory.freeSpace = 1003 - 10 - 1;
  EXPECT_FALSE(Apply({"c.pkg"}));
  EXPECT_TRUE(trace.Contains("needs 1004 bytes, 1002 are free")) << trace.Dump();
  EXPECT_TRUE(memory.Exists("/c/.temp_c.pkg"));
}

// A delivered file is unpacked beside its zip: for a moment both exist.
TEST(FreeSpaceOfDeliveredFiles, TheZipAndTheUnpackedFileAreCountedTogether) {
  CMemoryFileSystem memory;
  const std::string content(5000, 'r');  // deflates to far fewer bytes
  memory.Put("/src/readme.txt", content);
  ASSERT_TRUE(WriteSingleMemberZip(memory, "/src/readme.txt", "readme.txt", "/src/zip").ok());
  const std::string zip = memory.Get("/src/zip");
  const CTestPackage package = BuildTestPackage(
      {WholeFileEntry("readme.txt", zip, DigestBytes(content.data(), content.size()))});
  memory.Put("/c/readme.txt", "old");
  const uint64_t both = zip.size() + content.size();
  for (uint64_t free : {both - 1, both}) {
    SCOPED_TRACE(free);
    memory.freeSpace = free;
    CRecordingTrace trace;
    CApplyHarness apply(package.bytes, memory, trace, "/c/");
    EXPECT_EQ(apply.stage.ApplyPatch({"readme.txt"}), free == both) << trace.Dump();
    if (free < both) {
      EXPECT_TRUE(trace.Contains("the patch needs " + std::to_string(both) + " bytes"))
          << trace.Dump();
      EXPECT_EQ(memory.Get("/c/readme.txt"), "old");
    } else {
      EXPECT_EQ(memory.Get("/c/readme.txt"), content);
    }
  }
  EXPECT_EQ(TwoPassPeakOf({{0, 0, 100, 0, 0}, {0, 0, 30, 500, 0}, {0, 0, 20, 40, 0}}), 660u);
  // Replaced files give their space back before the later ones are unpacked.
  EXPECT_EQ(TwoPassPeakOf({{0, 0, 100, 0, 90}, {0, 0, 30, 500, 0}, {0, 0, 20, 40, 600}}), 570u);
}
