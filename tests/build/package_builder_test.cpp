/*
 * Tests for BuildPackage. The fixture writes an "old" and a "new" client folder from
 * MakeSampleClient(7). Build points CBuildOptions at those folders, Load reads the output back,
 * ValidatePackage indexes it, and Apply runs one CPatchRun on a fake platform over a copy of the
 * old client. The tests check which entries the package holds, and that applying it gives the new
 * client byte for byte. StrictWalk reads the raw record layout by itself, so the checksum area can
 * be shown to be invisible to a plain reader. Other tests cover determinism, cleanup after a
 * failed build, refused file names and identical folders.
 */
#include "build/package_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/coding.h"
#include "build/file_digests.h"
#include "package/entry_checksums.h"
#include "support/sample_client.h"
#include "package/package_check.h"
#include "run/patch_run.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "verify/md5.h"

namespace {

class PackageBuilderTest : public ::testing::Test {
 protected:
  // The constructor body runs after dir and client are built, so both old/ and new/ exist on disk
  // before any test body runs, and every test starts from its own temp folder.
  PackageBuilderTest() : client(MakeSampleClient(7)) {
    WriteClient(dir, "old", client.oldFiles);
    WriteClient(dir, "new", client.newFiles);
  }

  // Each call makes a fresh CFileDigests. Two Build calls in one test do not share a digest
  // object.
  CResult Build(const std::string& output, CBuildReport* report) {
    CBuildOptions options;
    options.oldFolder = dir.Path("old");
    options.newFolder = dir.Path("new");
    options.output = output;
    CFileDigests digests(*DefaultFileSystem());
    return BuildPackage(*DefaultFileSystem(), digests, options, report);
  }

  // Reads the whole file as raw bytes. If the file cannot be opened, the stream fails at once and
  // the result is an empty vector.
  std::vector<uint8_t> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // One patch run of `package` over dir.Path(folder), answering every question with
  // `answer`. Returns the posted result.
  uintptr_t Apply(const std::vector<uint8_t>& package, const std::string& folder) {
    CFakePlatform fake;
    fake.package.bytes = package;
    CPatchRun run(fake.Get());
    run.PresetInstallFolder(dir.Path(folder) + "/");
    // The run posts its result to the fake UI under kResultMessage. WaitForResult blocks until
    // that post arrives, so the checks below see the final state.
    EXPECT_TRUE(run.Start(nullptr, kResultMessage));
    EXPECT_TRUE(fake.ui.WaitForResult());
    run.FinishOrExit(1);
    const auto posted = fake.ui.PostedResults();
    // Exactly one result must be posted and no question asked. The fake's trace is dumped on
    // failure to show how the run went.
    EXPECT_EQ(posted.size(), 1u) << fake.trace.Dump();
    EXPECT_TRUE(fake.ui.Questions().empty()) << fake.trace.Dump();
    // Returns kResultFailed when nothing was posted, so the caller's comparison fails instead of
    // reading an empty vector.
    return posted.empty() ? kResultFailed : posted[0].wParam;
  }

  CTempDir dir;
  CSampleClient client;
};

TEST_F(PackageBuilderTest, BuildThenApplyGivesTheNewClientByteForByte) {
  CBuildReport report;
  const CResult r = Build(dir.Path("patch.pkgdata"), &report);
  ASSERT_TRUE(r.ok()) << r.message();
  const std::vector<uint8_t> package = Load(dir.Path("patch.pkgdata"));
  // The report's size must match the bytes actually written.
  EXPECT_EQ(report.packageSize, package.size());

  const CPackageCheck check = ValidatePackage(package.data(), package.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  std::map<std::string, CPackageEntryInfo> entries;
  // Indexing by name lets the checks below look entries up directly. A repeated name would keep
  // only the last entry and show up in the size check.
  for (const CPackageEntryInfo& e : check.index.entries) entries[e.name] = e;
  // Unchanged files are left out; names use the client's folder separator.
  EXPECT_EQ(entries.count("sound.pkg"), 0u);
  EXPECT_EQ(entries.count("config.ini"), 0u);
  EXPECT_EQ(report.unchanged, 2u);
  // Of the client's files, 2 are unchanged and left out, and the rest, minus the old-only one,
  // give 8 entries.
  EXPECT_EQ(entries.size(), 8u);
  ASSERT_EQ(entries.count("data\\map2.pkg"), 1u);
  ASSERT_EQ(entries.count("bin\\render.dll"), 1u);
  // Archives present in both versions are deltas that mostly copy the installed archive.
  const CPackageEntryInfo& map2 = entries["data\\map2.pkg"];
  // A delta that reuses the installed archive shows up as many local blocks (over 30) and little
  // carried data (under 2000 bytes).
  EXPECT_GT(map2.localBlocks, 30u);
  EXPECT_LT(map2.dataSize, 2000u);
  EXPECT_EQ(map2.oldDigest,
            ArchiveDigestOfFile(*DefaultFileSystem(), dir.Path("old/data/map2.pkg"), nullptr));
  EXPECT_EQ(map2.newDigest,
            ArchiveDigestOfFile(*DefaultFileSystem(), dir.Path("new/data/map2.pkg"), nullptr));
  const CPackageEntryInfo& char1 = entries["char1.pkg"];
  // The bound adds up to 12600 bytes, and the delta for char1.pkg must stay below it.
  EXPECT_LT(char1.dataSize, 4500u + 100 + 7000 + 1000);
  // A new archive is verified by its new digest; there is nothing to compare before.
  EXPECT_EQ(entries["extra.pkg"].oldDigest, "");
  EXPECT_NE(entries["extra.pkg"].newDigest, "");
  // Even a small archive is split into more than one block.
  EXPECT_GT(entries["tiny.pkg"].blockCount, 1u);
  // Other files travel whole, their oldDigest the MD5 of the new content.
  EXPECT_EQ(entries["client.exe"].blockCount, 1u);
  EXPECT_EQ(entries["client.exe"].oldDigest, DigestBytes(client.newFiles["client.exe"].data(),
                                                         client.newFiles["client.exe"].size()));
  EXPECT_EQ(entries["client.exe"].newDigest, "");
  // A file only in the old folder is reported but gets no entry.
  ASSERT_EQ(report.oldOnly.size(), 1u);
  EXPECT_EQ(report.oldOnly[0], "retired.dat");

  WriteClient(dir, "install", client.oldFiles);
  EXPECT_EQ(Apply(package, "install"), kResultCompleted);
  std::map<std::string, std::string> expected = client.newFiles;
  expected["retired.dat"] = client.oldFiles["retired.dat"];  // a package cannot remove it
  const std::map<std::string, std::string> installed = ReadClient(dir, "install");
  // Comparing the sizes catches extra files in the install folder, which the loop below would not
  // see.
  EXPECT_EQ(installed.size(), expected.size());
  for (const auto& f : expected) {
    auto it = installed.find(f.first);
    ASSERT_NE(it, installed.end()) << f.first;
    EXPECT_TRUE(it->second == f.second) << f.first << " differs from the new version";
  }
}

TEST_F(PackageBuilderTest, EveryEntryCarriesTheChecksumsOfItsNewFile) {
  CBuildReport report;
  ASSERT_TRUE(Build(dir.Path("patch.pkgdata"), &report).ok());
  const std::vector<uint8_t> package = Load(dir.Path("patch.pkgdata"));
  const CPackageCheck check = ValidatePackage(package.data(), package.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  EXPECT_EQ(check.index.entries.size(), 8u);
  for (const CPackageEntryInfo& e : check.index.entries) {
    SCOPED_TRACE(e.name);
    // Present, verified by the validation, and what the record holds.
    EXPECT_TRUE(e.hasChecksums);
    CEntryChecksums sums;
    // Reads the checksum area straight from the entry's record, so the record itself is checked,
    // not only the validator's copy.
    ASSERT_EQ(ReadEntryChecksums(package.data() + e.recordOffset, &sums),
              EChecksumState::kPresent);
    EXPECT_TRUE(sums.entryHash == e.checksums.entryHash);
    // The file the entry builds: for a whole-file entry the extracted file, not its zip.
    std::string relative = e.name;
    // Entry names use backslashes, while newFiles keys use slashes. The at() call throws, and so
    // fails the test, if an entry names no new file.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string& content = client.newFiles.at(relative);
    ASSERT_TRUE(sums.hasNewFile);
    EXPECT_EQ(sums.newFileSize, content.size());
    EXPECT_TRUE(sums.contentHash == HashBytes(content.data(), content.size()));
  }
}

// A reader that follows the package format to the letter and nothing else: what it sees
// of each entry.
struct CStrictEntry {
  std::string name, oldDigest, newDigest;
  uint32_t dataSize = 0;
  std::vector<std::string> blocks;  // "P<size>:<bytes>" or "L<offset>+<size>"

  // Compares only what the strict reader can see, so packages that differ only in their checksum
  // bytes compare equal.
  bool operator==(const CStrictEntry& o) const {
    return name == o.name && oldDigest == o.oldDigest && newDigest == o.newDigest &&
           dataSize == o.dataSize && blocks == o.blocks;
  }
};

// Walks the layout with fixed offsets. A 4-byte entry count comes first, then each record: the
// name in 1024 bytes, two 33-byte digests at 1024 and 1057, dataSize at 1092, blockCount at 1096,
// then 12-byte block headers from 1100. In each header, byte 0 flags carried data, +4 is the
// offset and +8 the size. The next record starts where the first block's data ends. For example, a
// first block at offset 2000 with dataSize 500 puts the next record at 2500.
std::vector<CStrictEntry> StrictWalk(const std::vector<uint8_t>& p) {
  std::vector<CStrictEntry> entries;
  auto text = [&](uint64_t at, size_t width) {
    const char* s = reinterpret_cast<const char*>(p.data() + at);
    // strnlen stops at the first NUL or at the field width, so bytes after a NUL never reach the
    // strict reader. This is what lets zeroed and filled checksum areas read the same.
    return std::string(s, strnlen(s, width));
  };
  const uint32_t count = DecodeFixed32(p.data());
  uint64_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    CStrictEntry e;
    e.name = text(at, 1024);
    e.oldDigest = text(at + 1024, 33);
    e.newDigest = text(at + 1057, 33);
    e.dataSize = DecodeFixed32(p.data() + at + 1092);
    const uint32_t blockCount = DecodeFixed32(p.data() + at + 1096);
    uint64_t next = 0;
    for (uint32_t b = 0; b < blockCount; ++b) {
      const uint8_t* h = p.data() + at + 1100 + 12 * b;
      const uint32_t offset = DecodeFixed32(h + 4);
      const uint32_t size = DecodeFixed32(h + 8);
      // A non-zero flag means the bytes are carried in the package, read at their absolute offset.
      // A zero flag means a copy from the installed file, shown as offset and size.
      if (h[0] != 0) {
        e.blocks.push_back("P" + std::to_string(size) + ":" +
                           std::string(p.begin() + offset, p.begin() + offset + size));
        if (b == 0) next = uint64_t{offset} + e.dataSize;
      } else {
        e.blocks.push_back("L" + std::to_string(offset) + "+" + std::to_string(size));
      }
    }
    entries.push_back(e);
    at = next;
  }
  // The walk must land exactly on the end of the file. Trailing bytes or an overrun both fail.
  EXPECT_EQ(at, p.size());
  return entries;
}

TEST_F(PackageBuilderTest, AStrictReaderSeesTheSameEntriesWithAndWithoutChecksums) {
  CBuildReport report;
  ASSERT_TRUE(Build(dir.Path("patch.pkgdata"), &report).ok());
  const std::vector<uint8_t> extended = Load(dir.Path("patch.pkgdata"));
  // The same package as a packer without checksums writes it: zeros after each NUL.
  std::vector<uint8_t> plain = extended;
  const CPackageCheck check = ValidatePackage(plain.data(), plain.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  for (const CPackageEntryInfo& e : check.index.entries) {
    // Zeroes each record's checksum area in place, using the offsets found by validating the
    // original bytes.
    std::fill_n(plain.begin() + static_cast<ptrdiff_t>(e.recordOffset + kChecksumAreaOffset),
                kChecksumAreaSize, 0);
  }
  // If zeroing changed nothing, the equality below would prove nothing.
  ASSERT_FALSE(plain == extended);

  const std::vector<CStrictEntry> withSums = StrictWalk(extended);
  EXPECT_EQ(withSums.size(), 8u);
  EXPECT_TRUE(withSums == StrictWalk(plain));

  // And the package without checksums patches the client just the same.
  WriteClient(dir, "install", client.oldFiles);
  EXPECT_EQ(Apply(plain, "install"), kResultCompleted);
  // Only files of the new client are checked. retired.dat stays behind and is not compared.
  for (const auto& f : client.newFiles) {
    EXPECT_TRUE(ReadClient(dir, "install").at(f.first) == f.second) << f.first;
  }
}

TEST_F(PackageBuilderTest, SameFoldersGiveTheSameBytes) {
  CBuildReport report;
  ASSERT_TRUE(Build(dir.Path("one.pkgdata"), &report).ok());
  // Rewriting the new files changes their time stamps but not their content.
  WriteClient(dir, "new", client.newFiles);
  ASSERT_TRUE(Build(dir.Path("two.pkgdata"), &report).ok());
  // Equal bytes show that the output depends on the content only, not on file time stamps.
  EXPECT_TRUE(Load(dir.Path("one.pkgdata")) == Load(dir.Path("two.pkgdata")));
}

TEST_F(PackageBuilderTest, FailedBuildLeavesNoPackage) {
  struct Case {
    const char* what;
    std::function<void(CBuildOptions&)> change;
  } cases[] = {
      {"missing new folder", [&](CBuildOptions& o) { o.newFolder = dir.Path("absent"); }},
      {"missing old folder", [&](CBuildOptions& o) { o.oldFolder = dir.Path("absent"); }},
      {"names differing only in case",
       [&](CBuildOptions&) { dir.Write("new/README.TXT", "clashes with readme.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBuildOptions options;
    options.oldFolder = dir.Path("old");
    options.newFolder = dir.Path("new");
    options.output = dir.Path("out.pkgdata");
    // The options are set to working defaults first and the case then breaks one thing. The last
    // case changes the disk instead, which is why it comes last.
    c.change(options);
    CFileDigests digests(*DefaultFileSystem());
    CBuildReport report;
    const CResult r = BuildPackage(*DefaultFileSystem(), digests, options, &report);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.message().empty());
    // Neither the output nor its ".partial" working file may stay behind after a failure.
    EXPECT_FALSE(dir.Exists("out.pkgdata"));
    EXPECT_FALSE(dir.Exists("out.pkgdata.partial"));
  }
}

// The builder keeps the names the patcher accepts: a file the patcher would refuse, or
// one that another spells differently, stops the build with the name and the reason.
TEST_F(PackageBuilderTest, RefusesNamesThePatcherWouldRefuse) {
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"readme.txt.", "ends in a dot or a space"},
      {"notes ", "ends in a dot or a space"},
      {"bin/nul.dll", "Windows device name"},
      {"Com3", "Windows device name"},
      {"BIN/Render.dll", "only in letter case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // BIN/Render.dll clashes with the existing bin/render.dll only in letter case.
    dir.Write(std::string("new/") + c.file, "x");
    CBuildReport report;
    const CResult r = Build(dir.Path("out.pkgdata"), &report);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message().find(c.reason), std::string::npos) << r.message();
    EXPECT_FALSE(dir.Exists("out.pkgdata"));
    // Removing the bad file lets the next case start from a valid new folder. The final Build
    // proves every case was cleaned up.
    ASSERT_EQ(std::remove(dir.Path(std::string("new/") + c.file).c_str()), 0);
  }
  CBuildReport report;
  EXPECT_TRUE(Build(dir.Path("out.pkgdata"), &report).ok());
}

TEST_F(PackageBuilderTest, IdenticalFoldersGiveAnEmptyPackage) {
  WriteClient(dir, "same", client.oldFiles);
  CBuildOptions options;
  options.oldFolder = dir.Path("old");
  options.newFolder = dir.Path("same");
  options.output = dir.Path("empty.pkgdata");
  CFileDigests digests(*DefaultFileSystem());
  CBuildReport report;
  ASSERT_TRUE(BuildPackage(*DefaultFileSystem(), digests, options, &report).ok());
  const std::vector<uint8_t> package = Load(options.output);
  const CPackageCheck check = ValidatePackage(package.data(), package.size());
  EXPECT_TRUE(check.ok);
  // With nothing changed there are zero entries, but the package is still written and valid.
  EXPECT_EQ(check.index.entryCount, 0u);
  // Every file of the client is counted as unchanged.
  EXPECT_EQ(report.unchanged, client.oldFiles.size());
}

}  // namespace
