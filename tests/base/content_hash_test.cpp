/*
 * Checks the 128-bit content hash and its 64-bit companion. It pins one known value for empty
 * input, shows that CContentHasher fed in pieces of any size matches one HashBytes run, and that
 * one flipped bit changes the digest. It then runs every kernel UsableHashKernels reports against
 * the first, portable one. The last test also fixes the byte order of CContentHash: the high
 * word's bytes first, most significant byte first, then the low word's.
 */
#include "base/content_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "base/content_hash_kernels.h"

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
  // Piece sizes fall below, at and above the 64- and 240-byte marks, so Update must carry partial
  // input across calls at every kind of edge and still reach the one-run value.
  for (size_t piece : {1u, 63u, 64u, 240u, 1000u, 65536u}) {
    SCOPED_TRACE(piece);
    CContentHasher hasher;
    for (size_t at = 0; at < data.size(); at += piece) {
      hasher.Update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(hasher.size(), data.size());
    EXPECT_TRUE(hasher.Digest() == whole);
  }
  // Reset must drop what was fed before, so a reused hasher gives the same digest as a fresh one.
  CContentHasher reused;
  reused.Update("other", 5);
  reused.Reset();
  reused.Update(data.data(), data.size());
  EXPECT_TRUE(reused.Digest() == whole);
}

TEST(ContentHashTest, OneFlippedBitChangesTheHash) {
  std::string data(4096, 'x');
  const CContentHash before = HashBytes(data.data(), data.size());
  // Flips bit 4 of one byte in the middle; Hex is 32 characters because each of the 16 digest
  // bytes takes two hex digits.
  data[2049] ^= 0x10;
  EXPECT_TRUE(HashBytes(data.data(), data.size()) != before);
  EXPECT_EQ(before.Hex().size(), 32u);
}

TEST(ContentHashTest, EveryKernelTheProcessorRunsGivesTheSameValues) {
  size_t count = 0;
  const CHashKernel* const* kernels = UsableHashKernels(&count);
  ASSERT_GE(count, 1u);
  std::string data;
  for (int i = 0; i < (1 << 20) + 300; ++i) data.push_back(static_cast<char>(i * 197 + (i >> 9)));
  // Every length class of the hash: short inputs, the 240-byte boundary, a whole block
  // (1 KiB stripes) and many blocks, and an odd tail.
  const size_t sizes[] = {0, 1, 3, 8, 16, 17, 128, 129, 240, 241, 1024, 1025, 65536, data.size()};
  // kernels[0] is the reference each kernel is compared with, itself included.
  const CHashKernel& portable = *kernels[0];
  for (size_t k = 0; k < count; ++k) {
    const CHashKernel& kernel = *kernels[k];
    SCOPED_TRACE(kernel.name);
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      // The wanted outputs start at 1 and the tested ones at 0, so a kernel that wrote nothing
      // could not pass by leaving equal untouched values.
      uint64_t low = 0, high = 0, wantLow = 1, wantHigh = 1;
      kernel.hash128(data.data(), size, &low, &high);
      portable.hash128(data.data(), size, &wantLow, &wantHigh);
      EXPECT_EQ(low, wantLow);
      EXPECT_EQ(high, wantHigh);
      EXPECT_EQ(kernel.hash64(data.data(), size), portable.hash64(data.data(), size));
    }
  }
  // The hasher (pieces through the kernel in use) against the portable one-run value.
  uint64_t low = 0, high = 0;
  portable.hash128(data.data(), data.size(), &low, &high);
  CContentHasher hasher;
  // 4099 is odd, so piece edges land at shifting offsets inside every block rather than on its
  // boundaries.
  for (size_t at = 0; at < data.size(); at += 4099) {
    hasher.Update(data.data() + at, std::min<size_t>(4099, data.size() - at));
  }
  EXPECT_TRUE(hasher.Digest() == HashBytes(data.data(), data.size()));
  CContentHash expected;
  // bytes[0] is high >> 56 and bytes[7] is high's lowest byte; bytes[8] is low >> 56 and bytes[15]
  // is low's lowest byte.
  for (int i = 0; i < 8; ++i) {
    expected.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    expected.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  EXPECT_EQ(hasher.Digest().Hex(), expected.Hex());
}

}  // namespace
