// The apply stage's two passes on a real folder: which entries are written and
// installed, in which order, and what a failure leaves on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "apply/apply_harness.h"
#include "apply/apply_paths.h"
#include "support/disk_tricks.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace {

// An archive entry of one block: installed by renaming, without a digest.
TestEntry OneBlockArchive(const std::string& name, const std::string& content) {
  return WholeFileEntry(name, content);
}

// An archive delta: two package blocks around a stretch of the installed archive.
TestEntry DeltaArchive(const std::string& name) {
  TestEntry e;
  e.name = name;
  e.oldDigest = std::string(32, 'a');
  e.newDigest = std::string(32, 'b');
  e.blocks = {TestBlock::Package("HEAD"), TestBlock::Local(0, 8), TestBlock::Package("TAIL")};
  return e;
}

class ApplyPatchTest : public ::testing::Test {
 protected:
  ApplyPatchTest() : faults(*DefaultFileSystem()) {}

  // A stage over the package made of `entries`, installing into `folder`.
  void Load(const std::vector<TestEntry>& entries, const std::string& folder = "") {
    apply = std::make_unique<CApplyHarness>(BuildTestPackage(entries).bytes, faults, trace,
                                            folder.empty() ? dir.path() : folder);
  }

  bool Apply(const std::vector<std::string>& names) {
    const bool ok = apply->stage.ApplyPatch(names);
    // Whatever happened, the stage leaves no installed file open.
    EXPECT_FALSE(apply->oldFile.IsOpen());
    return ok;
  }

  const CRecordingStatus& Status() const { return apply->status; }

  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> found;
    for (const std::string& f : dir.List()) {
      if (f.find(kTempPrefix) != std::string::npos) found.push_back(f);
    }
    return found;
  }

  CTempDir dir;
  CRecordingTrace trace;
  CFaultFileSystem faults;
  std::unique_ptr<CApplyHarness> apply;
};

}  // namespace

TEST_F(ApplyPatchTest, EmptyListWritesNothingAndCompletes) {
  dir.Write("a.pkg", "old a");
  Load({OneBlockArchive("a.pkg", "new a")});
  EXPECT_TRUE(Apply({}));
  EXPECT_EQ(Status().Text(), "Start Patch.....");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.pkg"});
  EXPECT_EQ(dir.Read("a.pkg"), "old a");
  EXPECT_EQ(Status().Done(), 0u);
  EXPECT_TRUE(faults.Log().empty());
}

TEST_F(ApplyPatchTest, ListNamingOnlyTheLastEntrySkipsTheOthersUntouched) {
  dir.Write("a.pkg", "0123456789");
  dir.Write("b.pkg", "abcdefghij");
  dir.Write("c.pkg", "old c");
  Load({DeltaArchive("a.pkg"), DeltaArchive("b.pkg"), OneBlockArchive("c.pkg", "new c")});
  EXPECT_TRUE(Apply({"c.pkg"})) << trace.Dump();
  EXPECT_EQ(dir.Read("c.pkg"), "new c");
  EXPECT_EQ(dir.Read("a.pkg"), "0123456789");
  EXPECT_EQ(dir.Read("b.pkg"), "abcdefghij");
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_EQ(Status().Texts(), (std::vector<std::string>{"Start Patch.....", "Patch c.pkg "}));
  EXPECT_EQ(Status().Done(), 5u);
  EXPECT_EQ(faults.Log(), (std::vector<std::string>{
                              "write " + dir.Path(".temp_c.pkg"),
                              "replace " + dir.Path(".temp_c.pkg") + " -> " + dir.Path("c.pkg")}));
}

TEST_F(ApplyPatchTest, EveryTemporaryFileIsClosedBeforeTheFirstReplacement) {
  dir.Write("a.pkg", "old a");
  Load({OneBlockArchive("a.pkg", "new a"), OneBlockArchive("b.pkg", "new b"),
        OneBlockArchive("c.pkg", "new c")});
  EXPECT_TRUE(Apply({"a.pkg", "b.pkg", "c.pkg"})) << trace.Dump();
  const std::vector<std::string> log = faults.Log();
  ASSERT_EQ(log.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(log[i].rfind("write ", 0), 0u) << log[i];
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(log[i].rfind("replace ", 0), 0u) << log[i];
  // Each file was synced and closed before any rename.
  EXPECT_EQ(faults.Calls(CFaultFileSystem::kSync), 3);
  EXPECT_EQ(faults.Calls(CFaultFileSystem::kClose), 3);
  EXPECT_EQ(dir.Read("a.pkg"), "new a");
  EXPECT_EQ(dir.Read("b.pkg"), "new b");  // a file the patch adds
  EXPECT_EQ(dir.Read("c.pkg"), "new c");
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(ApplyPatchTest, NameWithFolderPartIsWrittenBesideItsTarget) {
  dir.Write("data/x.pkg", "old x");
  Load({OneBlockArchive("data\\x.pkg", "new x"), OneBlockArchive("new/deep/y.pkg", "new y")});
  EXPECT_TRUE(Apply({"data\\x.pkg", "new/deep/y.pkg"})) << trace.Dump();
  EXPECT_EQ(dir.Read("data/x.pkg"), "new x");
  EXPECT_EQ(dir.Read("new/deep/y.pkg"), "new y");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"data/x.pkg", "new/deep/y.pkg"}));
  EXPECT_NE(
      std::find(faults.Log().begin(), faults.Log().end(), "write " + dir.Path("data\\.temp_x.pkg")),
      faults.Log().end());
}

TEST_F(ApplyPatchTest, InjectedWriteFailureFailsThatEntryOnly) {
  dir.Write("a.pkg", "old a");
  dir.Write("b.pkg", "old b");
  Load({OneBlockArchive("a.pkg", "new a"), OneBlockArchive("b.pkg", "new b")});
  faults.FailPath(CFaultFileSystem::kAppend, ".temp_a.pkg", EError::kNoSpace);
  EXPECT_FALSE(Apply({"a.pkg", "b.pkg"}));
  EXPECT_EQ(dir.Read("a.pkg"), "old a");
  EXPECT_EQ(dir.Read("b.pkg"), "new b");
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_TRUE(trace.Contains("a.pkg is not patched: cannot write the temporary file"))
      << trace.Dump();
  ASSERT_EQ(Status().Failures().size(), 1u);
  EXPECT_EQ(Status().Failures()[0].stage, ERunStage::kWrite);
  EXPECT_EQ(Status().Failures()[0].kind, EError::kNoSpace);
  EXPECT_EQ(Status().Failures()[0].name, "a.pkg");
  // Progress still counts the failed entry's package bytes.
  EXPECT_EQ(Status().Done(), 10u);
}

TEST_F(ApplyPatchTest, TargetThatCannotBeReplacedKeepsTheOldFile) {
  struct Case {
    const char* what;
    bool directoryInTheWay;
    EError kind;  // of the failure the player is told about
  };
  for (const Case c : {Case{"locked target", false, EError::kBusy},
                       Case{"folder in the way", true, EError::kIsFolder}}) {
    SCOPED_TRACE(c.what);
    CTempDir here;
    if (c.directoryInTheWay) {
      here.Write("a.pkg/keep.txt", "kept");
    } else {
      here.Write("a.pkg", "old a");
      faults.FailPath(CFaultFileSystem::kReplace, here.Path("a.pkg"),
                      EError::kBusy);  // like a sharing violation
    }
    here.Write("b.pkg", "old b");
    Load({OneBlockArchive("a.pkg", "new a"), OneBlockArchive("b.pkg", "new b")}, here.path());
    EXPECT_FALSE(Apply({"a.pkg", "b.pkg"}));
    if (c.directoryInTheWay) {
      // Seen before the first write: nothing is written at all.
      EXPECT_EQ(here.Read("a.pkg/keep.txt"), "kept");
      EXPECT_EQ(here.Read("b.pkg"), "old b");
      EXPECT_TRUE(trace.Contains("a.pkg is not patched: it cannot be replaced: "))
          << trace.Dump();
      EXPECT_TRUE(trace.Contains("a folder, not a file")) << trace.Dump();
    } else {
      // Only the rename itself fails: the other entry is still installed.
      EXPECT_EQ(here.Read("a.pkg"), "old a");
      EXPECT_EQ(here.Read("b.pkg"), "new b");
      EXPECT_TRUE(trace.Contains("a.pkg is not patched: cannot replace the installed file"))
          << trace.Dump();
    }
    for (const std::string& f : here.List()) EXPECT_EQ(f.find(kTempPrefix), std::string::npos) << f;
    ASSERT_EQ(Status().Failures().size(), 1u);
    EXPECT_EQ(Status().Failures()[0].stage, ERunStage::kReplace);
    EXPECT_EQ(Status().Failures()[0].kind, c.kind);
    EXPECT_EQ(Status().Failures()[0].name, "a.pkg");
  }
}

// A file the system refuses to change (the immutable attribute: even root cannot rename
// over it). Needs a file system and rights that allow setting the attribute.
TEST_F(ApplyPatchTest, ImmutableTargetKeepsTheOldFile) {
  dir.Write("a.pkg", "old a");
  const std::string path = dir.Path("a.pkg");
  bool supported = true;
  std::string why;
  const std::unique_ptr<CImmutableFile> immutable = MakeImmutable(path, &supported, &why);
  ASSERT_TRUE(immutable != nullptr || !supported) << why;
  if (immutable == nullptr) GTEST_SKIP() << why;

  Load({OneBlockArchive("a.pkg", "new a")});
  EXPECT_FALSE(Apply({"a.pkg"}));
  EXPECT_EQ(dir.Read("a.pkg"), "old a");
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_TRUE(trace.Contains("a.pkg is not patched: cannot replace the installed file"));
}

// A read-only file is found before the first write, so no file is replaced: the client
// is not left half patched.
TEST_F(ApplyPatchTest, ReadOnlyTargetIsFoundBeforeAnyFileIsReplaced) {
  dir.Write("a.pkg", "old a");
  dir.Write("b.pkg", "old b");
  ASSERT_TRUE(MakeReadOnly(dir.Path("b.pkg")));
  Load({OneBlockArchive("a.pkg", "new a"), OneBlockArchive("b.pkg", "new b")});
  EXPECT_FALSE(Apply({"a.pkg", "b.pkg"}));
  EXPECT_EQ(dir.Read("a.pkg"), "old a");
  EXPECT_EQ(dir.Read("b.pkg"), "old b");
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_TRUE(trace.Contains("b.pkg is not patched: it cannot be replaced: "))
      << trace.Dump();
  EXPECT_TRUE(trace.Contains("read-only")) << trace.Dump();
  EXPECT_TRUE(trace.Contains("nothing was changed")) << trace.Dump();
  ASSERT_EQ(Status().Failures().size(), 1u);
  EXPECT_EQ(Status().Failures()[0].kind, EError::kAccessDenied);
}

TEST_F(ApplyPatchTest, NamesMissingFromThePackageFailAtItsEnd) {
  dir.Write("a.pkg", "old a");
  dir.Write("b.pkg", "old b");
  Load({OneBlockArchive("a.pkg", "new a"), OneBlockArchive("b.pkg", "new b")});
  // "a.pkg" after "b.pkg" is out of package order: the walk reaches the end first.
  EXPECT_FALSE(Apply({"b.pkg", "a.pkg", "zzz.pkg"}));
  EXPECT_EQ(dir.Read("b.pkg"), "new b");
  EXPECT_EQ(dir.Read("a.pkg"), "old a");
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_TRUE(trace.Contains("a.pkg is not patched: it is not in the package"));
  EXPECT_TRUE(trace.Contains("zzz.pkg is not patched: it is not in the package"));
}

TEST_F(ApplyPatchTest, NamesMatchExactlyIncludingLetterCase) {
  dir.Write("a.pkg", "old a");
  Load({OneBlockArchive("a.pkg", "new a")});
  EXPECT_FALSE(Apply({"A.pkg"}));
  EXPECT_EQ(dir.Read("a.pkg"), "old a");
  EXPECT_TRUE(faults.Log().empty());
}

TEST(PatchStatusText, NameAndOneBlankWithinTheBuffer) {
  EXPECT_EQ(PatchStatusText("char1.pkg"), "Patch char1.pkg ");
  const std::string fits(kStatusTextBuffer - 8, 'n');  // "Patch " + name + " " = 1023
  EXPECT_EQ(PatchStatusText(fits), "Patch " + fits + " ");
  const std::string longest(1023, 'n');
  const std::string text = PatchStatusText(longest);
  EXPECT_EQ(text.size(), kStatusTextBuffer - 1);
  EXPECT_EQ(text, "Patch " + longest.substr(0, kStatusTextBuffer - 7));
}

TEST(TemporaryName, LiesBesideTheTarget) {
  EXPECT_EQ(TemporaryName("char1.pkg"), ".temp_char1.pkg");
  EXPECT_EQ(TemporaryName("data\\x.pkg"), "data\\.temp_x.pkg");
  EXPECT_EQ(TemporaryName("a/b\\c"), "a/b\\.temp_c");
}

namespace {

// Renames as asked, then says that the folder could not be flushed: the file is in place.
class CUnflushedFolders : public CFileSystemWrapper {
 public:
  using CFileSystemWrapper::CFileSystemWrapper;
  CResult Replace(const std::string& from, const std::string& to) override {
    CResult r = Target().Replace(from, to);
    if (!r.ok()) return r;
    return CResult::Error(EError::kNotDurable,
                          to + ": in place, but its folder could not be flushed: I/O error", 5);
  }
};

}  // namespace

// A replacement whose rename happened but whose folder could not be flushed installed the
// file: the entry counts as patched, and one line says what could not be confirmed.
TEST(ApplyReplacement, AFileInPlaceWhoseFolderCouldNotBeFlushedIsReportedAsPatched) {
  CMemoryFileSystem memory;
  memory.Put("/c/a.pkg", "old a");
  CUnflushedFolders files(memory);
  CRecordingTrace trace;
  CApplyHarness apply(BuildTestPackage({OneBlockArchive("a.pkg", "new a")}).bytes, files, trace,
                      "/c/");
  EXPECT_TRUE(apply.stage.ApplyPatch({"a.pkg"})) << trace.Dump();
  EXPECT_EQ(memory.Get("/c/a.pkg"), "new a");
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
  ASSERT_EQ(trace.Lines().size(), 1u) << trace.Dump();
  EXPECT_EQ(trace.Lines()[0],
            "a.pkg is patched, but the system could not confirm it is on the disk: /c/a.pkg: in "
            "place, but its folder could not be flushed: I/O error");
}
