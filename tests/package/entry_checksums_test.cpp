/*
 * Exercises the checksum area that WriteEntryChecksums places at kChecksumAreaOffset inside an
 * entry record's name field. ReadEntryChecksums sorts a record as present, absent, damaged or of
 * an unknown version, and CheckPackageChecksums applies that reading to every entry span of a
 * whole package. Single records come from EncodeEntryRecord through Record, and whole packages
 * from BuildTestPackage through Sealed, which seals each entry over its block table and data.
 * Every test builds its own bytes, so no state passes between tests.
 */
#include "package/entry_checksums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/coding.h"
#include "package/package_format.h"
#include "support/test_package.h"

namespace {

// Thirty-two lowercase hex characters, the shape IsDigestText accepts, used wherever a record
// needs a well-formed digest.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

// Builds a full kEntryRecordSize record with kDigest as the old digest, an empty new digest, 1234
// data bytes and 3 blocks, so the fields a checksum write must not touch are non-zero.
std::vector<uint8_t> Record(const std::string& name) {
  std::vector<uint8_t> record(kEntryRecordSize);
  EncodeEntryRecord(record.data(), name, kDigest, "", 1234, 3);
  return record;
}

// Sets every field, so a read-back that drops or truncates any of them fails a comparison below.
CEntryChecksums SomeChecksums() {
  CEntryChecksums sums;
  sums.entryHash = HashBytes("entry", 5);
  sums.hasNewFile = true;
  // 0x123456789 is above 2^32, so a 32-bit store would lose the leading 1 and the read-back
  // comparison would fail.
  sums.newFileSize = 0x1'2345'6789ull;  // over 4 GiB: the field is 64-bit
  sums.contentHash = HashBytes("content", 7);
  return sums;
}

TEST(EntryChecksumsTest, WrittenChecksumsReadBackAndLeaveTheFieldsAlone) {
  std::vector<uint8_t> record = Record("data\\char1.pkg");
  const std::vector<uint8_t> before = record;
  ASSERT_TRUE(WriteEntryChecksums(record.data(), SomeChecksums()));
  // Only the last 64 bytes of the name field changed: the name still ends at its NUL.
  for (size_t i = 0; i < kEntryRecordSize; ++i) {
    // Everything before the area (the name and its NUL) and everything from the end of the name
    // field on (digests and integers) must be byte-identical to the unsealed record.
    if (i < kChecksumAreaOffset || i >= kNameSize) {
      EXPECT_EQ(record[i], before[i]) << i;
    }
  }
  EXPECT_EQ(std::memcmp(record.data() + kChecksumAreaOffset, kChecksumMagic, 4), 0);
  CEntryChecksums read;
  // Passing a pointer fills the struct; the other tests pass nullptr and only ask for the
  // classification.
  ASSERT_EQ(ReadEntryChecksums(record.data(), &read), EChecksumState::kPresent);
  EXPECT_TRUE(read.entryHash == SomeChecksums().entryHash);
  EXPECT_TRUE(read.hasNewFile);
  EXPECT_EQ(read.newFileSize, SomeChecksums().newFileSize);
  EXPECT_TRUE(read.contentHash == SomeChecksums().contentHash);

  // Without the new file, only the entry hash is carried.
  CEntryChecksums entryOnly;
  entryOnly.entryHash = HashBytes("x", 1);
  // A fresh record, because the previous one already carries an area and would make the second
  // write meaningless.
  record = Record("a.pkg");
  ASSERT_TRUE(WriteEntryChecksums(record.data(), entryOnly));
  ASSERT_EQ(ReadEntryChecksums(record.data(), &read), EChecksumState::kPresent);
  EXPECT_FALSE(read.hasNewFile);
  EXPECT_TRUE(read.entryHash == entryOnly.entryHash);
}

// Flips each byte of the record with a one-bit mask and with 0xff, 2 × kEntryRecordSize reads in
// all. Every flip must read as damaged, so the seal covers the name, the digests, the integers and
// even a single magic byte.
TEST(EntryChecksumsTest, EveryFlippedByteOfTheRecordIsFound) {
  std::vector<uint8_t> sealed = Record("data\\char1.pkg");
  ASSERT_TRUE(WriteEntryChecksums(sealed.data(), SomeChecksums()));
  for (size_t i = 0; i < kEntryRecordSize; ++i) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xff}}) {
      std::vector<uint8_t> record = sealed;
      record[i] ^= mask;
      EXPECT_EQ(ReadEntryChecksums(record.data(), nullptr), EChecksumState::kDamaged)
          << "byte " << i << " mask " << int(mask);
    }
  }
}

// Fills the name field after "char1.pkg" and its NUL (index 9) with random bytes, using a fixed
// seed so failures reproduce. Foreign filler must read as absent, never as damaged.
TEST(EntryChecksumsTest, BytesOtherPackersLeaveAreNotTakenForChecksums) {
  std::mt19937 random(7);
  for (int n = 0; n < 2000; ++n) {
    std::vector<uint8_t> record = Record("char1.pkg");
    for (size_t i = 10; i < kNameSize; ++i) record[i] = static_cast<uint8_t>(random());
    EXPECT_EQ(ReadEntryChecksums(record.data(), nullptr), EChecksumState::kAbsent);
  }
  // Zeros, as a clean packer leaves them, and the filler the shipped package carries.
  std::vector<uint8_t> clean = Record("char1.pkg");
  EXPECT_EQ(ReadEntryChecksums(clean.data(), nullptr), EChecksumState::kAbsent);
  std::memset(clean.data() + 10, 0xe5, kNameSize - 10);
  EXPECT_EQ(ReadEntryChecksums(clean.data(), nullptr), EChecksumState::kAbsent);
}

// With 958 characters the name's NUL sits at index 958; each longer name, up to 1023 (the longest
// that still ends with a NUL in the 1024-byte field), must be refused.
TEST(EntryChecksumsTest, LongNamesCarryNone) {
  // 958 bytes: the longest name that keeps a zero byte before the area.
  std::vector<uint8_t> record = Record(std::string(958, 'n'));
  EXPECT_TRUE(WriteEntryChecksums(record.data(), SomeChecksums()));
  EXPECT_EQ(ReadEntryChecksums(record.data(), nullptr), EChecksumState::kPresent);
  for (size_t length : {959u, 960u, 1023u}) {
    SCOPED_TRACE(length);
    record = Record(std::string(length, 'n'));
    const std::vector<uint8_t> before = record;
    EXPECT_FALSE(WriteEntryChecksums(record.data(), SomeChecksums()));
    // A refused write must leave the record untouched, so a later read still reports absent.
    EXPECT_TRUE(record == before);
    EXPECT_EQ(ReadEntryChecksums(record.data(), nullptr), EChecksumState::kAbsent);
  }
  // A writer never overwrites bytes someone put between the NUL and the area.
  record = Record("a.pkg");
  // Index 100 lies after "a.pkg"'s NUL at index 5 and before the area.
  record[100] = 'x';
  EXPECT_FALSE(WriteEntryChecksums(record.data(), SomeChecksums()));
}

TEST(EntryChecksumsTest, ALaterVersionIsRecognisedButNotRead) {
  std::vector<uint8_t> record = Record("a.pkg");
  ASSERT_TRUE(WriteEntryChecksums(record.data(), SomeChecksums()));
  uint8_t* area = record.data() + kChecksumAreaOffset;
  // The byte after the 4-byte magic is set to 2.
  area[4] = 2;
  // A later writer seals its record the same way.
  std::vector<uint8_t> copy = record;
  // Zeroes the 8 seal bytes at area offset 48 in a copy, hashes the whole copy and stores the
  // result. The seal then matches, so the read reports the version instead of damage.
  std::memset(copy.data() + kChecksumAreaOffset + 48, 0, 8);
  EncodeFixed64(area + 48, Hash64(copy.data(), copy.size()));
  EXPECT_EQ(ReadEntryChecksums(record.data(), nullptr), EChecksumState::kUnknownVersion);
}

// A package of two entries with checksums, built by the test writer and sealed here.
struct CSealedPackage {
  CTestPackage package;
  std::vector<CEntryBytes> spans;
};

// Entry 0 is an archive entry (a 32-byte package header, a local block and "new bytes"); entry 1
// is a whole-file entry. With sealSecond false, entry 1 keeps no area.
CSealedPackage Sealed(bool sealSecond = true) {
  CSealedPackage p;
  p.package = BuildTestPackage({
      TestEntry{"a.pkg", kDigest, kDigest,
                {TestBlock::Package(std::string(32, 'h')), TestBlock::Local(32, 100),
                 TestBlock::Package("new bytes")}},
      WholeFileEntry("b.txt", "zip bytes"),
  });
  std::vector<uint8_t>& bytes = p.package.bytes;
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t end = i + 1 < 2 ? p.package.recordOffsets[i + 1] : bytes.size();
    p.spans.push_back(CEntryBytes{p.package.recordOffsets[i], end});
    if (i == 1 && !sealSecond) continue;
    CEntryChecksums sums;
    // The entry hash starts at the block table, not at the record, so the record is guarded only
    // by its own seal.
    sums.entryHash = EntryHashOf(bytes.data() + p.package.tableOffsets[i],
                                 end - p.package.tableOffsets[i]);
    EXPECT_TRUE(WriteEntryChecksums(bytes.data() + p.package.recordOffsets[i], sums));
  }
  return p;
}

TEST(EntryChecksumsTest, PackageCheckFindsTheDamagedEntry) {
  CSealedPackage good = Sealed();
  CPackageChecksums result = CheckPackageChecksums(good.package.bytes.data(), good.spans);
  EXPECT_TRUE(result.ok) << result.problem;
  EXPECT_EQ(result.withChecksums, 2u);

  struct Case {
    const char* what;
    size_t entry;
    uint64_t offset;
    const char* problem;
  };
  // Offset 1050 lies past the 1024-byte name field, inside the record. Data offset 35 falls in
  // "new bytes", since entry 0's data is 32 header bytes plus those 9. size() - 1 is the last data
  // byte of b.txt.
  const Case cases[] = {
      {"record of entry 0", 0, good.package.recordOffsets[0] + 1050, "record is damaged"},
      {"block header of entry 0", 0, good.package.tableOffsets[0] + 13, "block table or data"},
      {"data of entry 0", 0, good.package.dataOffsets[0] + 35, "block table or data"},
      {"data of entry 1", 1, good.package.bytes.size() - 1, "block table or data"},
      {"magic of entry 1", 1, good.package.recordOffsets[1] + kChecksumAreaOffset, "record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSealedPackage p = Sealed();
    // A fresh package for each case, with one bit flipped at the chosen offset.
    p.package.bytes[c.offset] ^= 0x20;
    result = CheckPackageChecksums(p.package.bytes.data(), p.spans);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.entryIndex, c.entry);
    EXPECT_NE(result.problem.find(c.problem), std::string::npos) << result.problem;
  }

  // Two damaged magic bytes make an area look foreign; the entries beside it betray it.
  CSealedPackage p = Sealed();
  p.package.bytes[p.package.recordOffsets[1] + kChecksumAreaOffset] ^= 1;
  p.package.bytes[p.package.recordOffsets[1] + kChecksumAreaOffset + 1] ^= 1;
  result = CheckPackageChecksums(p.package.bytes.data(), p.spans);
  EXPECT_FALSE(result.ok);
  // Entry 1 reads as absent on its own; it is blamed only because entry 0 is sealed.
  EXPECT_EQ(result.entryIndex, 1u);
  EXPECT_NE(result.problem.find("carries no checksums while entry 0 does"), std::string::npos)
      << result.problem;
}

// A package with no area anywhere passes, with one kAbsent state per span.
TEST(EntryChecksumsTest, PackagesWithoutChecksumsPass) {
  CTestPackage plain = BuildTestPackage({WholeFileEntry("b.txt", "zip bytes")});
  const CPackageChecksums result = CheckPackageChecksums(
      plain.bytes.data(), {CEntryBytes{plain.recordOffsets[0], plain.bytes.size()}});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.withChecksums, 0u);
  ASSERT_EQ(result.states.size(), 1u);
  EXPECT_EQ(result.states[0], EChecksumState::kAbsent);
}

}  // namespace
