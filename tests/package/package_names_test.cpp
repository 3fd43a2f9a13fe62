// Names inside packages: the UTF-8 mark in the entry checksums, and how validation turns
// each stored name into this system's spelling through the platform's decoder.

#include <gtest/gtest.h>

#include <cstring>

#include "package/entry_checksums.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "base/utf8.h"
#include "support/fake_files.h"
#include "support/test_package.h"

namespace {

const std::string kCafeUtf8 = "caf\xC3\xA9.txt";
const std::string kCafeLatin1 = "caf\xE9.txt";
const std::string kKoreanUtf8 = "\xEC\x9D\xBD\xEC\x96\xB4\xEB\xB3\xB4\xEA\xB8\xB0.txt";

// A package of whole-file entries named `names`, each with its checksums; `marked` sets
// the UTF-8 mark on every entry that carries checksums.
std::vector<uint8_t> Package(const std::vector<std::string>& names, bool marked) {
  std::vector<TestEntry> entries;
  for (const std::string& name : names) entries.push_back(WholeFileEntry(name, "zip " + name));
  CTestPackage p = BuildTestPackage(entries);
  for (size_t i = 0; i < names.size(); ++i) {
    const uint64_t end = i + 1 < names.size() ? p.recordOffsets[i + 1] : p.bytes.size();
    CEntryChecksums sums;
    sums.entryHash = EntryHashOf(p.bytes.data() + p.tableOffsets[i], end - p.tableOffsets[i]);
    sums.namesUtf8 = marked;
    EXPECT_TRUE(WriteEntryChecksums(p.bytes.data() + p.recordOffsets[i], sums));
  }
  return p.bytes;
}

// A system whose code page is Latin-1 and knows no byte 0x81, as Windows 1252 reads
// names; '/' becomes '\\'. Marked names pass when they are UTF-8.
CResult FakeWesternDecoder(const std::string& bytes, bool isUtf8, std::string* utf8) {
  std::string out;
  if (isUtf8) {
    if (bytes.find('\xE9') != std::string::npos) {
      return CResult::Error(EError::kInvalidArgument, "not UTF-8");
    }
    out = bytes;
  } else {
    for (char ch : bytes) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c == 0x81) return CResult::Error(EError::kInvalidArgument, "no character 0x81 here");
      if (c < 0x80) {
        out += ch;
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  *utf8 = out;
  return CResult::Ok();
}

}  // namespace

TEST(PackageNames, TheMarkRoundTripsThroughTheChecksumArea) {
  for (bool marked : {false, true}) {
    const std::vector<uint8_t> bytes = Package({"a.txt"}, marked);
    CEntryChecksums read;
    ASSERT_EQ(ReadEntryChecksums(bytes.data() + 4, &read), EChecksumState::kPresent);
    EXPECT_EQ(read.namesUtf8, marked);
    // Flags byte of the area: bit 1 alone carries the mark.
    EXPECT_EQ(bytes[4 + kChecksumAreaOffset + 5] & 0x02, marked ? 0x02 : 0x00);
  }
}

TEST(PackageNames, ValidationDecodesEachNameAsThePackageMarksIt) {
  struct Case {
    std::string stored;
    bool marked;
    std::string name;     // as the index keeps it
    bool problem;         // the entry cannot be installed
  };
  const Case cases[] = {
      {kCafeUtf8, true, kCafeUtf8, false},
      {"docs/" + kKoreanUtf8, true, "docs\\" + kKoreanUtf8, false},
      {kCafeLatin1, false, kCafeUtf8, false},   // unmarked: the code page
      {kCafeLatin1, true, "caf\\xe9.txt", true},  // marked but not UTF-8
      {"x\x81.txt", false, "x\\x81.txt", true},   // no such character in the code page
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Package({"plain.txt", c.stored}, c.marked);
    const CPackageCheck check = ValidatePackage(bytes.data(), bytes.size(), &FakeWesternDecoder);
    ASSERT_TRUE(check.ok) << check.Describe();
    EXPECT_EQ(check.index.namesUtf8, c.marked);
    const CPackageEntryInfo& e = check.index.entries[1];
    EXPECT_EQ(e.name, c.name) << EscapedBytes(c.stored);
    EXPECT_EQ(!e.nameProblem.empty(), c.problem) << e.nameProblem;
    EXPECT_EQ(check.index.entries[0].name, "plain.txt");
    EXPECT_TRUE(check.index.entries[0].nameProblem.empty());
  }
}

TEST(PackageNames, ANameThatDecodesIntoAnUnsafeOneIsNotUsed) {
  // A decoder that reads byte 0xA5 as ':' (as a system might map a yen sign): the name
  // read on this system would name an alternate stream.
  const NameDecoder colon = [](const std::string& bytes, bool, std::string* utf8) {
    std::string out = bytes;
    for (char& c : out) {
      if (c == '\xA5') c = ':';
    }
    *utf8 = out;
    return CResult::Ok();
  };
  const std::vector<uint8_t> bytes = Package({"ab\xA5" "c.txt"}, false);
  const CPackageCheck check = ValidatePackage(bytes.data(), bytes.size(), colon);
  ASSERT_TRUE(check.ok) << check.Describe();
  EXPECT_NE(check.index.entries[0].nameProblem.find("':'"), std::string::npos)
      << check.index.entries[0].nameProblem;
}

TEST(PackageNames, ThisSystemUsesMarkedUtf8NamesAsTheyAreAndRefusesBrokenOnes) {
  std::string name;
  ASSERT_TRUE(NameFromPackage(kKoreanUtf8, true, &name).ok());
  EXPECT_EQ(name, kKoreanUtf8);
  const CResult broken = NameFromPackage(kCafeLatin1, true, &name);
  EXPECT_EQ(broken.kind(), EError::kInvalidArgument);
  EXPECT_NE(broken.message().find("caf\\xe9.txt"), std::string::npos) << broken.message();
  // Unmarked names keep today's behaviour here: their bytes, as they are.
  ASSERT_TRUE(NameFromPackage(kCafeLatin1, false, &name).ok());
  EXPECT_EQ(name, kCafeLatin1);
}

TEST(PackageNames, TheWriterMarksUtf8NamesAndRefusesOthers) {
  CMemoryFileSystem files;
  files.Put("source", std::string(64, 'x'));
  std::unique_ptr<CReadableFile> source;
  ASSERT_TRUE(files.OpenRead("source", &source).ok());
  CPackageWriter writer(files);
  ASSERT_TRUE(writer.Open("out", 1).ok());
  CPackageEntrySpec spec;
  spec.name = kCafeLatin1;
  spec.blocks = {{true, 0, 64}};
  spec.namesUtf8 = true;
  EXPECT_FALSE(writer.Add(spec, *source).ok());
  spec.name = kCafeUtf8;
  ASSERT_TRUE(writer.Add(spec, *source).ok());
  ASSERT_TRUE(writer.Close().ok());
  const std::string out = files.Get("out");
  const std::vector<uint8_t> bytes(out.begin(), out.end());
  const CPackageCheck check = ValidatePackage(bytes.data(), bytes.size());
  ASSERT_TRUE(check.ok) << check.Describe();
  EXPECT_TRUE(check.index.namesUtf8);
  EXPECT_EQ(check.index.entries[0].name, kCafeUtf8);
}
