/*
 * Tests that what CPackageWriter writes into an in-memory file system passes ValidatePackage,
 * carrying the names, digests, block tables and data its specs asked for. The fixture holds one
 * 112-byte source file that every Add copies package blocks from, and Written() reads back the
 * "out" file that Open named. Each writer run goes Open with an entry count, then Add per entry,
 * then Close. Further tests check that the writer refuses specs no reader could use before writing
 * any byte, and that it reports a wrong count, a short source and failing writes.
 */
#include "package/package_writer.h"

#include <gtest/gtest.h>

#include <memory>

#include "package/entry_checksums.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "support/fake_files.h"
#include "support/test_package.h"

namespace {

// Two well-formed digests of 32 lower-case hex characters; the refusal cases show that upper-case
// or shorter ones are rejected.
const std::string kDigestA = "0123456789abcdef0123456789abcdef";
const std::string kDigestB = "fedcba9876543210fedcba9876543210";

class PackageWriterTest : public ::testing::Test {
 protected:
  // Source layout: bytes 0-7 are "HEADER--", 8-107 are 's', 108-111 are "tail", 112 bytes in all.
  PackageWriterTest() { memory.Put("source", "HEADER--" + std::string(100, 's') + "tail"); }

  std::unique_ptr<CReadableFile> Source() {
    std::unique_ptr<CReadableFile> f;
    EXPECT_TRUE(memory.OpenRead("source", &f).ok());
    return f;
  }

  std::vector<uint8_t> Written() {
    const std::string s = memory.Get("out");
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  CMemoryFileSystem memory;
  // Writes through the fixture's memory file system, so Written() sees whatever Close left in
  // "out".
  CPackageWriter writer{memory};
};

// Blocks are {fromPackage, offset, size}: the package blocks copy source bytes 0-7 and 108-111 (12
// data bytes), and the local blocks take 1000 bytes at 500 and 16 bytes at 0 of the installed
// file, so the new file is 8+1000+4+16 = 1028 bytes.
CPackageEntrySpec ArchiveSpec(const std::string& name) {
  CPackageEntrySpec spec;
  spec.name = name;
  spec.oldDigest = kDigestA;
  spec.newDigest = kDigestB;
  spec.blocks = {{true, 0, 8}, {false, 500, 1000}, {true, 108, 4}, {false, 0, 16}};
  return spec;
}

TEST_F(PackageWriterTest, WritesWhatTheValidatorAccepts) {
  ASSERT_TRUE(writer.Open("out", 2).ok());
  auto source = Source();
  ASSERT_TRUE(writer.Add(ArchiveSpec("data\\a.pkg"), *source).ok());
  CPackageEntrySpec whole;
  whole.name = "readme.txt";
  whole.oldDigest = kDigestA;
  whole.blocks = {{true, 8, 100}};
  ASSERT_TRUE(writer.Add(whole, *source).ok());
  ASSERT_TRUE(writer.Close().ok());

  const std::vector<uint8_t> bytes = Written();
  EXPECT_EQ(writer.size(), bytes.size());
  const CPackageCheck check = ValidatePackage(bytes.data(), bytes.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  ASSERT_EQ(check.index.entries.size(), 2u);
  const CPackageEntryInfo& a = check.index.entries[0];
  EXPECT_EQ(a.name, "data\\a.pkg");
  EXPECT_EQ(a.oldDigest, kDigestA);
  EXPECT_EQ(a.newDigest, kDigestB);
  EXPECT_EQ(a.dataSize, 12u);
  EXPECT_EQ(a.packageBlocks, 2u);
  EXPECT_EQ(a.localBlocks, 2u);
  EXPECT_EQ(a.newFileSize, 8u + 1000 + 4 + 16);

  // The data area holds the package blocks' bytes in order, the local blocks keep their
  // offsets in the installed file.
  const uint64_t table = a.recordOffset + kEntryRecordSize;
  // Four blocks in the table, so the data area starts four block sizes after the table.
  const uint64_t data = table + 4 * kBlockSize;
  EXPECT_EQ(std::string(bytes.begin() + data, bytes.begin() + data + 12), "HEADER--tail");
  EXPECT_EQ(GetU32(bytes, table + kBlockSize + 4), 500u);
  // A package block's offset points into the package's data area: the second package block follows
  // the first one's 8 bytes.
  EXPECT_EQ(GetU32(bytes, table + 2 * kBlockSize + 4), data + 8);
  EXPECT_EQ(check.index.entries[1].newDigest, "");
  EXPECT_EQ(check.index.entries[1].dataSize, 100u);
}

TEST_F(PackageWriterTest, EntriesCarryChecksumsOfWhatWasWritten) {
  ASSERT_TRUE(writer.Open("out", 2).ok());
  auto source = Source();
  CPackageEntrySpec archive = ArchiveSpec("a.pkg");
  // These values are carried into the entry's checksum area, where ReadEntryChecksums must return
  // them unchanged.
  archive.hasNewFile = true;
  archive.newFileSize = 1028;
  archive.contentHash = HashBytes("the new archive", 15);
  ASSERT_TRUE(writer.Add(archive, *source).ok());
  // No room after a long name: the entry is written without checksums.
  ASSERT_TRUE(writer.Add(ArchiveSpec(std::string(959, 'n') + ".pkg"), *source).ok());
  ASSERT_TRUE(writer.Close().ok());

  const std::vector<uint8_t> bytes = Written();
  const CPackageCheck check = ValidatePackage(bytes.data(), bytes.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  const CPackageEntryInfo& a = check.index.entries[0];
  CEntryChecksums sums;
  ASSERT_EQ(ReadEntryChecksums(bytes.data() + a.recordOffset, &sums), EChecksumState::kPresent);
  const uint64_t table = a.recordOffset + kEntryRecordSize;
  const uint64_t end = check.index.entries[1].recordOffset;
  // The entry hash covers the block table and data, up to the next entry's record.
  EXPECT_TRUE(sums.entryHash == HashBytes(bytes.data() + table, end - table));
  EXPECT_TRUE(sums.hasNewFile);
  EXPECT_EQ(sums.newFileSize, 1028u);
  EXPECT_TRUE(sums.contentHash == archive.contentHash);
  EXPECT_EQ(ReadEntryChecksums(bytes.data() + check.index.entries[1].recordOffset, nullptr),
            EChecksumState::kAbsent);
  EXPECT_TRUE(check.index.entries[0].hasChecksums);
  EXPECT_FALSE(check.index.entries[1].hasChecksums);
}

TEST_F(PackageWriterTest, RefusesWhatNoReaderCouldUse) {
  struct Case {
    const char* what;
    CPackageEntrySpec spec;
  };
  std::vector<Case> cases;
  // Each case starts from a valid ArchiveSpec and changes one field, so the refusal can only come
  // from that change.
  auto with = [](const char* what, auto change) {
    CPackageEntrySpec spec = ArchiveSpec("a.pkg");
    change(spec);
    return Case{what, spec};
  };
  cases.push_back(with("parent folder", [](CPackageEntrySpec& s) { s.name = "..\\a.pkg"; }));
  cases.push_back(with("absolute", [](CPackageEntrySpec& s) { s.name = "/etc/a.pkg"; }));
  cases.push_back(with("too long", [](CPackageEntrySpec& s) { s.name = std::string(1024, 'n'); }));
  cases.push_back(with("upper-case digest", [](CPackageEntrySpec& s) {
    s.oldDigest = "0123456789ABCDEF0123456789ABCDEF";
  }));
  cases.push_back(with("short digest", [](CPackageEntrySpec& s) { s.newDigest = "abc"; }));
  cases.push_back(with("no blocks", [](CPackageEntrySpec& s) { s.blocks.clear(); }));
  cases.push_back(
      with("local block 0", [](CPackageEntrySpec& s) { s.blocks[0].fromPackage = false; }));
  // The local offset is read back as a 32-bit field, so 1 << 32 cannot be stored.
  cases.push_back(with("local offset past 4 GiB",
                       [](CPackageEntrySpec& s) { s.blocks[1].offset = uint64_t{1} << 32; }));
  cases.push_back(with("past 2 GiB", [](CPackageEntrySpec& s) {
    s.blocks.push_back(CDeltaBlock{true, 0, 0x7FFFFFF0u});
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writer.Open("out", 1).ok());
    auto source = Source();
    const CResult r = writer.Add(c.spec, *source);
    EXPECT_FALSE(r.ok());
    // The error names the output file "out".
    EXPECT_NE(r.message().find("out: "), std::string::npos) << r.message();
    // Nothing of the refused entry was written.
    EXPECT_EQ(writer.size(), kEntryCountSize);
    writer.Close();
  }
}

TEST_F(PackageWriterTest, CountMustMatchTheEntriesWritten) {
  ASSERT_TRUE(writer.Open("out", 2).ok());
  auto source = Source();
  ASSERT_TRUE(writer.Add(ArchiveSpec("a.pkg"), *source).ok());
  // Open promised two entries but only one was added, so Close fails.
  EXPECT_FALSE(writer.Close().ok());

  ASSERT_TRUE(writer.Open("out", 1).ok());
  ASSERT_TRUE(writer.Add(ArchiveSpec("a.pkg"), *source).ok());
  // A second entry beyond the promised count of one is refused, and the one already written still
  // closes cleanly.
  EXPECT_FALSE(writer.Add(ArchiveSpec("b.pkg"), *source).ok());
  EXPECT_TRUE(writer.Close().ok());
}

TEST_F(PackageWriterTest, SourceEndingEarlyFails) {
  ASSERT_TRUE(writer.Open("out", 1).ok());
  CPackageEntrySpec spec = ArchiveSpec("a.pkg");
  // Asks for bytes 100 to 149, but the source ends at 112.
  spec.blocks[2] = CDeltaBlock{true, 100, 50};  // the source has 112 bytes
  auto source = Source();
  const CResult r = writer.Add(spec, *source);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message().find("ended before"), std::string::npos) << r.message();
}

TEST_F(PackageWriterTest, WriteFailuresAreReported) {
  for (CFaultFileSystem::EOp op : {CFaultFileSystem::kOpenWrite, CFaultFileSystem::kAppend}) {
    CFaultFileSystem faults(memory);
    // Opening for writing fails at its first call and appending at its second, so the failure must
    // show up in Open or in the Add that follows.
    faults.FailAt(op, op == CFaultFileSystem::kAppend ? 2 : 1);
    CPackageWriter w(faults);
    auto source = Source();
    CResult r = w.Open("out", 1);
    if (r.ok()) r = w.Add(ArchiveSpec("a.pkg"), *source);
    EXPECT_FALSE(r.ok()) << op;
  }
}

}  // namespace
