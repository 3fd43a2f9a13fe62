// The view of the POSIX file system confined to an install folder, on a real folder: every
// call refuses a link on the way, whichever way the kernel resolves paths, and nothing is
// read or written outside; only regular files are opened, and opening one never waits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_files.h"
#include "support/temp_dir.h"

namespace {

// Runs `check` in a child process: true when it returned true within `seconds`. A call
// that waits for ever ends the child, not the test.
bool PassesWithin(int seconds, const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(check() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every name below `dir` with its content (a folder: "<folder>").
std::string Snapshot(const CTempDir& dir) {
  std::string all;
  for (const std::string& name : dir.List()) all += name + "=" + dir.Read(name) + "\n";
  return all;
}

// Parameter: whether paths are resolved with openat2 (true) or one component at a time.
class ConfinedFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    PosixResolveWithOpenat2(GetParam());
    inst.Write("data/map01.pkg", "inside");
    inst.Write("data/fresh", "fresh");
    outside.Write("map01.pkg", "outside");
    outside.Write("sub/keep", "keep");
    ASSERT_EQ(::mkdir(outside.Path("empty").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), inst.Path("linked").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), inst.Path("data/linked").c_str()), 0);
    ASSERT_TRUE(DefaultFileSystem()->Confine(inst.path(), &view).ok());
  }
  void TearDown() override { PosixResolveWithOpenat2(true); }

  CTempDir inst;
  CTempDir outside;
  std::unique_ptr<CFileSystem> view;
};

// A folder inside the install folder that is a link (to a folder outside) is never passed
// through: every call on a path below it fails with kLink, naming the link, and nothing
// outside changes.
TEST_P(ConfinedFilesTest, EveryCallRefusesALinkedFolderOnTheWay) {
  const std::string before = Snapshot(outside);
  struct Op {
    const char* name;
    std::function<CResult(CFileSystem&, const std::string&)> call;
  };
  const std::vector<Op> ops = {
      {"OpenRead", [](CFileSystem& fs, const std::string& at) {
         std::unique_ptr<CReadableFile> f;
         return fs.OpenRead(at + "map01.pkg", &f);
       }},
      {"OpenWrite", [](CFileSystem& fs, const std::string& at) {
         std::unique_ptr<CWritableFile> f;
         return fs.OpenWrite(at + "map01.pkg", &f);
       }},
      {"OpenUpdate", [](CFileSystem& fs, const std::string& at) {
         std::unique_ptr<CUpdatableFile> f;
         return fs.OpenUpdate(at + "map01.pkg", &f);
       }},
      {"Delete", [](CFileSystem& fs, const std::string& at) { return fs.Delete(at + "map01.pkg"); }},
      {"Replace", [this](CFileSystem& fs, const std::string& at) {
         return fs.Replace(inst.Path("data/fresh"), at + "map01.pkg");
       }},
      {"Move", [this](CFileSystem& fs, const std::string& at) {
         return fs.Move(inst.Path("data/fresh"), at + "moved");
       }},
      {"MakeFolders", [](CFileSystem& fs, const std::string& at) {
         return fs.MakeFolders(at + "made/deeper/");
       }},
      {"RemoveFolder", [](CFileSystem& fs, const std::string& at) {
         return fs.RemoveFolder(at + "empty");
       }},
      {"ListFolder", [](CFileSystem& fs, const std::string& at) {
         std::vector<CFolderItem> items;
         return fs.ListFolder(at, &items);
       }},
      {"CheckInside", [this](CFileSystem& fs, const std::string& at) {
         return fs.CheckInside(inst.path(), at + "sub/keep");
       }},
      {"CheckReplaceable", [](CFileSystem& fs, const std::string& at) {
         return fs.CheckReplaceable(at + "map01.pkg");
       }},
      {"LockFolder", [](CFileSystem& fs, const std::string& at) {
         std::unique_ptr<CFolderLock> lock;
         return fs.LockFolder(at, &lock);
       }},
      {"FreeSpace", [](CFileSystem& fs, const std::string& at) {
         uint64_t bytes = 0;
         return fs.FreeSpace(at, &bytes);
       }},
  };
  for (const char* linked : {"linked", "data/linked"}) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + " below " + linked);
      const CResult r = op.call(*view, inst.Path(linked) + "/");
      EXPECT_EQ(r.kind(), EError::kLink) << r.message();
      EXPECT_NE(r.message().find(inst.Path(linked) + " is a link"), std::string::npos)
          << r.message();
    }
    EXPECT_FALSE(view->Exists(inst.Path(linked) + "/map01.pkg"));
  }
  EXPECT_EQ(Snapshot(outside), before);
  EXPECT_TRUE(::access(outside.Path("empty").c_str(), F_OK) == 0);
  EXPECT_NE(::access(outside.Path("made").c_str(), F_OK), 0);
  EXPECT_EQ(inst.Read("data/fresh"), "fresh");
}

// A link at the name itself is not followed either: it is refused for reading and
// updating, and replaced, not written through, by a new file.
TEST_P(ConfinedFilesTest, ALinkAtTheNameIsRefusedOrReplacedNeverFollowed) {
  ASSERT_EQ(::unlink(inst.Path("data/map01.pkg").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path("map01.pkg").c_str(), inst.Path("data/map01.pkg").c_str()), 0);
  std::unique_ptr<CReadableFile> in;
  EXPECT_EQ(view->OpenRead(inst.Path("data/map01.pkg"), &in).kind(), EError::kLink);
  std::unique_ptr<CUpdatableFile> update;
  EXPECT_EQ(view->OpenUpdate(inst.Path("data\\map01.pkg"), &update).kind(), EError::kLink);
  EXPECT_EQ(view->CheckReplaceable(inst.Path("data/map01.pkg")).kind(), EError::kLink);
  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(view->OpenWrite(inst.Path("data/map01.pkg"), &out).ok());
  ASSERT_TRUE(out->Append("new", 3).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ(inst.Read("data/map01.pkg"), "new");
  EXPECT_EQ(outside.Read("map01.pkg"), "outside");
}

// Through the view, the ordinary calls do what they do on the file system itself.
TEST_P(ConfinedFilesTest, PlainFilesAndFoldersWorkAsUsual) {
  CFileSystem& fs = *view;
  ASSERT_TRUE(fs.MakeFolders(inst.Path("data\\new\\deep\\")).ok());
  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(fs.OpenWrite(inst.Path("data\\new\\deep\\.temp_a"), &out).ok());
  ASSERT_TRUE(out->Append("abc", 3).ok());
  ASSERT_TRUE(out->Close().ok());
  ASSERT_TRUE(fs.Move(inst.Path("data/new/deep/.temp_a"), inst.Path("data/new/deep/a")).ok());
  EXPECT_FALSE(fs.Move(inst.Path("data/fresh"), inst.Path("data/new/deep/a")).ok());
  ASSERT_EQ(::chmod(inst.Path("data/map01.pkg").c_str(), 0640), 0);
  ASSERT_TRUE(fs.Replace(inst.Path("data/fresh"), inst.Path("data/map01.pkg")).ok());
  struct stat st;
  ASSERT_EQ(::stat(inst.Path("data/map01.pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(inst.Read("data/map01.pkg"), "fresh");
  std::unique_ptr<CReadableFile> in;
  ASSERT_TRUE(fs.OpenRead(inst.Path("data/new/deep/a"), &in).ok());
  char buffer[3];
  EXPECT_EQ(in->ReadAt(0, buffer, 3), 3);
  EXPECT_TRUE(fs.Exists(inst.Path("data/new/deep/a")));
  EXPECT_TRUE(fs.CheckInside(inst.path(), inst.Path("data/new/deep/a")).ok());
  EXPECT_TRUE(fs.CheckReplaceable(inst.Path("data/new/deep/a")).ok());
  EXPECT_TRUE(fs.CheckReplaceable(inst.Path("data/missing/b")).ok());
  std::vector<CFolderItem> items;
  ASSERT_TRUE(fs.ListFolder(inst.Path("data/"), &items).ok());
  EXPECT_EQ(items.size(), 3u);  // map01.pkg, linked, new
  {
    std::unique_ptr<CFolderLock> lock;
    ASSERT_TRUE(fs.LockFolder(inst.path(), &lock).ok());
    std::unique_ptr<CFolderLock> second;
    EXPECT_TRUE(fs.LockFolder(inst.path(), &second).IsBusy());
  }
  EXPECT_FALSE(inst.Exists(".mrpatch.lock"));
  ASSERT_TRUE(fs.Delete(inst.Path("data/new/deep/a")).ok());
  EXPECT_TRUE(fs.RemoveFolder(inst.Path("data/new/deep")).ok());
  uint64_t bytes = 0;
  EXPECT_TRUE(fs.FreeSpace(inst.path(), &bytes).ok());
  EXPECT_GT(bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedFilesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openat2" : "ComponentWalk";
                         });

// The folder was held when the view was made: renaming it and putting a link to another
// folder at its name changes nothing the view reaches.
TEST(ConfinedFiles, TheHeldFolderIsReachedEvenWhenItsNameIsTaken) {
  CTempDir top;
  CTempDir other;
  top.Write("inst/a.pkg", "inside");
  other.Write("a.pkg", "other");
  std::unique_ptr<CFileSystem> view;
  ASSERT_TRUE(DefaultFileSystem()->Confine(top.Path("inst/"), &view).ok());
  ASSERT_EQ(::rename(top.Path("inst").c_str(), top.Path("moved").c_str()), 0);
  ASSERT_EQ(::symlink(other.path().c_str(), top.Path("inst").c_str()), 0);
  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(view->OpenWrite(top.Path("inst/a.pkg"), &out).ok());
  ASSERT_TRUE(out->Append("new", 3).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ(top.Read("moved/a.pkg"), "new");
  EXPECT_EQ(other.Read("a.pkg"), "other");
}

// An interruption removes the files the run was still writing, walking to each from the
// held install folder. When a folder on the way was swapped for a link to another folder
// after they were made, the walk stops at the link: the files of the same names behind it
// are never removed. The removal ends the process's file making for good (and the objects
// of the run are never destroyed after it), so it runs in a child.
TEST(ConfinedFiles, AnInterruptionNeverRemovesAFileBehindALink) {
  CTempDir top;
  CTempDir other;
  top.Write("inst/data/map01.pkg", "archive");
  other.Write(".temp_map01.pkg", "not the run's");
  other.Write(kFolderLockName, "not the run's either");
  EXPECT_TRUE(PassesWithin(20, [&] {
    auto* view = new std::unique_ptr<CFileSystem>;
    auto* out = new std::unique_ptr<CWritableFile>;
    auto* lock = new std::unique_ptr<CFolderLock>;
    if (!DefaultFileSystem()->Confine(top.Path("inst/"), view).ok() ||
        !(*view)->LockFolder(top.Path("inst/"), lock).ok() ||
        !(*view)->OpenWrite(top.Path("inst/data/.temp_map01.pkg"), out).ok() ||
        !top.Exists("inst/data/.temp_map01.pkg")) {
      return false;
    }
    if (::rename(top.Path("inst/data").c_str(), top.Path("inst/away").c_str()) != 0 ||
        ::symlink(other.path().c_str(), top.Path("inst/data").c_str()) != 0) {
      return false;
    }
    return RemoveUnfinishedFiles() == 1;  // the lock file; the temporary file is not reached
  }));
  EXPECT_EQ(other.Read(".temp_map01.pkg"), "not the run's");
  EXPECT_EQ(other.Read(kFolderLockName), "not the run's either");
  EXPECT_FALSE(top.Exists(std::string("inst/") + kFolderLockName));
  EXPECT_TRUE(top.Exists("inst/away/.temp_map01.pkg"));
  EXPECT_EQ(top.Read("inst/away/map01.pkg"), "archive");
}

// A pipe, or a folder, where a file is opened is refused at once, as what it is; opening a
// pipe used to wait for a writer for ever.
TEST(ConfinedFiles, OnlyRegularFilesAreOpenedAndNoOpenWaits) {
  CTempDir inst;
  ASSERT_EQ(::mkfifo(inst.Path(".undo_map2.pkg").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(inst.Path("folder.pkg").c_str(), 0755), 0);
  std::unique_ptr<CFileSystem> view;
  ASSERT_TRUE(DefaultFileSystem()->Confine(inst.path(), &view).ok());
  for (CFileSystem* fs : {view.get(), DefaultFileSystem()}) {
    EXPECT_TRUE(PassesWithin(10, [&] {
      std::unique_ptr<CReadableFile> in;
      std::unique_ptr<CUpdatableFile> update;
      const CResult read = fs->OpenRead(inst.Path(".undo_map2.pkg"), &in);
      const CResult updated = fs->OpenUpdate(inst.Path(".undo_map2.pkg"), &update);
      const CResult folder = fs->OpenRead(inst.Path("folder.pkg"), &in);
      return read.kind() == EError::kNotRegular && updated.kind() == EError::kNotRegular &&
             read.message().find("not a regular file") != std::string::npos &&
             folder.kind() == EError::kIsFolder;
    })) << (fs == view.get() ? "view" : "file system");
  }
}

// An archive is written in place only while no other descriptor is open on it: the write
// lease is refused then (kBusy), and granted again once the other is closed.
TEST(ConfinedFiles, UpdateIsRefusedWhileAnotherDescriptorIsOpen) {
  CTempDir inst;
  inst.Write("a.pkg", "archive");
  std::unique_ptr<CFileSystem> view;
  ASSERT_TRUE(DefaultFileSystem()->Confine(inst.path(), &view).ok());
  const int game = ::open(inst.Path("a.pkg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(game, 0);
  std::unique_ptr<CUpdatableFile> update;
  const CResult busy = view->OpenUpdate(inst.Path("a.pkg"), &update);
  EXPECT_TRUE(busy.IsBusy()) << busy.message();
  EXPECT_NE(busy.message().find("another program has it open"), std::string::npos);
  ::close(game);
  ASSERT_TRUE(view->OpenUpdate(inst.Path("a.pkg"), &update).ok());
  ASSERT_TRUE(update->WriteAt(0, "A", 1).ok());
  ASSERT_TRUE(update->Close().ok());
  EXPECT_EQ(inst.Read("a.pkg"), "Archive");
}

}  // namespace
