// OpenPackage: finding the package, the status text, validation before use, the index.

#include "package/package_loader.h"

#include <gtest/gtest.h>

#include "package/package_format.h"
#include "support/fake_platform.h"
#include "support/recording_status.h"
#include "support/test_package.h"

namespace {

// Each test sets the fake source's mode or bytes, calls Open, then inspects the trace lines, the
// status texts and loaded.
class PackageLoaderTest : public ::testing::Test {
 protected:
  bool Open() { return OpenPackage(source, trace, status, &loaded); }

  CFakePackageSource source;
  CRecordingTrace trace;
  CRecordingStatus status;
  CLoadedPackage loaded;
};

// Digests are left unset; the loader tests need only a structurally valid package.
std::vector<TestEntry> TwoEntries() {
  std::vector<TestEntry> entries(2);
  entries[0].name = "a.pkg";
  entries[0].blocks = {TestBlock::Package("HEAD"), TestBlock::Local(4, 4)};
  entries[1].name = "b.txt";
  entries[1].blocks = {TestBlock::Package("zip")};
  return entries;
}

}  // namespace

TEST_F(PackageLoaderTest, MissingPackageFailsWithoutStatusText) {
  source.mode = CPackageSource::EFind::kMissing;
  EXPECT_FALSE(Open());
  // Failures before the package is found or loaded set no status text and leave one trace line
  // naming the source.
  EXPECT_TRUE(status.Texts().empty());
  EXPECT_EQ(loaded.data, nullptr);
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"No patch package found (test package)."});
}

TEST_F(PackageLoaderTest, UnloadablePackageFailsWithoutStatusText) {
  source.mode = CPackageSource::EFind::kNotLoadable;
  EXPECT_FALSE(Open());
  EXPECT_TRUE(status.Texts().empty());
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"The patch package cannot be loaded (test package)."});
}

TEST_F(PackageLoaderTest, UnlockablePackageSetsTheTextThenFails) {
  source.bytes = BuildTestPackage(TwoEntries()).bytes;
  // The source is found and loaded but yields a null pointer; the status text is already set by
  // then, and the open still fails.
  source.nullPointer = true;
  EXPECT_FALSE(Open());
  EXPECT_EQ(status.Texts(), std::vector<std::string>{"Creating PatchData...."});
  EXPECT_EQ(loaded.data, nullptr);
}

TEST_F(PackageLoaderTest, InvalidPackageFailsWithOneTraceLineNamingEntryAndRule) {
  CTestPackage p = BuildTestPackage(TwoEntries());
  // A block count of 0 on entry 1 fails validation after the status text, leaving loaded with no
  // data and an empty index.
  PutU32(p.bytes, p.recordOffsets[1] + offsetof(PatchEntryRecord, blockCount), 0);
  source.bytes = p.bytes;
  EXPECT_FALSE(Open());
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{"invalid package: entry 1 \"b.txt\": blockCount is 0"});
  EXPECT_EQ(status.Texts(), std::vector<std::string>{"Creating PatchData...."});
  EXPECT_EQ(loaded.data, nullptr);
  EXPECT_TRUE(loaded.index.entries.empty());
}

TEST_F(PackageLoaderTest, ValidPackageIsReadInPlaceWithItsIndex) {
  const CTestPackage p = BuildTestPackage(TwoEntries());
  source.bytes = p.bytes;
  ASSERT_TRUE(Open()) << trace.Dump();
  EXPECT_EQ(status.Texts(), std::vector<std::string>{"Creating PatchData...."});
  // The package is loaded exactly once, and a valid open writes no trace line.
  EXPECT_EQ(source.loads, 1);
  EXPECT_TRUE(trace.Lines().empty());
  // Index offsets must match the builder's, since loaded.data points into the source's own buffer.
  EXPECT_EQ(loaded.data, source.bytes.data());  // not a copy
  EXPECT_EQ(loaded.size, source.bytes.size());
  EXPECT_EQ(loaded.index.entryCount, 2u);
  ASSERT_EQ(loaded.index.entries.size(), 2u);
  EXPECT_EQ(loaded.index.entries[0].name, "a.pkg");
  EXPECT_EQ(loaded.index.entries[1].recordOffset, p.recordOffsets[1]);
  EXPECT_EQ(loaded.index.entries[1].dataOffset, p.dataOffsets[1]);
}
