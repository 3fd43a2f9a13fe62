// The in-place plan: which stretches are written, which old bytes the journal must keep,
// and what it costs against a rebuild.

#include "apply/in_place_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/coding.h"
#include "package/package_format.h"

namespace {

struct Block {
  bool fromPackage;
  uint32_t offset;
  uint32_t size;
};

CInPlacePlan Plan(const std::vector<Block>& blocks, uint64_t oldSize) {
  std::vector<uint8_t> table(blocks.size() * kBlockSize, 0xe5);
  for (size_t i = 0; i < blocks.size(); ++i) {
    table[i * kBlockSize] = blocks[i].fromPackage ? 1 : 0;
    EncodeFixed32(&table[i * kBlockSize + 4], blocks[i].offset);
    EncodeFixed32(&table[i * kBlockSize + 8], blocks[i].size);
  }
  return PlanInPlace(table.data(), static_cast<uint32_t>(blocks.size()), oldSize);
}

}  // namespace

TEST(InPlacePlan, BlocksAtTheirOldPlaceAreNotWritten) {
  // header from the package, two kept members, a new member and index appended
  const CInPlacePlan p =
      Plan({{true, 5000, 32}, {false, 32, 1000}, {false, 1032, 500}, {true, 5032, 300}}, 1600);
  ASSERT_TRUE(p.possible);
  EXPECT_EQ(p.newSize, 1832u);
  ASSERT_EQ(p.writes.size(), 2u);
  EXPECT_EQ(p.writes[0].at, 0u);
  EXPECT_EQ(p.writes[1].at, 1532u);
  EXPECT_EQ(p.writes[1].source, 5032u);
  EXPECT_EQ(p.writtenBytes, 332u);
  EXPECT_EQ(p.packageBytes, 332u);
  // The header and the old tail from 1532 (the old index) are written over.
  EXPECT_EQ(p.saved, (std::vector<CByteRange>{{0, 32}, {1532, 68}}));
  EXPECT_EQ(p.savedBytes, 100u);
  EXPECT_EQ(p.SpaceNeeded(), p.JournalSize() + 232u);
  EXPECT_EQ(p.BytesWritten(), p.JournalSize() + 332u);
}

TEST(InPlacePlan, MovedBlocksAreWrittenAndTheirTargetsSaved) {
  // Two members swap places.
  const CInPlacePlan p = Plan({{true, 9000, 32}, {false, 132, 100}, {false, 32, 100}}, 232);
  ASSERT_TRUE(p.possible);
  ASSERT_EQ(p.writes.size(), 3u);
  EXPECT_FALSE(p.writes[1].fromPackage);
  EXPECT_EQ(p.writes[1].source, 132u);
  EXPECT_EQ(p.writes[1].at, 32u);
  // Adjacent stretches merge into one.
  EXPECT_EQ(p.saved, (std::vector<CByteRange>{{0, 232}}));
}

TEST(InPlacePlan, ASmallerNewFileSavesTheTailItCutsOff) {
  const CInPlacePlan p = Plan({{true, 9000, 32}, {false, 32, 100}}, 400);
  ASSERT_TRUE(p.possible);
  EXPECT_EQ(p.newSize, 132u);
  EXPECT_EQ(p.saved, (std::vector<CByteRange>{{0, 32}, {132, 268}}));
  EXPECT_EQ(p.SpaceNeeded(), p.JournalSize());
}

TEST(InPlacePlan, AStretchPastTheInstalledArchivesEndIsNotPossible) {
  const CInPlacePlan p = Plan({{true, 9000, 32}, {false, 32, 100}}, 100);
  EXPECT_FALSE(p.possible);
  EXPECT_NE(p.whyNot.find("past the end"), std::string::npos) << p.whyNot;
}

TEST(InPlacePlan, EmptyBlocksCostNothing) {
  const CInPlacePlan p = Plan({{true, 9000, 32}, {true, 9032, 0}, {false, 7, 0}}, 32);
  ASSERT_TRUE(p.possible);
  EXPECT_EQ(p.writes.size(), 1u);
  EXPECT_EQ(p.saved, (std::vector<CByteRange>{{0, 32}}));
}

TEST(InPlacePlan, WorthItWhenItWritesLessThanHalfARebuild) {
  // 1 MiB kept in place, a 32-byte header: the journal and the writes are tiny.
  EXPECT_TRUE(InPlaceIsWorthIt(Plan({{true, 0, 32}, {false, 32, 1 << 20}}, (1 << 20) + 32)));
  // Everything moves by one byte: a rebuild writes less.
  EXPECT_FALSE(InPlaceIsWorthIt(Plan({{true, 0, 33}, {false, 32, 1 << 20}}, (1 << 20) + 32)));
  EXPECT_FALSE(InPlaceIsWorthIt(Plan({{true, 0, 32}, {false, 32, 100}}, 50)));
}
