// The run driver: stages in order and exactly one result per run, on every path.

#include "run/patch_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "support/test_package.h"
#include "verify/md5.h"

namespace {

WindowHandle const kWindow = reinterpret_cast<WindowHandle>(0x1234);

class PatchRunTest : public ::testing::Test {
 protected:
  PatchRunTest() { fake.files = &memory; }

  // Starts the run and waits for its result; the run object is finished afterwards.
  void RunToEnd(CPatchRun& run) {
    ASSERT_TRUE(run.Start(kWindow, kResultMessage));
    ASSERT_TRUE(fake.ui.WaitForResult());
    run.FinishOrExit(99);  // must return: the result was posted
    EXPECT_TRUE(run.ResultPosted());
  }

  // Exactly one result, to the window and message that Start was given.
  void ExpectOneResult(uintptr_t wParam) {
    const auto posted = fake.ui.PostedResults();
    ASSERT_EQ(posted.size(), 1u) << fake.trace.Dump();
    EXPECT_EQ(posted[0].window, kWindow);
    EXPECT_EQ(posted[0].message, kResultMessage);
    EXPECT_EQ(posted[0].wParam, wParam);
  }

  CMemoryFileSystem memory;
  CFakePlatform fake;
};

std::vector<uint8_t> ArchivePackage() {
  TestEntry e;
  e.name = "a.pkg";
  e.oldDigest = std::string(32, '0');
  e.newDigest = std::string(32, '1');
  e.blocks = {TestBlock::Package(std::string(32, 'H')), TestBlock::Local(32, 100)};
  return BuildTestPackage({e}).bytes;
}

}  // namespace

TEST_F(PatchRunTest, NoInstallFolderFailsBeforeThePackageIsLoaded) {
  fake.ui.folderAnswer = "";  // the user cancels the folder browser, if asked
  fake.package.bytes = ArchivePackage();
  CPatchRun run(fake.Get());
  RunToEnd(run);
  ExpectOneResult(kResultFailed);
  EXPECT_EQ(fake.package.loads, 0);
  EXPECT_EQ(run.Status().GetText(), "The game folder was not found");
  EXPECT_TRUE(g_installFolder.empty());
}

TEST_F(PatchRunTest, MissingPackageFailsAndSaysThePatcherIsDamaged) {
  fake.package.mode = CPackageSource::EFind::kMissing;
  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  ExpectOneResult(kResultFailed);
  EXPECT_EQ(g_installFolder, "/client/");
  EXPECT_EQ(fake.package.loads, 1);
  EXPECT_EQ(run.Status().GetText(), "This patcher is damaged; download it again");
}

TEST_F(PatchRunTest, InvalidPackageFailsAndTouchesNoFile) {
  CTestPackage p = BuildTestPackage({WholeFileEntry("..\\outside.dll", "zip")});
  fake.package.bytes = p.bytes;
  memory.Put("/client/game.exe", "old");
  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  ExpectOneResult(kResultFailed);
  EXPECT_TRUE(fake.trace.Contains("invalid package: entry 0"));
  EXPECT_EQ(run.Status().GetText(), "This patcher is damaged; download it again");
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/client/game.exe"});
  EXPECT_TRUE(fake.ui.Questions().empty());
}

// Two runs on one folder at once would each read what the other replaces: the second
// fails at once, touching nothing; once the first is done, the folder is free again.
TEST_F(PatchRunTest, ASecondRunOnALockedFolderFailsAtOnceAndTouchesNothing) {
  fake.package.bytes = BuildTestPackage({WholeFileEntry("readme.txt", "zip")}).bytes;
  memory.Put("/client/readme.txt", "old");
  std::unique_ptr<CFolderLock> otherRun;
  ASSERT_TRUE(memory.LockFolder("/client/", &otherRun).ok());
  {
    CPatchRun run(fake.Get());
    run.PresetInstallFolder("/client/");
    RunToEnd(run);
    ExpectOneResult(kResultFailed);
    EXPECT_TRUE(fake.trace.Contains("another patch run is using this folder: /client/"))
        << fake.trace.Dump();
    EXPECT_EQ(fake.package.loads, 0);
    EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/client/readme.txt"});
    EXPECT_EQ(memory.Get("/client/readme.txt"), "old");
  }
  otherRun.reset();
  // The run takes the lock and gives it back before it reports.
  CFakePlatform again;
  again.files = &memory;
  again.package.bytes = fake.package.bytes;
  CPatchRun run(again.Get());
  run.PresetInstallFolder("/client/");
  ASSERT_TRUE(run.Start(kWindow, kResultMessage));
  ASSERT_TRUE(again.ui.WaitForResult());
  run.FinishOrExit(99);
  EXPECT_FALSE(again.trace.Contains("another patch run")) << again.trace.Dump();
  std::unique_ptr<CFolderLock> after;
  EXPECT_TRUE(memory.LockFolder("/client/", &after).ok());
}

TEST_F(PatchRunTest, StoppedComparisonFailsWithTheTotalNeverSet) {
  // The installed archive is another version and the user does not answer Yes.
  fake.package.bytes = ArchivePackage();
  memory.Put("/client/a.pkg", "another version");
  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  ExpectOneResult(kResultFailed);
  EXPECT_EQ(run.Status().GetText(), "a.pkg is a different version");
  EXPECT_EQ(run.Status().Total(), 0u);
  EXPECT_EQ(run.Status().GetRatio(), 0.0f);
  EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/client/a.pkg"}));
}

TEST_F(PatchRunTest, FolderWithoutTheGamesArchivesFailsAndSaysSo) {
  fake.package.bytes = ArchivePackage();
  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  ExpectOneResult(kResultFailed);
  EXPECT_EQ(run.Status().GetText(), "The game was not found in this folder");
  EXPECT_TRUE(memory.Paths().empty());
}

TEST_F(PatchRunTest, ThreadThatCannotStartPostsNothing) {
  fake.threads.failStart = true;
  CPatchRun run(fake.Get());
  EXPECT_FALSE(run.Start(kWindow, kResultMessage));
  EXPECT_TRUE(fake.ui.PostedResults().empty());
  EXPECT_FALSE(run.ResultPosted());
}

TEST_F(PatchRunTest, GetProgressSeesTheStatusWhileTheWorkerRuns) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.package.onLoad = [&] {
    entered.set_value();
    released.wait();
  };
  fake.package.mode = CPackageSource::EFind::kMissing;
  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  ASSERT_TRUE(run.Start(kWindow, kResultMessage));
  entered.get_future().wait();
  float ratio = 1.0f;
  std::string text = "x";
  run.GetProgress(ratio, text);
  EXPECT_EQ(ratio, 0.0f);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(run.ResultPosted());
  release.set_value();
  ASSERT_TRUE(fake.ui.WaitForResult());
  run.FinishOrExit(99);
  ExpectOneResult(kResultFailed);
}

// Quitting while the worker still runs and cannot reach a safe point (here it sleeps in a
// stage that never looks at the request) ends the process with the given code once the
// grace is over, without destroying anything under the worker.
TEST_F(PatchRunTest, QuitDuringARunEndsTheProcessWithoutWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> entered;
        fake.package.onLoad = [&] {
          entered.set_value();
          std::this_thread::sleep_for(std::chrono::hours(1));
        };
        CPatchRun run(fake.Get());
        run.PresetInstallFolder("/client/");
        if (!run.Start(kWindow, kResultMessage)) std::_Exit(5);
        entered.get_future().wait();
        run.FinishOrExit(0);
        std::_Exit(6);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

// A stop asked for between two stages: the run goes no further, posts failed and leaves
// the reason as its status text.
TEST_F(PatchRunTest, StopRequestedDuringTheRunEndsItBeforeTheNextStage) {
  fake.package.bytes = BuildTestPackage({WholeFileEntry("a.pkg", "new a")}).bytes;
  memory.Put("/client/a.pkg", "old a");
  CPatchRun* running = nullptr;
  fake.package.onLoad = [&] { running->RequestStop(); };
  CPatchRun run(fake.Get());
  running = &run;
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  ExpectOneResult(kResultFailed);
  EXPECT_EQ(run.Status().GetText(), "Stopped; run the patcher again to finish");
  EXPECT_TRUE(fake.trace.Contains("Stopped before the patch was finished")) << fake.trace.Dump();
  EXPECT_FALSE(fake.trace.Contains("To Compare File Start"));
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/client/a.pkg"});
  EXPECT_EQ(memory.Get("/client/a.pkg"), "old a");
}

// Trace lines on the standard error stream, where a death test can see them.
class CStderrTrace : public CTrace {
 public:
  void Line(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

// Quitting while the worker runs: a worker that reaches a safe point within the grace
// stops there (and says so) before the process ends with the given code.
TEST_F(PatchRunTest, QuitLetsAWorkerThatGetsThereInTimeStopFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CStderrTrace trace;
        CPlatform platform = fake.Get();
        platform.trace = &trace;
        std::promise<void> entered;
        CPatchRun* running = nullptr;
        fake.package.bytes = BuildTestPackage({WholeFileEntry("a.pkg", "new a")}).bytes;
        fake.package.onLoad = [&] {
          entered.set_value();
          // A stage that looks at the request at its next safe point.
          while (!running->StopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        };
        CPatchRun run(platform);
        running = &run;
        run.PresetInstallFolder("/client/");
        if (!run.Start(kWindow, kResultMessage)) std::_Exit(5);
        entered.get_future().wait();
        run.FinishOrExit(3);
        std::_Exit(6);  // not reached
      },
      ::testing::ExitedWithCode(3), "Stopped before the patch was finished");
}

// Quitting while the worker is in the middle of replacing a file (a rename the system takes
// its time over): the process ends only once the replacement is over, never inside it.
TEST_F(PatchRunTest, QuitNeverEndsTheProcessInTheMiddleOfAReplacement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct CSlowReplace : CFileSystemWrapper {
          using CFileSystemWrapper::CFileSystemWrapper;
          std::promise<void> entered;
          CResult Replace(const std::string& from, const std::string& to) override {
            entered.set_value();
            std::this_thread::sleep_for(2 * kStopGrace);
            CResult r = Target().Replace(from, to);
            std::fprintf(stderr, "replacement over\n");
            return r;
          }
        } files(memory);
        memory.Put("/client/a.pkg", "old a");
        fake.files = &files;
        fake.package.bytes = BuildTestPackage({WholeFileEntry("a.pkg", "new a")}).bytes;
        CPatchRun run(fake.Get());
        run.PresetInstallFolder("/client/");
        if (!run.Start(kWindow, kResultMessage)) std::_Exit(5);
        files.entered.get_future().wait();
        run.FinishOrExit(4);
        std::_Exit(6);  // not reached
      },
      ::testing::ExitedWithCode(4), "replacement over");
}

// Quitting while the worker is stuck in a long write (it never reaches a safe point): the
// process ends without it, and the file it was writing is removed on the way out.
TEST_F(PatchRunTest, QuitRemovesTheFileOfAWorkerThatDoesNotStopInTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same folder for the test and the process the death test runs it in.
  const std::string folder = ::testing::TempDir() + "mrpatch_quit_unfinished/";
  const std::string temporary = folder + ".temp_a.pkg";
  std::remove(temporary.c_str());
  EXPECT_EXIT(
      {
        struct CStuckWrite : CFileSystemWrapper {
          using CFileSystemWrapper::CFileSystemWrapper;
          std::promise<void> writing;
          struct File : CWritableFile {
            std::unique_ptr<CWritableFile> base;
            std::promise<void>* writing = nullptr;
            CResult Append(const void* data, size_t n) override {
              CResult r = base->Append(data, n);
              writing->set_value();
              std::this_thread::sleep_for(std::chrono::hours(1));  // a write that hangs
              return r;
            }
            CResult Sync() override { return base->Sync(); }
            CResult Close() override { return base->Close(); }
          };
          CResult OpenWrite(const std::string& path,
                            std::unique_ptr<CWritableFile>* file) override {
            auto stuck = std::make_unique<File>();
            stuck->writing = &writing;
            CResult r = Target().OpenWrite(path, &stuck->base);
            if (r.ok()) *file = std::move(stuck);
            return r;
          }
        } files(*DefaultFileSystem());
        if (DefaultFileSystem()->MakeFolders(folder).ok() == false) std::_Exit(5);
        std::FILE* installed = std::fopen((folder + "a.pkg").c_str(), "wb");
        if (installed == nullptr) std::_Exit(5);
        std::fputs("old a", installed);
        std::fclose(installed);
        fake.files = &files;
        fake.package.bytes = BuildTestPackage({WholeFileEntry("a.pkg", "new a")}).bytes;
        CPatchRun run(fake.Get());
        run.PresetInstallFolder(folder);
        if (!run.Start(kWindow, kResultMessage)) std::_Exit(5);
        files.writing.get_future().wait();
        run.FinishOrExit(4);
        std::_Exit(6);  // not reached
      },
      ::testing::ExitedWithCode(4), "");
  std::FILE* left = std::fopen(temporary.c_str(), "rb");
  EXPECT_EQ(left, nullptr) << temporary << " was left behind";
  if (left != nullptr) std::fclose(left);
  std::FILE* installed = std::fopen((folder + "a.pkg").c_str(), "rb");
  ASSERT_NE(installed, nullptr);
  char content[16] = {};
  EXPECT_EQ(std::fread(content, 1, sizeof content, installed), 5u);
  std::fclose(installed);
  EXPECT_STREQ(content, "old a");
  std::remove((folder + "a.pkg").c_str());
}

// A run object destroyed while its worker has not posted (a worker that hangs, a path
// that forgets to post) must not end the process as a success: the test that owns it
// has to fail, whatever it printed before.
TEST_F(PatchRunTest, DestroyingARunWhoseWorkerNeverPostedFailsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> entered;
        fake.package.onLoad = [&] {
          entered.set_value();
          std::this_thread::sleep_for(std::chrono::hours(1));
        };
        {
          CPatchRun run(fake.Get());
          run.PresetInstallFolder("/client/");
          if (!run.Start(kWindow, kResultMessage)) std::_Exit(5);
          entered.get_future().wait();
        }  // destroyed without FinishOrExit, the worker still inside the run
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(kExitRunNeverPosted),
      "destroyed before its worker posted a result");
}

// The apply stage consumes the package: once it has run, the package is not read again.
TEST_F(PatchRunTest, ApplyPatchConsumesTheLoadedPackage) {
  fake.package.bytes = BuildTestPackage({WholeFileEntry("a.pkg", "new a")}).bytes;
  memory.Put("/client/a.pkg", "old a");
  g_installFolder = "/client/";
  CPatchRun run(fake.Get());
  EXPECT_FALSE(run.ApplyPatch({"a.pkg"}));  // nothing loaded yet
  EXPECT_TRUE(fake.trace.Contains("The patch package is not loaded: nothing was patched."));
  EXPECT_EQ(memory.Get("/client/a.pkg"), "old a");

  ASSERT_TRUE(run.LoadPackage()) << fake.trace.Dump();
  EXPECT_TRUE(run.ApplyPatch({"a.pkg"})) << fake.trace.Dump();
  EXPECT_EQ(memory.Get("/client/a.pkg"), "new a");
  EXPECT_EQ(run.Status().GetText(), "Patch a.pkg ");
  EXPECT_EQ(run.Status().Done(), 5u);

  memory.Put("/client/a.pkg", "old again");
  EXPECT_FALSE(run.ApplyPatch({"a.pkg"}));
  EXPECT_FALSE(run.WritePatchedFile("/client/.temp_a.pkg"));
  EXPECT_FALSE(run.ReplacePatchedFiles({"a.pkg"}));
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/client/a.pkg"});
  EXPECT_EQ(memory.Get("/client/a.pkg"), "old again");
  g_installFolder.clear();
}

TEST_F(PatchRunTest, ExtractZipInPlaceReportsAPathWithNothingToExtract) {
  CPatchRun run(fake.Get());
  EXPECT_FALSE(run.ExtractZipInPlace("/client/.temp_x.dll", "x.dll"));
  EXPECT_TRUE(fake.trace.Contains("/client/.temp_x.dll: cannot extract x.dll: "))
      << fake.trace.Dump();
  EXPECT_TRUE(memory.Paths().empty());
}

// A re-run after everything was patched: the archive is at its new version, so it is
// left out and its data counts as done before the apply stage begins.
TEST_F(PatchRunTest, AlreadyPatchedArchiveCountsAsDoneFromTheStart) {
  // An archive whose index (head: 0, 1 record, length 17; one record "x") is the new one.
  std::string archive(32, '\0');
  archive[20] = 32;
  const char index[] = {0, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0, 1, 0, 0, 0, 'x'};
  archive.append(index, sizeof index);
  memory.Put("/client/a.pkg", archive);

  TestEntry e;
  e.name = "a.pkg";
  e.oldDigest = std::string(32, '0');
  e.newDigest = DigestBytes(index, sizeof index);
  e.blocks = {TestBlock::Package(std::string(32, 'H')), TestBlock::Local(32, 100)};
  fake.package.bytes = BuildTestPackage({e}).bytes;

  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  EXPECT_TRUE(fake.ui.Questions().empty());
  EXPECT_TRUE(fake.trace.Contains("a.pkg is already patched..")) << fake.trace.Dump();
  EXPECT_EQ(run.Status().Total(), 32u);
  EXPECT_EQ(run.Status().Done(), 32u);
  EXPECT_EQ(run.Status().GetRatio(), 1.0f);
  EXPECT_EQ(memory.Get("/client/a.pkg"), archive);
}

namespace {

// An archive: a header filled with `headerFill`, `member`, then a one-record index.
std::string ArchiveWith(const std::string& member, char headerFill, std::string* index) {
  const CTestArchive archive =
      BuildTestArchive({"rec:" + member.substr(0, 4)}, member, "", headerFill);
  *index = archive.index;
  return archive.bytes;
}

}  // namespace

// The whole run on fakes: comparison, both apply passes and the result, for the outcomes
// that decide between completed and failed.
TEST_F(PatchRunTest, ResultTellsWhetherEveryAcceptedEntryWasInstalled) {
  struct Case {
    const char* what;
    bool installedMatches;  // the installed archive is the version the delta expects
    bool rightNewDigest;    // the rebuilt archive is the version the entry describes
    std::vector<bool> answers;
    uintptr_t result;
    bool archiveReplaced;
    const char* status;  // the status text the run ends with
  };
  const std::vector<Case> cases = {
      {"everything matches", true, true, {}, kResultCompleted, true, "Patch readme.pkg "},
      {"rebuilt archive fails its digest", true, false, {}, kResultFailed, false,
       "a.pkg is damaged or another version"},
      {"user leaves the differing archive out", false, true, {true}, kResultCompleted, false,
       "Patch readme.pkg "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryFileSystem files;
    CFakePlatform platform;
    platform.files = &files;
    platform.ui.answers = c.answers;

    std::string oldIndex, newIndex;
    const std::string body = "member bytes kept from the installed archive";
    const std::string oldArchive = ArchiveWith(body, 'o', &oldIndex);
    const std::string newArchive = ArchiveWith(body, 'n', &newIndex);
    files.Put("/client/a.pkg", c.installedMatches ? oldArchive : "another version");
    files.Put("/client/readme.pkg", "old readme");

    TestEntry archive;
    archive.name = "a.pkg";
    archive.oldDigest = DigestBytes(oldIndex.data(), oldIndex.size());
    archive.newDigest =
        c.rightNewDigest ? DigestBytes(newIndex.data(), newIndex.size()) : DigestBytes("x", 1);
    archive.blocks = {TestBlock::Package(newArchive.substr(0, 32)),
                      TestBlock::Local(32, static_cast<uint32_t>(body.size())),
                      TestBlock::Package(newIndex)};
    platform.package.bytes =
        BuildTestPackage({archive, WholeFileEntry("readme.pkg", "new readme")}).bytes;

    CPatchRun run(platform.Get());
    run.PresetInstallFolder("/client/");
    ASSERT_TRUE(run.Start(kWindow, kResultMessage));
    ASSERT_TRUE(platform.ui.WaitForResult());
    run.FinishOrExit(99);
    const auto posted = platform.ui.PostedResults();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, c.result) << platform.trace.Dump();

    const std::string expectedArchive =
        c.archiveReplaced ? newArchive : (c.installedMatches ? oldArchive : "another version");
    EXPECT_EQ(files.Get("/client/a.pkg"), expectedArchive);
    EXPECT_EQ(files.Get("/client/readme.pkg"), "new readme");
    EXPECT_EQ(files.Paths(), (std::vector<std::string>{"/client/a.pkg", "/client/readme.pkg"}));
    EXPECT_EQ(run.Status().GetText(), c.status);
  }
}

TEST_F(PatchRunTest, EmptyPackageRunsTheApplyStageAndCompletes) {
  fake.package.bytes = BuildTestPackage({}).bytes;
  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  RunToEnd(run);
  ExpectOneResult(kResultCompleted);
  EXPECT_EQ(run.Status().GetText(), "Start Patch.....");
  EXPECT_TRUE(memory.Paths().empty());
}

// The front end checked the package already (mrpatch apply does before the run starts):
// the run takes it as it is, without loading or checking it a second time, and patches
// with it as with one it loaded itself.
TEST_F(PatchRunTest, APackageTheFrontEndCheckedIsNotLoadedAgain) {
  memory.Put("/client/readme.pkg", "old readme");
  fake.package.bytes = BuildTestPackage({WholeFileEntry("readme.pkg", "new readme")}).bytes;
  CLoadedPackage checked;
  ASSERT_TRUE(LoadCheckedPackage(fake.package, &checked).ok());
  ASSERT_EQ(fake.package.loads, 1);

  CPatchRun run(fake.Get());
  run.PresetInstallFolder("/client/");
  run.UseCheckedPackage(std::move(checked));
  RunToEnd(run);
  ExpectOneResult(kResultCompleted);
  EXPECT_EQ(fake.package.loads, 1);
  EXPECT_EQ(memory.Get("/client/readme.pkg"), "new readme");
}
