// A whole patch run of a generated client (archive deltas, whole files, a file added in a
// new folder) loses power at every step it takes: before and after every write, sync,
// close, rename, delete and folder made. After each loss every file must be its old or
// its new version; run again with the power on, the patch must finish with exactly the
// new client and no temporary file.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "build/file_digests.h"
#include "build/package_builder.h"
#include "run/patch_run.h"
#include "support/fake_platform.h"
#include "support/power_loss_files.h"
#include "support/sample_client.h"
#include "support/temp_dir.h"

namespace {

const char kFolder[] = "/client/";

std::vector<uint8_t> BuildPackageOf(const CSampleClient& client) {
  CTempDir dir;
  WriteClient(dir, "old", client.oldFiles);
  WriteClient(dir, "new", client.newFiles);
  CBuildOptions options;
  options.oldFolder = dir.Path("old");
  options.newFolder = dir.Path("new");
  options.output = dir.Path("patch.pkgdata");
  CFileDigests digests(*DefaultFileSystem());
  CBuildReport report;
  const CResult r = BuildPackage(*DefaultFileSystem(), digests, options, &report);
  EXPECT_TRUE(r.ok()) << r.message();
  std::ifstream in(dir.Path("patch.pkgdata"), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Install(CPowerLossFileSystem& fs, const std::map<std::string, std::string>& files) {
  for (const auto& f : files) fs.Put(kFolder + f.first, f.second);
}

// One patch run without questions answered; the posted result.
uintptr_t RunPatch(CPowerLossFileSystem& fs, const std::vector<uint8_t>& package,
                   std::string* trace) {
  CFakePlatform fake;
  fake.files = &fs;
  fake.package.bytes = package;
  CPatchRun run(fake.Get());
  run.PresetInstallFolder(kFolder);
  EXPECT_TRUE(run.Start(nullptr, kResultMessage));
  EXPECT_TRUE(fake.ui.WaitForResult());
  run.FinishOrExit(1);
  *trace = fake.trace.Dump();
  const auto posted = fake.ui.PostedResults();
  return posted.size() == 1 ? posted[0].wParam : kResultFailed;
}

// Empty when every file of the old and the new client is its old or its new version (a
// file only the new client has may be missing); otherwise the first one that is not.
std::string OldOrNew(const CPowerLossFileSystem& fs, const CSampleClient& client) {
  std::map<std::string, int> names;
  for (const auto& f : client.oldFiles) names[f.first] |= 1;
  for (const auto& f : client.newFiles) names[f.first] |= 2;
  for (const auto& n : names) {
    bool found = false;
    const std::string installed = fs.Get(kFolder + n.first, &found);
    const bool isOld = (n.second & 1) && found && installed == client.oldFiles.at(n.first);
    const bool isNew = (n.second & 2) && found && installed == client.newFiles.at(n.first);
    const bool absentAsBefore = !(n.second & 1) && !found;
    if (!isOld && !isNew && !absentAsBefore) {
      return n.first + (found ? " is neither its old nor its new version" : " is missing");
    }
  }
  return std::string();
}

}  // namespace

TEST(PowerLoss, EveryFileIsOldOrNewAfterALossAtAnyStepAndARunAfterwardsFinishes) {
  CSampleClient client = MakeSampleClient(17);
  client.newFiles["addons/voice/new.dat"] = SampleBytes(7000, 99);  // added, in a new folder
  const std::vector<uint8_t> package = BuildPackageOf(client);
  ASSERT_FALSE(package.empty());

  // How many steps an uninterrupted run takes.
  std::string trace;
  int64_t steps = 0;
  {
    CPowerLossFileSystem fs;
    Install(fs, client.oldFiles);
    fs.LosePowerAt(-1);
    ASSERT_EQ(RunPatch(fs, package, &trace), kResultCompleted) << trace;
    steps = fs.Steps();
    ASSERT_EQ(OldOrNew(fs, client), "");
  }
  ASSERT_GT(steps, 20);

  int64_t tried = 0;
  int64_t newAfterLoss = 0;
  for (int64_t at = 0; at <= steps; ++at) {
    SCOPED_TRACE("power lost before step " + std::to_string(at) + " of " +
                 std::to_string(steps));
    CPowerLossFileSystem fs;
    Install(fs, client.oldFiles);
    fs.LosePowerAt(at);
    RunPatch(fs, package, &trace);
    ASSERT_EQ(fs.PowerLost(), at < steps);
    fs.Restore();
    ++tried;
    const std::string afterLoss = OldOrNew(fs, client);
    ASSERT_EQ(afterLoss, "") << trace;
    if (client.newFiles.at("client.exe") == fs.Get(std::string(kFolder) + "client.exe")) {
      ++newAfterLoss;
    }

    ASSERT_EQ(RunPatch(fs, package, &trace), kResultCompleted) << trace;
    // The new client, and the files a package cannot remove (only the old one has them).
    std::map<std::string, std::string> want = client.oldFiles;
    for (const auto& f : client.newFiles) want[f.first] = f.second;
    std::vector<std::string> expected;
    for (const auto& f : want) {
      expected.push_back(kFolder + f.first);
      ASSERT_EQ(fs.Get(kFolder + f.first), f.second) << f.first << " after the re-run";
    }
    ASSERT_EQ(fs.Paths(), expected) << "files other than the new client after the re-run";
  }
  std::cout << "power loss: " << tried << " crash points tried (every step of a run of "
            << steps << " steps, and after its last); client.exe was already new after "
            << newAfterLoss << " of them; every file old or new after each loss, the new "
            << "client after each re-run\n";
}
