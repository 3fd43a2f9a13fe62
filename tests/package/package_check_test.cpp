/*
 * Tests ValidatePackage on a well-formed package and on packages broken one rule at a time. Each
 * broken package must be refused with the expected entry index and a rule text containing a given
 * phrase. The file also covers IsSafeEntryName, EntryKindOf and EntryKindText, and
 * CPackageIndex::Resolve. Each row rebuilds the package from ValidEntries and damages it at
 * offsets taken from the built package through Field, Block, SetName or PutU32.
 */
#include "package/package_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "package/package_format.h"
#include "support/test_package.h"

namespace {

const std::string kDigestA(32, 'a');
const std::string kDigestB(32, 'b');

// Entry 0's package blocks hold 32 + 3 = 35 data bytes, and its new file is 32 + 10 + 3 + 5 = 50
// bytes. Entry 1 is a single-block whole-file entry.
std::vector<TestEntry> ValidEntries() {
  std::vector<TestEntry> entries(2);
  entries[0].name = "a.pkg";
  entries[0].oldDigest = kDigestA;
  entries[0].newDigest = kDigestB;
  entries[0].blocks = {TestBlock::Package(std::string(32, 'H')), TestBlock::Local(0, 10),
                       TestBlock::Package("new"), TestBlock::Local(10, 5)};
  entries[1] = WholeFileEntry("data\\b.bin", "zip bytes", kDigestA);
  return entries;
}

// Offsets inside a built package.
uint64_t Field(const CTestPackage& p, size_t entry, size_t offset) {
  // Byte offset of a record field within the package, for the given entry.
  return p.recordOffsets[entry] + offset;
}
uint64_t Block(const CTestPackage& p, size_t entry, size_t block, size_t field) {
  // Byte offset of a field within a block table entry. Field 0 is the package flag, 4 the offset
  // and 8 the size.
  return p.tableOffsets[entry] + kBlockSize * block + field;
}

void SetName(CTestPackage& p, size_t entry, const std::string& name) {
  uint8_t* field = p.bytes.data() + Field(p, entry, offsetof(PatchEntryRecord, name));
  // Clearing the whole field first leaves a terminating NUL unless the name fills all kNameSize
  // bytes, as in the "name without NUL" row.
  std::memset(field, 0, kNameSize);
  std::memcpy(field, name.data(), name.size());
}

}  // namespace

TEST(PackageCheck, ValidPackagePassesAndDescribesItsEntries) {
  const CTestPackage p = BuildTestPackage(ValidEntries());
  const CPackageCheck check = ValidatePackage(p.bytes.data(), p.bytes.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  EXPECT_EQ(check.index.entryCount, 2u);
  ASSERT_EQ(check.index.entries.size(), 2u);
  const CPackageEntryInfo& a = check.index.entries[0];
  EXPECT_EQ(a.name, "a.pkg");
  EXPECT_EQ(a.oldDigest, kDigestA);
  EXPECT_EQ(a.newDigest, kDigestB);
  // Only the two package blocks count: 32 + 3.
  EXPECT_EQ(a.dataSize, 35u);
  EXPECT_EQ(a.blockCount, 4u);
  EXPECT_EQ(a.packageBlocks, 2u);
  EXPECT_EQ(a.localBlocks, 2u);
  EXPECT_EQ(a.newFileSize, 32u + 10 + 3 + 5);
  // The first record follows the 4-byte entry count.
  EXPECT_EQ(a.recordOffset, 4u);
  EXPECT_EQ(a.dataOffset, p.dataOffsets[0]);
  // Archive because the name ends in ".pkg" and it has more than one block. The whole-file entry
  // below is not a ".pkg".
  EXPECT_EQ(a.kind, EEntryKind::kArchive);
  const CPackageEntryInfo& b = check.index.entries[1];
  EXPECT_EQ(b.name, "data\\b.bin");
  EXPECT_EQ(b.recordOffset, p.recordOffsets[1]);
  EXPECT_EQ(b.dataOffset, p.dataOffsets[1]);
  EXPECT_EQ(b.kind, EEntryKind::kWholeFile);
}

TEST(PackageCheck, EmptyPackageWithNoEntriesIsValid) {
  const CTestPackage p = BuildTestPackage({});
  // An empty package has no records at all, and it must still pass.
  const CPackageCheck check = ValidatePackage(p.bytes.data(), p.bytes.size());
  EXPECT_TRUE(check.ok) << check.Describe();
  EXPECT_TRUE(check.index.entries.empty());
}

// One row per rule: a valid package broken in one place, and what must be reported.
TEST(PackageCheck, RefusesEveryBrokenRule) {
  struct Row {
    const char* what;
    std::function<void(CTestPackage&)> breakIt;
    int64_t entry;
    const char* rule;
  };
  // Whole-package rules report kNoEntry. With an entry count of 1, entry 1's bytes become trailing
  // bytes. Block offsets are package offsets, so offset 4 points back at entry 0's record.
  // Shrinking block 2 to 2 bytes gives 32 + 2 = 34 of 35, and a size of 0xFFFFFFFF must be caught
  // even though offset plus size wraps 32 bits.
  const Row rows[] = {
      {"shorter than the entry count", [](CTestPackage& p) { p.bytes.resize(3); },
       CPackageCheck::kNoEntry, "shorter than its 4-byte entry count"},
      {"entry count larger than the entries", [](CTestPackage& p) { PutU32(p.bytes, 0, 3); },
       CPackageCheck::kNoEntry, "entryCount is 3 but the package holds 2 entries"},
      {"entry count smaller than the entries", [](CTestPackage& p) { PutU32(p.bytes, 0, 1); },
       CPackageCheck::kNoEntry, "follow the last of the 1 entries"},
      {"bytes after the last entry", [](CTestPackage& p) { p.bytes.push_back(0); },
       CPackageCheck::kNoEntry, "1 bytes follow the last of the 2 entries"},
      {"record cut short",
       [](CTestPackage& p) { p.bytes.resize(p.recordOffsets[1] + 500); }, 1,
       "entry record runs past the end"},
      {"name without NUL",
       [](CTestPackage& p) { SetName(p, 1, std::string(kNameSize, 'x')); }, 1,
       "no terminating NUL within 1024 bytes"},
      {"empty name", [](CTestPackage& p) { SetName(p, 1, ""); }, 1, "name is empty"},
      {"name climbing out of the folder", [](CTestPackage& p) { SetName(p, 1, "..\\evil.dll"); },
       1, "'..' component"},
      {"absolute name", [](CTestPackage& p) { SetName(p, 0, "/etc/passwd"); }, 0,
       "absolute path"},
      {"drive prefix", [](CTestPackage& p) { SetName(p, 0, "C:evil.pkg"); }, 0,
       "drive prefix"},
      {"alternate data stream", [](CTestPackage& p) { SetName(p, 0, "a.pkg:stream"); }, 0,
       "contains ':'"},
      {"oldDigest without NUL",
       [](CTestPackage& p) {
         // Filling the whole digest field with 'a' leaves it no NUL.
         std::memset(p.bytes.data() + Field(p, 0, offsetof(PatchEntryRecord, oldDigest)), 'a',
                     kDigestFieldSize);
       },
       0, "oldDigest has no terminating NUL"},
      {"newDigest without NUL",
       [](CTestPackage& p) {
         std::memset(p.bytes.data() + Field(p, 1, offsetof(PatchEntryRecord, newDigest)), 'b',
                     kDigestFieldSize);
       },
       1, "newDigest has no terminating NUL"},
      {"two entries for one file", [](CTestPackage& p) { SetName(p, 1, "A.PKG"); }, 1,
       "repeats the name of entry 0"},
      {"one file spelt with a dot component", [](CTestPackage& p) { SetName(p, 1, "./a.pkg"); },
       1, "'.' component"},
      {"one file spelt with a trailing dot", [](CTestPackage& p) { SetName(p, 1, "a.pkg."); }, 1,
       "ends in a dot or a space"},
      {"a device name", [](CTestPackage& p) { SetName(p, 1, "data/AUX.pkg"); }, 1,
       "Windows device name"},
      {"no blocks",
       [](CTestPackage& p) {
         PutU32(p.bytes, Field(p, 1, offsetof(PatchEntryRecord, blockCount)), 0);
       },
       1, "blockCount is 0"},
      {"block table past the end",
       [](CTestPackage& p) {
         // A block table of 0xFFFFFFFF blocks cannot fit in any package, so this must be caught
         // before the table is read.
         PutU32(p.bytes, Field(p, 1, offsetof(PatchEntryRecord, blockCount)), 0xFFFFFFFFu);
       },
       1, "block table runs past the end"},
      {"data area past the end",
       [](CTestPackage& p) {
         PutU32(p.bytes, Field(p, 1, offsetof(PatchEntryRecord, dataSize)), 0xFFFFFFFFu);
       },
       1, "data area runs past the end"},
      {"block 0 local", [](CTestPackage& p) { p.bytes[Block(p, 0, 0, 0)] = 0; }, 0,
       "block 0 is not a package block"},
      {"block 0 elsewhere",
       [](CTestPackage& p) { PutU32(p.bytes, Block(p, 0, 0, 4), GetU32(p.bytes, Block(p, 0, 0, 4)) - 1); },
       0, "block 0 starts at"},
      {"block 0 pointing backwards at the record",
       [](CTestPackage& p) { PutU32(p.bytes, Block(p, 1, 0, 4), 4); }, 1, "block 0 starts at 4"},
      {"gap between package blocks",
       [](CTestPackage& p) { PutU32(p.bytes, Block(p, 0, 2, 4), GetU32(p.bytes, Block(p, 0, 2, 4)) + 1); },
       0, "package block 2 starts at"},
      {"package block past the data area",
       [](CTestPackage& p) { PutU32(p.bytes, Block(p, 0, 2, 8), 100); }, 0,
       "package block 2 runs past the entry's data area"},
      {"package block size wrapping 32 bits",
       [](CTestPackage& p) { PutU32(p.bytes, Block(p, 0, 2, 8), 0xFFFFFFFFu); }, 0,
       "package block 2 runs past"},
      {"package blocks short of the data area",
       [](CTestPackage& p) { PutU32(p.bytes, Block(p, 0, 2, 8), 2); }, 0,
       "package blocks cover 34 of the 35 bytes"},
  };
  // Every row gets a fresh package, so each break is the only fault present.
  for (const Row& row : rows) {
    CTestPackage p = BuildTestPackage(ValidEntries());
    row.breakIt(p);
    const CPackageCheck check = ValidatePackage(p.bytes.data(), p.bytes.size());
    EXPECT_FALSE(check.ok) << row.what;
    EXPECT_EQ(check.entryIndex, row.entry) << row.what << ": " << check.Describe();
    EXPECT_NE(check.rule.find(row.rule), std::string::npos)
        << row.what << ": got \"" << check.rule << "\"";
  }
}

TEST(PackageCheck, RefusesPackagesOver2GiBWithoutReadingThem) {
  const uint8_t small[4] = {0, 0, 0, 0};
  // The size passed exceeds the 4 real bytes. The size limit must be checked before anything is
  // read, or validation would run past the array. 2147483647 is 2^31 - 1.
  const CPackageCheck check = ValidatePackage(small, kMaxPackageSize + 1);
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.rule.find("larger than 2147483647"), std::string::npos);
}

TEST(PackageCheck, DescribeNamesTheEntryAndTheRule) {
  CTestPackage p = BuildTestPackage(ValidEntries());
  p.bytes[Block(p, 0, 0, 0)] = 0;
  const CPackageCheck check = ValidatePackage(p.bytes.data(), p.bytes.size());
  // Describe joins the entry index, the quoted entry name and the rule text after an "invalid
  // package" prefix.
  EXPECT_EQ(check.Describe(), "invalid package: entry 0 \"a.pkg\": block 0 is not a package block");
}

TEST(PackageCheck, EntryNameSafety) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"char1.pkg", true},       {"data\\x.pkg", true},   {"data/sub/x.pkg", true},
      {"..x.pkg", true},         {"x..pkg", true},        {"", false},
      {"\\x.pkg", false},        {"/x.pkg", false},       {"C:\\x.pkg", false},
      {"c:x.pkg", false},        {"a:b", false},          {"..", false},
      {"data\\..\\x", false},    {"data/../../x", false}, {"data\\..", false},
      {"data\\", false},         {"data/", false},        {".temp_a.pkg", false},
      {"x/.temp_a.pkg", false},  {"x\\.temp_", false},    {"a.temp_b", true},
      // One spelling per file: no ".", no empty component, nothing Windows drops.
      {"./r.pkg", false},        {".//r.pkg", false},     {"data/./r.pkg", false},
      {"data//r.pkg", false},    {"data\\\\r.pkg", false}, {"r.pkg.", false},
      {"r.pkg ", false},         {"data./r.pkg", false},  {"data /r.pkg", false},
      {".", false},              {".hidden", true},       {"a b.pkg", true},
      // Windows device names, with or without an extension, in any letter case.
      {"CON", false},            {"con.txt", false},      {"data/Nul.pkg", false},
      {"aux", false},            {"PRN.tar.gz", false},   {"COM1", false},
      {"com9.dll", false},       {"LPT1", false},         {"lpt9.x", false},
      {"nul /x", false},         {"CONIN$", false},       {"COM0", true},
      {"COM10", true},           {"LPT", true},           {"console.txt", true},
      {"nuls.pkg", true},        {"data/con2/x", true},   {"auxiliary.pkg", true},
      {".undo_a.pkg", false},    {"x/.UNDO_a.pkg", false}, {"a.undo_b", true},
  };
  // The .temp_ and .undo_ prefixes are refused only at the start of a component and in any case,
  // which is why "a.temp_b" passes. COM0, COM10 and LPT pass, while COM1 to COM9 and LPT1 to LPT9
  // are refused.
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(IsSafeEntryName(c.name, &why), c.safe) << c.name;
    if (!c.safe) {
      // Each refusal must also give a reason in why.
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(EntryKind, DecidedByTheExactArchiveExtensionAndTheBlockCount) {
  struct Row {
    const char* name;
    uint32_t blockCount;
    EEntryKind kind;
  };
  const Row rows[] = {
      {"char1.pkg", 18105, EEntryKind::kArchive},
      {"data\\map.pkg", 2, EEntryKind::kArchive},
      {"one.pkg", 1, EEntryKind::kPlain},
      {"zero.pkg", 0, EEntryKind::kPlain},
      {".pkg", 3, EEntryKind::kArchive},
      {"SHADERS.PKG", 5, EEntryKind::kWholeFile},
      {"game.exe", 1, EEntryKind::kWholeFile},
      {"readme", 7, EEntryKind::kWholeFile},
      {"x.pkg/readme", 7, EEntryKind::kWholeFile},
      {"x.pkg.bak", 7, EEntryKind::kWholeFile},
  };
  // Only an exact lowercase ".pkg" ending with two or more blocks is an archive. A ".pkg" with
  // fewer blocks is plain, and uppercase, interior or suffixed ".pkg" names are whole-file.
  for (const Row& r : rows) {
    EXPECT_EQ(EntryKindOf(r.name, r.blockCount), r.kind) << r.name << " " << r.blockCount;
  }
  EXPECT_STREQ(EntryKindText(EEntryKind::kArchive), "archive");
  EXPECT_STREQ(EntryKindText(EEntryKind::kPlain), "plain");
  EXPECT_STREQ(EntryKindText(EEntryKind::kWholeFile), "whole-file");
}

// Names resolve as one front-to-back walk would find them: in package order, each after
// the previous match, stopping at the first name the rest of the package lacks.
TEST(PackageIndex, ResolvesNamesInPackageOrder) {
  CPackageIndex index;
  for (const char* name : {"a.pkg", "b.pkg", "c.dll", "d.pkg"}) {
    CPackageEntryInfo e;
    e.name = name;
    index.entries.push_back(e);
  }
  struct Row {
    std::vector<std::string> names;
    std::vector<std::string> found;
  };
  // A repeated name resolves once, because the second search starts after the first match.
  const Row rows[] = {
      {{}, {}},
      {{"a.pkg", "b.pkg", "c.dll", "d.pkg"}, {"a.pkg", "b.pkg", "c.dll", "d.pkg"}},
      {{"d.pkg"}, {"d.pkg"}},
      {{"b.pkg", "d.pkg"}, {"b.pkg", "d.pkg"}},
      {{"b.pkg", "a.pkg", "d.pkg"}, {"b.pkg"}},  // out of order: the walk passed it
      {{"a.pkg", "zzz", "d.pkg"}, {"a.pkg"}},    // not in the package
      {{"A.pkg"}, {}},                            // names match byte for byte
      {{"a.pkg", "a.pkg"}, {"a.pkg"}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> found;
    // Resolve yields pointers into index.entries, so the index must outlive the result.
    for (const CPackageEntryInfo* e : index.Resolve(r.names)) found.push_back(e->name);
    EXPECT_EQ(found, r.found) << ::testing::PrintToString(r.names);
  }
}
