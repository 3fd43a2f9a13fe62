#pragma once

// A test fixture that runs the apply stage over a package built from test entries, on a
// real temporary install folder with the real file system.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apply/apply_harness.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

class OnDiskApplyTest : public ::testing::Test {
 protected:
  // Builds the package made of `entries` and runs the apply stage on `names`, installing
  // into `folder` (the fixture's folder when empty).
  bool Apply(const std::vector<TestEntry>& entries, const std::vector<std::string>& names,
             const std::string& folder = "") {
    apply = std::make_unique<CApplyHarness>(BuildTestPackage(entries).bytes,
                                            *DefaultFileSystem(), trace,
                                            folder.empty() ? dir.path() : folder);
    return apply->stage.ApplyPatch(names);
  }

  CTempDir dir;
  CRecordingTrace trace;
  std::unique_ptr<CApplyHarness> apply;
};
