// A whole patch run of a generated client (archive deltas, whole files, a file added in a
// new folder) loses power at every step it takes: before and after every write, sync,
// close, rename, delete and folder made. After each loss every file must be its old or
// its new version; run again with the power on, the patch must finish with exactly the
// new client and no temporary file.
//
// The same with the archives patched in place, where a loss may leave an archive partly
// written, but then only with its undo journal beside it, complete and durable: the
// recovery that starts every run gives every archive back its old or its new version,
// and the run finishes the patch. Both with a disk that keeps only synced writes and with
// one that has written back every write made to the archives, synced or not.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apply/recover_journals.h"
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
                   std::string* trace, EPatchMethod method = EPatchMethod::kAutomatic) {
  CFakePlatform fake;
  fake.files = &fs;
  fake.package.bytes = package;
  CPatchRun run(fake.Get());
  run.PresetInstallFolder(kFolder);
  run.SetPatchMethod(method);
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

// The journal of the archive `name` ("data/x.pkg" -> "/client/data/.undo_x.pkg").
std::string JournalOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  return kFolder + name.substr(0, at) + ".undo_" + name.substr(at);
}

// As OldOrNew, but a file may be neither when its undo journal lies beside it; `*pending`
// counts those.
std::string OldOrNewOrPending(const CPowerLossFileSystem& fs, const CSampleClient& client,
                              int64_t* pending) {
  CSampleClient rest = client;
  for (const auto& f : client.oldFiles) {
    bool found = false;
    const std::string installed = fs.Get(kFolder + f.first, &found);
    const auto added = client.newFiles.find(f.first);
    if (!found || installed == f.second ||
        (added != client.newFiles.end() && installed == added->second)) {
      continue;
    }
    bool journal = false;
    fs.Get(JournalOf(f.first), &journal);
    if (!journal) return f.first + " is neither its old nor its new version, with no journal";
    ++*pending;
    rest.oldFiles.erase(f.first);
    rest.newFiles.erase(f.first);
  }
  return OldOrNew(fs, rest);
}

// A journal, or a journal under its temporary name, left in the folder; or "". (Other
// temporary files are the next run's to remove.)
std::string JournalLeft(const CPowerLossFileSystem& fs) {
  for (const std::string& path : fs.Paths()) {
    if (path.find("/.undo_") != std::string::npos ||
        path.find("/.temp_.undo_") != std::string::npos) {
      return path;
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

TEST(PowerLoss, InPlaceEveryArchiveIsOldOrNewAfterRecoveryFromALossAtAnyStep) {
  const CSampleClient client = MakeSampleClient(17);
  const std::vector<uint8_t> package = BuildPackageOf(client);
  ASSERT_FALSE(package.empty());
  std::map<std::string, std::string> want = client.oldFiles;
  for (const auto& f : client.newFiles) want[f.first] = f.second;
  std::vector<std::string> expected;
  for (const auto& f : want) expected.push_back(kFolder + f.first);

  for (const bool updatesPersist : {false, true}) {
    SCOPED_TRACE(updatesPersist ? "unsynced writes to the archives reach the disk"
                                : "only synced writes reach the disk");
    std::string trace;
    int64_t steps = 0;
    {
      CPowerLossFileSystem fs;
      Install(fs, client.oldFiles);
      fs.SetUpdatesPersist(updatesPersist);
      ASSERT_EQ(RunPatch(fs, package, &trace, EPatchMethod::kInPlace), kResultCompleted) << trace;
      ASSERT_NE(trace.find("patched in place"), std::string::npos) << trace;
      steps = fs.Steps();
    }

    // The disk as a run that loses power before step `at` leaves it.
    auto lostAt = [&](int64_t at) {
      auto fs = std::make_unique<CPowerLossFileSystem>();
      Install(*fs, client.oldFiles);
      fs->SetUpdatesPersist(updatesPersist);
      fs->LosePowerAt(at);
      RunPatch(*fs, package, &trace, EPatchMethod::kInPlace);
      EXPECT_EQ(fs->PowerLost(), at < steps);
      fs->Restore();
      return fs;
    };

    int64_t tried = 0;
    int64_t pending = 0;  // losses that left an archive neither old nor new
    int64_t recoveredAlone = 0;
    int64_t lossesInRecovery = 0;
    for (int64_t at = 0; at <= steps; ++at) {
      SCOPED_TRACE("power lost before step " + std::to_string(at) + " of " +
                   std::to_string(steps));
      std::unique_ptr<CPowerLossFileSystem> lost = lostAt(at);
      CPowerLossFileSystem& fs = *lost;
      ++tried;
      const int64_t pendingBefore = pending;
      ASSERT_EQ(OldOrNewOrPending(fs, client, &pending), "") << trace;

      // For the first few archives left partly written, the recovery loses power too, at
      // every step it takes: a second recovery must still settle them.
      if (pending > pendingBefore && lossesInRecovery < 60) {
        int64_t recoverySteps = 0;
        {
          std::unique_ptr<CPowerLossFileSystem> again = lostAt(at);
          CRecordingTrace recovery;
          again->LosePowerAt(-1);
          ASSERT_TRUE(RecoverInterruptedPatches(*again, recovery, kFolder)) << recovery.Dump();
          recoverySteps = again->Steps();
        }
        for (int64_t r = 0; r < recoverySteps; ++r) {
          SCOPED_TRACE("and again before step " + std::to_string(r) + " of its recovery");
          std::unique_ptr<CPowerLossFileSystem> again = lostAt(at);
          CRecordingTrace recovery;
          again->LosePowerAt(r);
          RecoverInterruptedPatches(*again, recovery, kFolder);
          ASSERT_TRUE(again->PowerLost());
          again->Restore();
          int64_t ignored = 0;
          ASSERT_EQ(OldOrNewOrPending(*again, client, &ignored), "") << recovery.Dump();
          ASSERT_TRUE(RecoverInterruptedPatches(*again, recovery, kFolder)) << recovery.Dump();
          ASSERT_EQ(OldOrNew(*again, client), "") << recovery.Dump();
          ASSERT_EQ(JournalLeft(*again), "") << recovery.Dump();
          ++lossesInRecovery;
        }
      }

      // Every other time the recovery runs alone first: it settles every archive.
      if (at % 2 == 0) {
        CRecordingTrace recovery;
        ASSERT_TRUE(RecoverInterruptedPatches(fs, recovery, kFolder)) << recovery.Dump();
        ASSERT_EQ(OldOrNew(fs, client), "") << recovery.Dump();
        ASSERT_EQ(JournalLeft(fs), "") << recovery.Dump();
        ++recoveredAlone;
      }

      ASSERT_EQ(RunPatch(fs, package, &trace, EPatchMethod::kInPlace), kResultCompleted) << trace;
      for (const auto& f : want) {
        ASSERT_EQ(fs.Get(kFolder + f.first), f.second) << f.first << " after the re-run";
      }
      ASSERT_EQ(fs.Paths(), expected) << "files other than the new client after the re-run";
    }
    // Only a disk that writes back unsynced bytes can hold a partly written archive.
    if (updatesPersist) {
      EXPECT_GT(pending, 0) << "no loss left an archive partly written";
    }
    std::cout << "power loss, in place ("
              << (updatesPersist ? "unsynced writes to the archives reach the disk"
                                 : "only synced writes reach the disk")
              << "): " << tried << " crash points tried (every step of a run of " << steps
              << " steps, and after its last); " << pending << " left an archive partly "
              << "written beside its journal; recovery run alone after " << recoveredAlone
              << " of them left every file old or new; " << lossesInRecovery
              << " losses during a recovery, each settled by the next; the new client after "
              << "each re-run\n";
  }
}
