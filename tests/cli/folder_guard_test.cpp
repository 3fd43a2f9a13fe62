// The install folder as hostile ground, with the real mrpatch in child processes: a pipe
// where a journal should be, runs started together, lock files that are not what they
// should be, an archive another program has open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/sample_client.h"
#include "support/temp_dir.h"

namespace {

// The names below dir/sub, one a line, for a failure message.
std::string Names(const CTempDir& dir, const std::string& sub) {
  std::string names;
  for (const auto& file : ReadClient(dir, sub)) names += file.first + "\n";
  return names;
}

struct CToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

class FolderGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = MakeSampleClient(5);
    WriteClient(dir, "old", client.oldFiles);
    WriteClient(dir, "new", client.newFiles);
    ASSERT_EQ(Run("build --old old --new new -o patch.pkgdata").code, 0);
  }

  // `mrpatch args` in the test folder, ended after `limit` seconds (exit code 137 then).
  CToolRun Run(const std::string& args, const std::string& prefix = "", int limit = 60) {
    const std::string command = "cd '" + dir.path() + "' && " + prefix + " timeout -s KILL " +
                                std::to_string(limit) + " '" + MRPATCH_CLI_PATH + "' " + args +
                                " </dev/null >.out 2>.err";
    const int status = std::system(command.c_str());
    CToolRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = dir.Read(".out");
    run.err = dir.Read(".err");
    return run;
  }

  // Two applies to install/ started together; their results.
  void RunPair(CToolRun* a, CToolRun* b) {
    const std::string apply =
        "'" + std::string(MRPATCH_CLI_PATH) + "' apply --package patch.pkgdata --install-dir "
        "install </dev/null";
    const std::string command = "cd '" + dir.path() + "' && ( { " + apply +
                                " >.a.out 2>&1; echo $? >.a.code; } & { " + apply +
                                " >.b.out 2>&1; echo $? >.b.code; } & wait )";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(dir.Exists(".a.code") && dir.Exists(".b.code"));
    a->code = std::atoi(dir.Read(".a.code").c_str());
    a->out = dir.Read(".a.out");
    b->code = std::atoi(dir.Read(".b.code").c_str());
    b->out = dir.Read(".b.out");
  }

  // The folder a complete run leaves: every new file, and the old files the package does
  // not name, as they were.
  std::map<std::string, std::string> Patched() const {
    std::map<std::string, std::string> files = client.oldFiles;
    for (const auto& f : client.newFiles) files[f.first] = f.second;
    return files;
  }

  void FreshOldClient() {
    std::system(("rm -rf '" + dir.Path("install") + "'").c_str());
    WriteClient(dir, "install", client.oldFiles);
  }

  CTempDir dir;
  CTempDir outside;
  CSampleClient client;
};

// A pipe where an undo journal would be used to stop the run for ever, holding the
// folder's lock; it is refused as what it is, and the run ends at once, writing nothing.
TEST_F(FolderGuardTest, APipeAtAJournalNameEndsTheRunAtOnce) {
  FreshOldClient();
  ASSERT_EQ(::mkfifo(dir.Path("install/data/.undo_map2.pkg").c_str(), 0644), 0);
  const CToolRun r = Run("apply --package patch.pkgdata --install-dir install", "", 20);
  EXPECT_EQ(r.code, 1) << "137: still waiting after 20 s\n" << r.out << r.err;
  EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
  ASSERT_EQ(::unlink(dir.Path("install/data/.undo_map2.pkg").c_str()), 0);
  EXPECT_TRUE(ReadClient(dir, "install") == client.oldFiles);
}

// A lock file a killed run left (a regular file nobody holds): of two runs started
// together, one takes the folder and patches it; the other, while the first holds it, is
// told the folder is busy and writes nothing. The folder always ends as the new client.
TEST_F(FolderGuardTest, OfTwoRunsStartedTogetherOnlyOneWrites) {
  for (int pair = 0; pair < 15; ++pair) {
    SCOPED_TRACE(pair);
    FreshOldClient();
    dir.Write("install/.mrpatch.lock", "");  // left by a killed run
    CToolRun a;
    CToolRun b;
    RunPair(&a, &b);
    // On a busy machine the two may not overlap at all: then both finish, one after the
    // other. When they do overlap, one is turned away; either way the folder ends new.
    ASSERT_GE((a.code == 0) + (b.code == 0), 1) << a.out << "\n----\n" << b.out;
    for (const CToolRun* r : {&a, &b}) {
      if (r->code == 0) continue;
      EXPECT_EQ(r->code, 1);
      EXPECT_NE(r->out.find("another patch run is using this folder"), std::string::npos)
          << r->out;
    }
    EXPECT_TRUE(ReadClient(dir, "install") == Patched()) << Names(dir, "install");
  }
}

// Anything at the lock's name that is not a lock file this account can use fails every run
// at once: two runs started together both fail, and nothing is written in the folder or
// through it.
TEST_F(FolderGuardTest, ABadLockFileFailsEveryRunAndNothingIsWritten) {
  outside.Write("victim", "outside, unchanged");
  struct Case {
    const char* what;
    const char* says;
  };
  for (const Case& c : {Case{"folder", "Is a directory"}, Case{"link", "is a link"},
                        Case{"pipe", "not a regular file"},
                        Case{"unreadable", "Permission denied"}}) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    const std::string lock = dir.Path("install/.mrpatch.lock");
    std::string prefix;
    for (int pair = 0; pair < 5; ++pair) {
      FreshOldClient();
      int made = 0;
      if (what == "folder") made = ::mkdir(lock.c_str(), 0755);
      if (what == "link") made = ::symlink(outside.Path("victim").c_str(), lock.c_str());
      if (what == "pipe") made = ::mkfifo(lock.c_str(), 0644);
      ASSERT_EQ(made, 0);
      CToolRun a;
      CToolRun b;
      if (what == "unreadable") {
        // Another account's private file, left by a run it made: root opens every file, so
        // the runs are made as another account (nobody), in folders it may write.
        dir.Write("install/.mrpatch.lock", "");
        ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
        if (::geteuid() == 0) {
          if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
          std::system(("chmod 755 '" + dir.path() + "' && find '" + dir.Path("install") +
                       "' -type d -exec chmod 777 {} +")
                          .c_str());
          prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
        }
        a = Run("apply --package patch.pkgdata --install-dir install", prefix);
        b = Run("apply --package patch.pkgdata --install-dir install", prefix);
      } else {
        RunPair(&a, &b);
      }
      for (const CToolRun* r : {&a, &b}) {
        EXPECT_EQ(r->code, 1) << r->out << r->err;
        EXPECT_NE((r->out + r->err).find("The install folder cannot be locked"), std::string::npos)
            << r->out << r->err;
        EXPECT_NE((r->out + r->err).find(c.says), std::string::npos) << r->out << r->err;
      }
      ASSERT_EQ(std::system(("rm -rf '" + lock + "'").c_str()), 0);
      EXPECT_TRUE(ReadClient(dir, "install") == client.oldFiles);
      EXPECT_EQ(outside.Read("victim"), "outside, unchanged");
    }
  }
}

// An archive another program has open (a running game) is never written where it lies:
// the automatic choice and --in-place rebuild it beside it, and say so. Closed, it is
// patched in place again.
TEST_F(FolderGuardTest, AnArchiveAnotherProgramHasOpenIsRebuiltNotPatchedInPlace) {
  const std::string busyLine =
      "char1.pkg is open in another program: it is rebuilt rather than patched in place";
  struct Case {
    const char* flags;
    bool held;
  };
  for (const Case& c : {Case{"", true}, Case{"--in-place", true}, Case{"--in-place", false}}) {
    SCOPED_TRACE(std::string(c.flags) + (c.held ? " held" : " free"));
    FreshOldClient();
    const std::string archive = dir.Path("install/char1.pkg");
    struct stat before;
    ASSERT_EQ(::stat(archive.c_str(), &before), 0);
    const int game = c.held ? ::open(archive.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    const CToolRun r =
        Run(std::string("apply --package patch.pkgdata --install-dir install ") + c.flags);
    if (game >= 0) ::close(game);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadClient(dir, "install") == Patched());
    struct stat after;
    ASSERT_EQ(::stat(archive.c_str(), &after), 0);
    EXPECT_EQ(r.out.find(busyLine) != std::string::npos, c.held) << r.out;
    EXPECT_EQ(r.out.find("char1.pkg patched in place") != std::string::npos, !c.held) << r.out;
    // Rebuilt: a new file took the name; patched in place: the same file.
    EXPECT_EQ(after.st_ino == before.st_ino, !c.held);
  }
}

}  // namespace
