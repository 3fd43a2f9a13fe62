// The pre-patch comparison: which entries are compared, what is asked and traced, the
// names it yields and the progress total, and archives that are already patched.

#include "verify/patch_file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/install_folder.h"
#include "package/package_check.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "support/test_package.h"

namespace {

// Passed only as the owner of any question; MissingArchiveIsAskedAboutAndYesLeavesItOut checks
// that the question carries it back unchanged.
WindowHandle const kWindow = reinterpret_cast<WindowHandle>(0x5151);
// The exact text of every question the comparison asks, whether the archive is missing, damaged or
// differs; the tests compare it byte for byte.
const char kQuestion[] = "This file is different with PatchFile.\nDo you want to continue patch ?";

// An archive entry: a new header from the package and one stretch of the installed
// archive, with `extra` package bytes so that entries have different data sizes.
TestEntry ArchiveEntry(const std::string& name, const std::string& oldDigest,
                       const std::string& newDigest = std::string(32, 'e'), size_t extra = 0) {
  TestEntry e;
  e.name = name;
  e.oldDigest = oldDigest;
  e.newDigest = newDigest;
  // Only the package block counts towards DataSize, so extra = 5 gives an entry of 37 bytes and
  // extra = 0 gives 32; the local block counts nothing.
  e.blocks = {TestBlock::Package(std::string(32 + extra, 'H')), TestBlock::Local(32, 1000)};
  return e;
}

// Sums the sizes of the package blocks only, which is what the tests expect GetTotalBytes to add
// for each entry the comparison reads: ArchiveEntry with extra = 17 gives 32 + 17 = 49.
uint32_t DataSize(const TestEntry& e) {
  uint32_t n = 0;
  for (const TestBlock& b : e.blocks) {
    if (b.fromPackage) n += b.size;
  }
  return n;
}

class PatchFileListTest : public ::testing::Test {
 protected:
  // Every file call of the platform goes through faulty, which wraps memory, so opens can be
  // counted and failed. The comparison looks for archives under the global g_installFolder. The
  // destructor clears it so that no later test inherits it.
  PatchFileListTest() : faulty(memory) {
    fake.files = &faulty;
    g_installFolder = "/client/";
  }
  ~PatchFileListTest() override { g_installFolder.clear(); }

  // Installs an archive and returns its index digest.
  std::string Install(const std::string& name, const std::vector<std::string>& records) {
    // The digest returned is the MD5 of the archive's index alone, not of the whole file. Passing
    // it as an entry's old digest makes that entry match what is installed.
    const CTestArchive a = BuildTestArchive(records);
    memory.Put("/client/" + name, a.bytes);
    return Md5Of(a.index);
  }

  bool Compare(CPatchFileList& list, const std::vector<TestEntry>& entries) {
    package = BuildTestPackage(entries);
    return list.CompareLocalFiles(kWindow, package.bytes.data(),
                                  static_cast<uint32_t>(package.bytes.size()));
  }

  static std::vector<std::string> Names(const CPatchFileList& list) {
    std::vector<std::string> names;
    list.CopyNames(names);
    return names;
  }

  CMemoryFileSystem memory;
  CFaultFileSystem faulty;
  CFakePlatform fake;
  CTestPackage package;
};

}  // namespace

// Even with no entries, the start line is traced and the call succeeds with a total of 0.
TEST_F(PatchFileListTest, EmptyPackageGivesNoNamesNoTotalAndOneTraceLine) {
  CPatchFileList list(fake.Get());
  EXPECT_TRUE(Compare(list, {}));
  EXPECT_TRUE(Names(list).empty());
  EXPECT_EQ(list.GetTotalBytes(), 0u);
  EXPECT_EQ(fake.trace.Lines(), std::vector<std::string>{"To Compare File Start .."});
}

TEST_F(PatchFileListTest, MatchingArchivesAreAllTakenInOrderWithoutAQuestion) {
  // No question is expected, so the entry named with a backslash must be found at
  // /client/data/map.pkg. The whole-file entry is taken without being opened or traced.
  const std::vector<TestEntry> entries = {
      ArchiveEntry("char1.pkg", Install("char1.pkg", {"one", "two"}), std::string(32, 'e'), 5),
      WholeFileEntry("MRClient.exe", "zip bytes"),
      ArchiveEntry("data\\map.pkg", Install("data/map.pkg", {"map"}), std::string(32, 'e'), 17),
      ArchiveEntry("sound.pkg", Install("sound.pkg", {}), std::string(32, 'e'), 0),
  };
  CPatchFileList list(fake.Get());
  ASSERT_TRUE(Compare(list, entries)) << fake.trace.Dump();

  // Names keep package order, and the whole-file entry sits among the archives.
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"char1.pkg", "MRClient.exe", "data\\map.pkg", "sound.pkg"}));
  // The total counts every entry, including the whole file: 37 for char1.pkg, 49 for data\map.pkg
  // and 32 for sound.pkg, plus the whole file's package bytes.
  uint32_t total = 0;
  for (const TestEntry& e : entries) total += DataSize(e);
  EXPECT_EQ(list.GetTotalBytes(), total);
  EXPECT_TRUE(fake.ui.Questions().empty());
  // There is one compared line for each archive and none for MRClient.exe.
  EXPECT_EQ(fake.trace.Lines(),
            (std::vector<std::string>{"To Compare File Start ..", "char1.pkg file is compared..",
                                      "data\\map.pkg file is compared..",
                                      "sound.pkg file is compared.."}));
  // None of the installed indexes has the new digest, so nothing counts as already patched.
  EXPECT_EQ(list.GetPatchedBytes(), 0u);
}

TEST_F(PatchFileListTest, MissingArchiveIsAskedAboutAndYesLeavesItOut) {
  // char1.pkg is never installed. The other two are, so the folder counts as the client's, and the
  // missing archive is asked about rather than refused outright.
  const std::vector<TestEntry> entries = {
      ArchiveEntry("char0.pkg", Install("char0.pkg", {"zero"})),
      ArchiveEntry("char1.pkg", std::string(32, 'a'), std::string(32, 'b'), 40),
      ArchiveEntry("char2.pkg", Install("char2.pkg", {"two"})),
  };
  // Answers are used in order, one for each question; this one Yes is used by the question about
  // char1.pkg.
  fake.ui.answers = {true};
  CPatchFileList list(fake.Get());
  ASSERT_TRUE(Compare(list, entries));

  EXPECT_EQ(Names(list), (std::vector<std::string>{"char0.pkg", "char2.pkg"}));
  // The entry left out still counts towards the total.
  EXPECT_EQ(list.GetTotalBytes(),
            DataSize(entries[0]) + DataSize(entries[1]) + DataSize(entries[2]));
  // A question carries the window, the fixed text and the entry's name as its caption.
  const auto questions = fake.ui.Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].owner, kWindow);
  EXPECT_EQ(questions[0].text, kQuestion);
  EXPECT_EQ(questions[0].caption, "char1.pkg");
  const auto lines = fake.trace.Lines();
  // The five lines are the start line, a compared line for each of the three entries, and the
  // missing-file line, which comes straight after the compared line of its own entry.
  ASSERT_EQ(lines.size(), 5u) << fake.trace.Dump();
  EXPECT_EQ(lines[2], "char1.pkg file is compared..");
  EXPECT_EQ(lines[3], "LocalFile: /client/char1.pkg is not exist!!");
  EXPECT_EQ(lines[4], "char2.pkg file is compared..");
}

TEST_F(PatchFileListTest, NoOnTheThirdEntryStopsBeforeReadingTheRest) {
  const std::vector<TestEntry> entries = {
      ArchiveEntry("a.pkg", Install("a.pkg", {"a"}), std::string(32, 'e'), 1),
      ArchiveEntry("b.pkg", std::string(32, '1'), std::string(32, 'e'), 2),  // differs: Yes
      ArchiveEntry("c.pkg", std::string(32, '2'), std::string(32, 'e'), 3),  // differs: No
      ArchiveEntry("d.pkg", Install("d.pkg", {"d"}), std::string(32, 'e'), 4),
  };
  // Both archives are present, but the digests of their indexes are not the entries' old digests,
  // so each is asked about as different rather than missing.
  Install("b.pkg", {"not the version the patch expects"});
  Install("c.pkg", {"nor this one"});
  // Yes for b.pkg and No for c.pkg.
  fake.ui.answers = {true, false};
  CPatchFileList list(fake.Get());
  // A No makes CompareLocalFiles return false at once.
  EXPECT_FALSE(Compare(list, entries));

  const auto questions = fake.ui.Questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].caption, "b.pkg");
  EXPECT_EQ(questions[1].caption, "c.pkg");
  // The fourth record was never read: not in the total, not compared, not opened.
  EXPECT_EQ(list.GetTotalBytes(),
            DataSize(entries[0]) + DataSize(entries[1]) + DataSize(entries[2]));
  EXPECT_FALSE(fake.trace.Contains("d.pkg")) << fake.trace.Dump();
  // The three opens are those of a.pkg, b.pkg and c.pkg.
  EXPECT_EQ(faulty.Calls(CFaultFileSystem::kOpenRead), 3);
  // b.pkg was answered Yes and is still left out, like char1.pkg in the missing-archive test.
  EXPECT_EQ(Names(list), std::vector<std::string>{"a.pkg"});
}

TEST_F(PatchFileListTest, EntriesThatAreNotDeltasOfAnInstalledArchiveAreTakenUntested) {
  // None of these opens a file, traces a line or asks, whatever is installed.
  const struct {
    const char* what;
    TestEntry entry;
  } kCases[] = {
      {"upper-case extension", ArchiveEntry("CHAR1.PKG", std::string(32, '1'))},
      {"mixed-case extension", ArchiveEntry("char1.Pkg", std::string(32, '1'))},
      {"empty old digest", ArchiveEntry("char1.pkg", "")},
      {"whole-file entry named like an archive",
       WholeFileEntry("char1.pkg", "zip", std::string(32, '1'))},
      {"no extension", ArchiveEntry("char1", std::string(32, '1'))},
      {"dot only in the folder part", ArchiveEntry("data.pkg\\char1", std::string(32, '1'))},
      {"another extension", ArchiveEntry("char1.pkgx", std::string(32, '1'))},
  };
  // Taken together, the cases show that only an archive entry whose last name part ends in a
  // lower-case ".pkg", and whose old digest is not empty, is compared. Each case gets its own
  // platform and file system, so open counts and trace lines belong to that case alone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CFakePlatform local;
    CMemoryFileSystem files;
    CFaultFileSystem watched(files);
    local.files = &watched;
    CPatchFileList list(local.Get());
    // Nothing is installed, so an entry that was compared could not pass quietly. Success with no
    // open shows that each entry was passed over.
    const CTestPackage p = BuildTestPackage({c.entry});
    ASSERT_TRUE(
        list.CompareLocalFiles(kWindow, p.bytes.data(), static_cast<uint32_t>(p.bytes.size())));
    std::vector<std::string> names;
    list.CopyNames(names);
    EXPECT_EQ(names, std::vector<std::string>{c.entry.name});
    // An untested entry still adds its package bytes to the total.
    EXPECT_EQ(list.GetTotalBytes(), DataSize(c.entry));
    EXPECT_EQ(watched.Calls(CFaultFileSystem::kOpenRead), 0);
    EXPECT_TRUE(local.ui.Questions().empty());
    EXPECT_EQ(local.trace.Lines(), std::vector<std::string>{"To Compare File Start .."});
  }
}

TEST_F(PatchFileListTest, ArchiveAlreadyAtTheNewVersionIsLeftOutWithoutAQuestion) {
  // The installed index already has the new digest, and its old digest of 'a's cannot match it.
  const std::string newDigest = Install("char1.pkg", {"the new index"});
  const std::vector<TestEntry> entries = {
      ArchiveEntry("char1.pkg", std::string(32, 'a'), newDigest, 64),
      ArchiveEntry("char2.pkg", Install("char2.pkg", {"old"}), std::string(32, 'e'), 8),
  };
  CPatchFileList list(fake.Get());
  ASSERT_TRUE(Compare(list, entries));

  EXPECT_EQ(Names(list), std::vector<std::string>{"char2.pkg"});
  EXPECT_TRUE(fake.ui.Questions().empty());
  // An already patched archive counts in both figures: 96 patched, and 96 + 40 = 136 in the total.
  // It is left out of the names without a question.
  EXPECT_EQ(list.GetPatchedBytes(), DataSize(entries[0]));
  EXPECT_EQ(list.GetTotalBytes(), DataSize(entries[0]) + DataSize(entries[1]));
  // The "already patched" line follows the entry's own compared line.
  EXPECT_EQ(
      fake.trace.Lines(),
      (std::vector<std::string>{"To Compare File Start ..", "char1.pkg file is compared..",
                                "char1.pkg is already patched..", "char2.pkg file is compared.."}));
}

TEST_F(PatchFileListTest, MissingArchiveIsNeverTakenAsPatchedEvenWithAnEmptyNewDigest) {
  // char2.pkg is there: the folder is the client's, and the missing archive is asked about.
  const std::vector<TestEntry> entries = {ArchiveEntry("char1.pkg", std::string(32, 'a'), ""),
                                          ArchiveEntry("char2.pkg", Install("char2.pkg", {"2"}))};
  fake.ui.answers = {true};
  CPatchFileList list(fake.Get());
  ASSERT_TRUE(Compare(list, entries));
  EXPECT_EQ(fake.ui.Questions().size(), 1u);
  EXPECT_EQ(list.GetPatchedBytes(), 0u);
  EXPECT_FALSE(fake.trace.Contains("already patched")) << fake.trace.Dump();
}

// When the installed index matches both digests, the old digest decides: the entry is kept for
// patching and nothing counts as patched.
TEST_F(PatchFileListTest, OldDigestWinsWhenBothDigestsMatch) {
  const std::string digest = Install("same.pkg", {"unchanged index"});
  CPatchFileList list(fake.Get());
  ASSERT_TRUE(Compare(list, {ArchiveEntry("same.pkg", digest, digest)}));
  EXPECT_EQ(Names(list), std::vector<std::string>{"same.pkg"});
  EXPECT_EQ(list.GetPatchedBytes(), 0u);
}

TEST_F(PatchFileListTest, DamagedInstalledArchiveIsAskedAbout) {
  const CTestArchive a = BuildTestArchive({"alpha", "beta"});
  const std::string digest = Md5Of(a.index);
  // The archive's bytes end with the index, so cutting the last 2 bytes damages the index while
  // the digest expected is that of the intact one.
  memory.Put("/client/char1.pkg", a.bytes.substr(0, a.bytes.size() - 2));
  // A No to the damage question ends the comparison with false.
  fake.ui.answers = {false};
  CPatchFileList list(fake.Get());
  EXPECT_FALSE(Compare(list, {ArchiveEntry("char1.pkg", digest, digest)}));
  EXPECT_EQ(fake.ui.Questions().size(), 1u);
  EXPECT_TRUE(fake.trace.Contains("LocalFile: /client/char1.pkg is damaged")) << fake.trace.Dump();
}

TEST_F(PatchFileListTest, PackageThatBreaksARuleIsRefusedBeforeAnyComparison) {
  // Not a package that the loader lets through: without an index of its own, the
  // comparison checks the package first.
  CTestPackage p = BuildTestPackage(
      {ArchiveEntry("a.pkg", Install("a.pkg", {"a"})), WholeFileEntry("b.dll", "zip")});
  // Cutting the package 500 bytes after the second record begins makes entry 1, counted from 0,
  // run past the end.
  p.bytes.resize(p.recordOffsets[1] + 500);
  CPatchFileList list(fake.Get());
  // Built without an index, the list checks the package itself. The refusal is the only trace
  // line, before even the start line.
  EXPECT_FALSE(
      list.CompareLocalFiles(kWindow, p.bytes.data(), static_cast<uint32_t>(p.bytes.size())));
  EXPECT_EQ(fake.trace.Lines(),
            std::vector<std::string>{
                "invalid package: entry 1: entry record runs past the end of the package"});
  EXPECT_TRUE(Names(list).empty());
  EXPECT_TRUE(fake.ui.Questions().empty());
}

// Given the loader's index, the comparison takes every entry from it and does not read
// the package again.
TEST_F(PatchFileListTest, WithAnIndexTheEntriesComeFromTheIndex) {
  const std::vector<TestEntry> entries = {
      ArchiveEntry("char1.pkg", Install("char1.pkg", {"one"})),
      WholeFileEntry("MRClient.exe", "zip bytes"),
  };
  package = BuildTestPackage(entries);
  // ValidatePackage yields an index that the list can take in place of the bytes.
  const CPackageCheck check = ValidatePackage(package.bytes.data(), package.bytes.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  CPatchFileList list(fake.Get(), check.index);
  // No package bytes are given at all, so the names and total can only come from the index.
  ASSERT_TRUE(list.CompareLocalFiles(kWindow, nullptr, 0)) << fake.trace.Dump();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"char1.pkg", "MRClient.exe"}));
  EXPECT_EQ(list.GetTotalBytes(), DataSize(entries[0]) + DataSize(entries[1]));
  EXPECT_EQ(fake.trace.Lines(),
            (std::vector<std::string>{"To Compare File Start ..", "char1.pkg file is compared.."}));
}

// A folder that holds not one of the archives the patch compares is not this client's:
// nothing is asked (a Yes would write every whole file into it) and the run ends.
TEST_F(PatchFileListTest, AFolderWithoutAnyOfTheComparedArchivesIsRefusedWithoutAQuestion) {
  // The folder is not empty, but it holds none of the archives the patch compares.
  memory.Put("/client/readme.txt", "another game's file");
  const std::vector<TestEntry> entries = {
      ArchiveEntry("char1.pkg", std::string(32, 'a')),
      WholeFileEntry("client.exe", "zip"),
      ArchiveEntry("map1.pkg", std::string(32, 'b')),
  };
  // Answers are queued so that a question, if one were asked, would get a Yes; the test expects
  // none to be asked.
  fake.ui.answers = {true, true};
  CPatchFileList list(fake.Get());
  EXPECT_FALSE(Compare(list, entries));
  EXPECT_TRUE(fake.ui.Questions().empty());
  EXPECT_TRUE(Names(list).empty());
  // The count of 2 is of the archive entries only; client.exe is not counted.
  EXPECT_TRUE(fake.trace.Contains("None of the 2 archives this patch changes is in /client/: it "
                                  "is not this client's install folder. Nothing was changed."))
      << fake.trace.Dump();
  // The folder is refused before any archive is opened for reading.
  EXPECT_EQ(faulty.Calls(CFaultFileSystem::kOpenRead), 0);

  // One of them there: the other is asked about, as always.
  CFakePlatform withOne;
  // A fresh platform keeps this run's questions apart from the first run's, while the same memory
  // and wrapper hold the installed files.
  withOne.files = &faulty;
  withOne.ui.answers = {true, true};
  // With map1.pkg present but different and char1.pkg missing, both are asked about, and each Yes
  // leaves its archive out.
  Install("map1.pkg", {"some other version"});
  CPatchFileList again(withOne.Get());
  // This reuses the package built by the first Compare.
  EXPECT_TRUE(again.CompareLocalFiles(kWindow, package.bytes.data(),
                                      static_cast<uint32_t>(package.bytes.size())));
  EXPECT_EQ(withOne.ui.Questions().size(), 2u);
  EXPECT_EQ(Names(again), std::vector<std::string>{"client.exe"});
}
