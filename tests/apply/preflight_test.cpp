// The checks before the first write: a file that cannot be replaced is found before any
// file is written, so a client is never left half patched; every entry's outcome says why.

#include <gtest/gtest.h>

#include <map>

#include "apply/apply_harness.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/test_package.h"

namespace {

// A file system where chosen files cannot be replaced (read-only, held by another
// program, in a folder that takes no new files).
class CBlockingFileSystem : public CFileSystemWrapper {
 public:
  using CFileSystemWrapper::CFileSystemWrapper;
  std::map<std::string, CResult> blocked;
  CResult CheckReplaceable(const std::string& path) override {
    auto it = blocked.find(path);
    return it == blocked.end() ? CFileSystemWrapper::CheckReplaceable(path) : it->second;
  }
};

class CRecordingReport : public CRunReport {
 public:
  void Outcome(const std::string& name, EEntryOutcome outcome,
               const std::string& reason) override {
    told.push_back(name + " " + std::to_string(static_cast<int>(outcome)) + " " + reason);
  }
  std::vector<std::string> told;
};

class PreflightTest : public ::testing::Test {
 protected:
  PreflightTest() {
    package = BuildTestPackage({WholeFileEntry("a.pkg", std::string(100, 'a')),
                                WholeFileEntry("sub\\b.pkg", std::string(50, 'b'))});
    memory.Put("/c/a.pkg", "old a");
    memory.Put("/c/sub/b.pkg", "old b");
  }

  // Writes and replacements, in order.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const std::string& line : faults.Log()) {
      if (line.rfind("write ", 0) == 0 || line.rfind("replace ", 0) == 0) steps.push_back(line);
    }
    return steps;
  }

  CTestPackage package;
  CMemoryFileSystem memory;
  CBlockingFileSystem blocking{memory};
  CFaultFileSystem faults{blocking};
  CRecordingTrace trace;
  CRecordingReport report;
};

TEST_F(PreflightTest, AFileThatCannotBeReplacedStopsTheRunBeforeAnyWrite) {
  blocking.blocked["/c/sub\\b.pkg"] =
      CResult::Error(EError::kAccessDenied, "/c/sub\\b.pkg: the file is read-only");
  CApplyHarness apply(package.bytes, faults, trace, "/c/");
  apply.stage.SetReport(&report);
  EXPECT_FALSE(apply.stage.ApplyPatch({"a.pkg", "sub\\b.pkg"}));
  EXPECT_TRUE(Steps().empty()) << trace.Dump();
  EXPECT_EQ(memory.Get("/c/a.pkg"), "old a");
  EXPECT_TRUE(trace.Contains("sub\\b.pkg is not patched: it cannot be replaced: /c/sub\\b.pkg: "
                             "the file is read-only"))
      << trace.Dump();
  EXPECT_TRUE(trace.Contains("nothing was changed")) << trace.Dump();
  EXPECT_EQ(report.told,
            (std::vector<std::string>{
                "sub\\b.pkg 3 it cannot be replaced: /c/sub\\b.pkg: the file is read-only",
                "a.pkg 3 other files cannot be replaced; nothing was changed"}));
}

TEST_F(PreflightTest, TheChecksAloneWriteNothingAndTellOnlyFailures) {
  CApplyHarness apply(package.bytes, faults, trace, "/c/");
  apply.stage.SetReport(&report);
  EInstallOrder order = EInstallOrder::kOneAtATime;
  EXPECT_TRUE(apply.stage.CheckBeforeWriting({"a.pkg", "sub\\b.pkg"}, &order));
  EXPECT_EQ(order, EInstallOrder::kTwoPasses);
  EXPECT_TRUE(report.told.empty());
  // A name the package does not hold, and too little space: both found, nothing written.
  memory.freeSpace = 10;
  EXPECT_FALSE(apply.stage.CheckBeforeWriting({"a.pkg", "zzz.pkg"}, &order));
  EXPECT_TRUE(trace.Contains("zzz.pkg is not patched: it is not in the package")) << trace.Dump();
  EXPECT_TRUE(trace.Contains("Not enough free space")) << trace.Dump();
  EXPECT_TRUE(Steps().empty());
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/a.pkg", "/c/sub/b.pkg"}));
}

TEST_F(PreflightTest, EveryInstalledEntryIsToldPatched) {
  CApplyHarness apply(package.bytes, faults, trace, "/c/");
  apply.stage.SetReport(&report);
  EXPECT_TRUE(apply.stage.ApplyPatch({"a.pkg", "sub\\b.pkg"})) << trace.Dump();
  EXPECT_EQ(report.told, (std::vector<std::string>{"a.pkg 0 ", "sub\\b.pkg 0 "}));
}

}  // namespace
