/*
 * Tests the 16-byte trailer that locates a package appended to a file, and the two package sources
 * built on it: one maps a named file whole, the other looks inside the running binary. Load gives
 * a pointer and a size with kLoaded, or kMissing when there is no package to find.
 */
#include "platform/embedded_package.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

TEST(EmbeddedTrailer, RoundTripsAndRefusesWhatDoesNotFit) {
  uint8_t trailer[kEmbeddedTrailerSize];
  EncodeEmbeddedTrailer(trailer, 1000);
  uint64_t offset = 0;
  uint64_t size = 0;
  // With a 5016-byte file and a 1000-byte package, the package starts at 5016 - 1000 - 16 = 4000,
  // so the trailer takes the file's last 16 bytes.
  ASSERT_TRUE(DecodeEmbeddedTrailer(trailer, 5016, &offset, &size));
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(offset, 4000u);
  // 1016 bytes leave room for exactly the package and the trailer, so the package starts at 0.
  EXPECT_TRUE(DecodeEmbeddedTrailer(trailer, 1016, &offset, &size));
  EXPECT_EQ(offset, 0u);
  // 1015 is one byte short of 1000 + 16, so the package offset would have to fall before the
  // file's start.
  EXPECT_FALSE(DecodeEmbeddedTrailer(trailer, 1015, &offset, &size));  // claims too much
  // Flipping a single bit in the trailer's last byte is enough for the decoder to refuse it.
  trailer[15] ^= 1;
  EXPECT_FALSE(DecodeEmbeddedTrailer(trailer, 5016, &offset, &size));  // no magic
}

TEST(FilePackageSource, MapsTheWholeFileInPlace) {
  CTempDir dir;
  dir.Write("p.bin", "package bytes");
  auto source = NewFilePackageSource(dir.Path("p.bin"));
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(source->Load(&data, &size), CPackageSource::EFind::kLoaded);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "package bytes");
  EXPECT_EQ(source->Describe(), dir.Path("p.bin"));
}

TEST(FilePackageSource, MissingFileIsNoPackage) {
  CTempDir dir;
  auto source = NewFilePackageSource(dir.Path("none"));
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(source->Load(&data, &size), CPackageSource::EFind::kMissing);
}

TEST(EmbeddedPackageSource, TheTestBinaryCarriesNoPackage) {
  auto source = NewEmbeddedPackageSource();
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(source->Load(&data, &size), CPackageSource::EFind::kMissing);
}
