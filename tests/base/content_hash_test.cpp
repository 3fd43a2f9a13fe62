#include "base/content_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ContentHashTest, KnownValuesInCanonicalOrder) {
  // XXH3-128 and XXH3-64 of no bytes, as xxHash publishes them.
  EXPECT_EQ(HashBytes("", 0).Hex(), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(Hash64("", 0), 0x2D06800538D394C2ull);
}

TEST(ContentHashTest, PiecesGiveTheSameHashAsOneRun) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 131 + (i >> 7)));
  const CContentHash whole = HashBytes(data.data(), data.size());
  for (size_t piece : {1u, 63u, 64u, 240u, 1000u, 65536u}) {
    SCOPED_TRACE(piece);
    CContentHasher hasher;
    for (size_t at = 0; at < data.size(); at += piece) {
      hasher.Update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(hasher.size(), data.size());
    EXPECT_TRUE(hasher.Digest() == whole);
  }
  CContentHasher reused;
  reused.Update("other", 5);
  reused.Reset();
  reused.Update(data.data(), data.size());
  EXPECT_TRUE(reused.Digest() == whole);
}

TEST(ContentHashTest, OneFlippedBitChangesTheHash) {
  std::string data(4096, 'x');
  const CContentHash before = HashBytes(data.data(), data.size());
  data[2049] ^= 0x10;
  EXPECT_TRUE(HashBytes(data.data(), data.size()) != before);
  EXPECT_EQ(before.Hex().size(), 32u);
}

}  // namespace
