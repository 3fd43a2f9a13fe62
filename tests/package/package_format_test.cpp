/*
 * Checks the fixed binary layout: bytes produced by EncodeEntryRecord and EncodeBlock are copied
 * into PatchEntryRecord and PatchBlock and read back through the struct fields and the Record*
 * accessors. It also checks which text IsDigestText accepts as a digest.
 */
#include "package/package_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/coding.h"

TEST(PackageFormat, EncodedRecordReadsBackThroughTheStruct) {
  uint8_t bytes[kEntryRecordSize];
  EncodeEntryRecord(bytes, "char1.pkg", std::string(32, 'a'), std::string(32, 'b'), 1726823,
                    18105);
  PatchEntryRecord record;
  // Copying into the struct checks that its layout matches the encoder's byte offsets.
  std::memcpy(&record, bytes, sizeof record);
  EXPECT_EQ(RecordName(record), "char1.pkg");
  EXPECT_EQ(RecordOldDigest(record), std::string(32, 'a'));
  EXPECT_EQ(RecordNewDigest(record), std::string(32, 'b'));
  EXPECT_EQ(record.dataSize, 1726823u);
  EXPECT_EQ(record.blockCount, 18105u);
  // The integers sit at their fixed offsets, little-endian.
  EXPECT_EQ(DecodeFixed32(bytes + 1092), 1726823u);
  EXPECT_EQ(DecodeFixed32(bytes + 1096), 18105u);
}

TEST(PackageFormat, NameEndsAtItsNulWhateverFollows) {
  PatchEntryRecord record;
  std::memset(&record, 0xe5, sizeof record);
  // Copies 17 bytes, so "garbage" follows the NUL and the 0xe5 filler follows that.
  std::memcpy(record.name, "char1.pkg\0garbage", 17);
  EXPECT_EQ(RecordName(record), "char1.pkg");
}

TEST(PackageFormat, EncodedBlockReadsBackThroughTheStruct) {
  uint8_t bytes[kBlockSize];
  // The arguments are the package flag, the offset and the size.
  EncodeBlock(bytes, true, 218364, 32);
  PatchBlock block;
  std::memcpy(&block, bytes, sizeof block);
  // Only non-zero is required of a set flag, not a particular value.
  EXPECT_NE(block.fromPackage, 0);
  EXPECT_EQ(block.offset, 218364u);
  EXPECT_EQ(block.size, 32u);
  EncodeBlock(bytes, false, 32, 779);
  std::memcpy(&block, bytes, sizeof block);
  EXPECT_EQ(block.fromPackage, 0);
  EXPECT_EQ(DecodeFixed32(bytes + 4), 32u);
  EXPECT_EQ(DecodeFixed32(bytes + 8), 779u);
}

TEST(PackageFormat, DigestTextIsExactly32LowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool digest;
  } cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", true},
      {"D41D8CD98F00B204E9800998ECF8427E", false},
      {"d41d8cd98f00b204e9800998ecf8427", false},
      {"d41d8cd98f00b204e9800998ecf8427e0", false},
      {"g41d8cd98f00b204e9800998ecf8427e", false},
      {"", false},
  };
  // Uppercase, 31 or 33 characters, a non-hex letter and the empty string are all refused.
  for (const Case& c : cases) EXPECT_EQ(IsDigestText(c.text), c.digest) << c.text;
}
