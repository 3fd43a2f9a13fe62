// The POSIX file system seen through the platform interface, on a real folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_error.h"
#include "support/temp_dir.h"

namespace {

// Writes `content` as a whole file in four steps (open, append, sync, close) and returns the first
// failure, so a caller's message shows which step went wrong.
CResult WriteWhole(CFileSystem& fs, const std::string& path, const std::string& content) {
  std::unique_ptr<CWritableFile> f;
  CResult r = fs.OpenWrite(path, &f);
  if (!r.ok()) return r;
  r = f->Append(content.data(), content.size());
  if (!r.ok()) return r;
  r = f->Sync();
  if (!r.ok()) return r;
  return f->Close();
}

}  // namespace

TEST(PosixFiles, WriteTruncatesAndReadsBackAtOffsets) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  // A longer file is already at the path; reading back only the 11 new bytes shows that OpenWrite
  // truncates.
  dir.Write("f", std::string(100, 'x'));
  ASSERT_TRUE(WriteWhole(fs, dir.Path("f"), "hello world").ok());
  EXPECT_EQ(dir.Read("f"), "hello world");

  std::unique_ptr<CReadableFile> in;
  ASSERT_TRUE(fs.OpenRead(dir.Path("f"), &in).ok());
  EXPECT_EQ(in->Size(), 11);
  char buf[16] = {};
  // From offset 6 of an 11-byte file only 5 bytes remain, so a 16-byte request returns 5; at or
  // past the end, ReadAt returns 0 and not an error.
  EXPECT_EQ(in->ReadAt(6, buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(in->ReadAt(11, buf, 4), 0);
  EXPECT_EQ(in->ReadAt(1000, buf, 4), 0);
}

TEST(PosixFiles, MissingFileAndFolderAreErrorsWithThePathInTheMessage) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  std::unique_ptr<CReadableFile> in;
  CResult r = fs.OpenRead(dir.Path("missing"), &in);
  EXPECT_FALSE(r.ok());
  // The message names the path, so a caller can report it without adding the path itself.
  EXPECT_NE(r.message().find(dir.Path("missing")), std::string::npos);
  EXPECT_FALSE(fs.OpenRead(dir.path(), &in).ok());  // a folder is not a file
}

TEST(PosixFiles, ReplaceOverwritesInOneStepAndMoveNeverDoes) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  dir.Write("target", "old");
  dir.Write("temp", "new");
  dir.Write("other", "other");
  // Replace renames temp over target: target holds the new bytes, and temp is gone.
  ASSERT_TRUE(fs.Replace(dir.Path("temp"), dir.Path("target")).ok());
  EXPECT_EQ(dir.Read("target"), "new");
  EXPECT_FALSE(dir.Exists("temp"));

  // Move refuses a target that exists and leaves both files intact; to a free name it renames.
  EXPECT_FALSE(fs.Move(dir.Path("other"), dir.Path("target")).ok());
  EXPECT_EQ(dir.Read("target"), "new");
  EXPECT_EQ(dir.Read("other"), "other");
  ASSERT_TRUE(fs.Move(dir.Path("other"), dir.Path("moved")).ok());
  EXPECT_EQ(dir.Read("moved"), "other");
  EXPECT_FALSE(dir.Exists("other"));
}

TEST(PosixFiles, ReplaceRefusesAReadOnlyTargetAndKeepsIt) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  dir.Write("target", "old");
  dir.Write("temp", "new");
  // 0444 makes the target read-only. A POSIX rename over it would still succeed in a writable
  // folder, so the refusal checked here has to come from Replace itself, which keeps both files.
  ASSERT_EQ(chmod(dir.Path("target").c_str(), 0444), 0);
  const CResult r = fs.Replace(dir.Path("temp"), dir.Path("target"));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message().find("read-only"), std::string::npos) << r.message();
  EXPECT_EQ(dir.Read("target"), "old");
  EXPECT_EQ(dir.Read("temp"), "new");
}

TEST(PosixFiles, BackslashesSeparateFolders) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  // Backslashes and slashes mixed in one path both separate folders, so a\b/c makes the three
  // nested folders a/b/c.
  ASSERT_TRUE(fs.MakeFolders(dir.Path("a\\b/c")).ok());
  ASSERT_TRUE(WriteWhole(fs, dir.Path("a\\b\\c\\f.txt"), "x").ok());
  EXPECT_EQ(dir.Read("a/b/c/f.txt"), "x");
  EXPECT_TRUE(fs.Exists(dir.Path("a\\b\\c\\f.txt")));
  ASSERT_TRUE(fs.Delete(dir.Path("a\\b\\c\\f.txt")).ok());
  EXPECT_FALSE(dir.Exists("a/b/c/f.txt"));
  EXPECT_TRUE(fs.MakeFolders(dir.Path("a/b")).ok());  // existing folders are fine
}

TEST(PosixFiles, AppendFromCopiesAStretchAndStopsAtTheSourceEnd) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  std::string source;
  // 3,000,000 bytes cycling through a to z, so a stretch copied from the wrong place shows up as
  // shifted letters.
  for (int i = 0; i < 3000000; ++i) source += static_cast<char>('a' + i % 26);
  dir.Write("src", source);
  std::unique_ptr<CReadableFile> in;
  ASSERT_TRUE(fs.OpenRead(dir.Path("src"), &in).ok());
  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(fs.OpenWrite(dir.Path("dst"), &out).ok());
  uint64_t copied = 0;
  ASSERT_TRUE(out->Append("<", 1).ok());
  // Copies 2,500,000 bytes from source offset 5, placed after the one byte already written.
  ASSERT_TRUE(out->AppendFrom(*in, 5, 2500000, &copied).ok());
  EXPECT_EQ(copied, 2500000u);
  // Only 10 bytes lie between 2,999,990 and the 3,000,000-byte end, so the 100-byte request copies
  // 10 and still succeeds.
  ASSERT_TRUE(out->AppendFrom(*in, 2999990, 100, &copied).ok());
  EXPECT_EQ(copied, 10u);
  ASSERT_TRUE(out->Append(">", 1).ok());  // plain writes continue after the copies
  ASSERT_TRUE(out->Close().ok());
  // The file holds 1 + 2,500,000 + 10 + 1 bytes, in the order they were written.
  EXPECT_EQ(dir.Read("dst"), "<" + source.substr(5, 2500000) + source.substr(2999990) + ">");
}

// Stretches at the same place in a page as the write position go through the kernel,
// the others through a buffer: a file built from both kinds, in either order, must hold
// exactly the bytes asked for, including stretches larger than the buffer, stretches that
// run past the source's end, and plain writes between copies.
// Also with the bytes hashed on their way (HashAppended): the same file, and the hash of
// exactly its bytes, whichever way each stretch travels.
TEST(PosixFiles, AppendFromMixesPageAlignedAndUnalignedStretches) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  std::string source;
  // Pseudo-random bytes from a fixed seed give the same 5,000,000 bytes on every run, and
  // stretches from different offsets do not look alike.
  uint32_t x = 12345;
  for (int i = 0; i < 5000000; ++i) {
    x = x * 1103515245u + 12345u;
    source += static_cast<char>(x >> 24);
  }
  dir.Write("src", source);
  struct Stretch {
    bool samePlaceInPage;  // offset = page * 4096 + (write position % 4096)
    // A page number when samePlaceInPage is set, otherwise the source offset itself.
    uint64_t pageOrOffset;
    uint64_t size;
    // Plain bytes appended after the stretch; they may be empty.
    const char* thenWrite;
  };
  // Each case builds one output file. Case 0 mixes aligned and unaligned stretches with a
  // 3,000,000-byte one; case 2 starts stretches near or past the 5,000,000-byte end (its last at
  // 1220 * 4096 + 5097 % 4096 = 4,998,121, where 1879 bytes remain); case 3 holds empty stretches.
  const std::vector<std::vector<Stretch>> cases = {
      {{true, 0, 8192, ""}, {false, 7, 3000000, ""}, {true, 5, 2100000, ""}, {false, 1, 9, "|"}},
      {{false, 1, 2500000, "|"}, {true, 3, 1500000, "|"}, {true, 0, 10, ""}},
      {{false, 4999000, 5000, ""}, {true, 1, 4096, "|"}, {true, 1220, 5000, ""}},  // past the end
      {{false, 100, 0, ""}, {true, 0, 0, "|"}, {false, 3, 1 << 21, ""}},          // empty ones
  };
  // Each case runs twice, first plain (runs 0 to 3) and then with a hasher attached (runs 4 to 7).
  for (size_t run = 0; run < 2 * cases.size(); ++run) {
    const size_t c = run % cases.size();
    const bool hashed = run >= cases.size();
    std::unique_ptr<CReadableFile> in;
    ASSERT_TRUE(fs.OpenRead(dir.Path("src"), &in).ok());
    std::unique_ptr<CWritableFile> out;
    ASSERT_TRUE(fs.OpenWrite(dir.Path("dst"), &out).ok());
    CContentHasher hasher;
    if (hashed) out->HashAppended(&hasher);
    std::string expected;
    for (const Stretch& s : cases[c]) {
      // An aligned offset puts the read at the same place in a page as the write. For example,
      // after 3,008,192 bytes are written, 3,008,192 % 4096 = 1728, so page 5 gives 20,480 + 1728
      // = 22,208.
      const uint64_t offset =
          s.samePlaceInPage ? s.pageOrOffset * 4096 + expected.size() % 4096 : s.pageOrOffset;
      // Starts at 99 so that a call which left it untouched cannot pass for the 0 that the empty
      // stretches expect.
      uint64_t copied = 99;
      ASSERT_TRUE(out->AppendFrom(*in, offset, s.size, &copied).ok()) << "case " << c;
      // What the source can give: nothing at or past its end, otherwise the smaller of the request
      // and what remains.
      const uint64_t available =
          offset >= source.size() ? 0 : std::min<uint64_t>(s.size, source.size() - offset);
      EXPECT_EQ(copied, available) << "case " << c;
      // min keeps substr's start inside the string, since substr throws when the start lies past
      // the end.
      expected += source.substr(std::min<uint64_t>(offset, source.size()), available);
      ASSERT_TRUE(out->Append(s.thenWrite, std::strlen(s.thenWrite)).ok());
      expected += s.thenWrite;
    }
    ASSERT_TRUE(out->Close().ok());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both multi-megabyte
    // strings.
    EXPECT_TRUE(dir.Read("dst") == expected) << "case " << c;
    if (hashed) {
      // The hasher saw every appended byte, both stretches and plain writes, and nothing more.
      EXPECT_EQ(hasher.size(), expected.size()) << "case " << c;
      EXPECT_TRUE(hasher.Digest() == HashBytes(expected.data(), expected.size())) << "case " << c;
    }
  }
}

TEST(PosixFiles, WriteIntoAFolderWithoutPermissionFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  CTempDir dir;
  // 0555 leaves the folder without write permission, so creating f inside it must fail.
  ASSERT_EQ(mkdir(dir.Path("locked").c_str(), 0555), 0);
  std::unique_ptr<CWritableFile> out;
  EXPECT_FALSE(DefaultFileSystem()->OpenWrite(dir.Path("locked/f"), &out).ok());
}

TEST(PosixFiles, FreeSpaceIsReported) {
  CTempDir dir;
  uint64_t bytes = 0;
  ASSERT_TRUE(DefaultFileSystem()->FreeSpace(dir.path(), &bytes).ok());
  EXPECT_GT(bytes, 0u);
}

TEST(PosixFiles, CheckReplaceableFindsWhatReplaceWouldRefuseWithoutWriting) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  dir.Write("plain", "old");
  dir.Write("locked", "old");
  ASSERT_EQ(chmod(dir.Path("locked").c_str(), 0444), 0);
  ASSERT_TRUE(fs.MakeFolders(dir.Path("folder")).ok());
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    EError kind;  // kNone: nothing in the way
    const char* message;
  } cases[] = {
      {"plain", EError::kNone, ""},
      {"new file", EError::kNone, ""},
      {"missing\\folders/new file", EError::kNone, ""},  // made by the run, in a folder that takes files
      {"locked", EError::kAccessDenied, "the file is read-only"},
      {"folder", EError::kIsFolder, "a folder, not a file"},
      {"pipe", EError::kInvalidArgument, "not a regular file"},
  };
  // The listing before the checks: afterwards it must be the same, so CheckReplaceable creates,
  // changes and removes nothing, whatever it finds.
  const std::vector<std::string> before = dir.List();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CResult r = fs.CheckReplaceable(dir.Path(c.name));
    EXPECT_EQ(r.kind(), c.kind) << r.message();
    // For the cases that expect success, the expected message is empty; find("") returns 0, so any
    // message matches.
    EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
    // Where the check says no, Replace says no too.
    if (c.kind == EError::kAccessDenied) {
      dir.Write("temp", "new");
      EXPECT_FALSE(fs.Replace(dir.Path("temp"), dir.Path(c.name)).ok());
      // temp is removed after the refused Replace, so the final listing can match `before`.
      ASSERT_EQ(unlink(dir.Path("temp").c_str()), 0);
    }
  }
  EXPECT_EQ(dir.List(), before);
}

TEST(PosixFiles, OpenWriteReplacesALinkInsteadOfWritingThroughIt) {
  CTempDir dir;
  CTempDir outside;
  CFileSystem& fs = *DefaultFileSystem();
  outside.Write("victim", "precious");
  outside.Write("hard", "precious too");
  // Three kinds of name in `dir` that reach a file in `outside`: a link to a file, a link to a
  // missing file, and a second hard name of a file.
  ASSERT_EQ(symlink(outside.Path("victim").c_str(), dir.Path("soft").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path("absent").c_str(), dir.Path("dangling").c_str()), 0);
  ASSERT_EQ(link(outside.Path("hard").c_str(), dir.Path("hard").c_str()), 0);
  for (const char* name : {"soft", "dangling", "hard"}) {
    SCOPED_TRACE(name);
    // Writing to each name must replace the name itself: afterwards the name is a regular file
    // with a single link, and the originals outside are unchanged.
    ASSERT_TRUE(WriteWhole(fs, dir.Path(name), "written").ok());
    EXPECT_EQ(dir.Read(name), "written");
    struct stat st;
    ASSERT_EQ(lstat(dir.Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A link count of 1 shows the hard link was broken, not written through.
    EXPECT_EQ(st.st_nlink, 1u);
  }
  EXPECT_EQ(outside.Read("victim"), "precious");
  EXPECT_EQ(outside.Read("hard"), "precious too");
  // The dangling link's target was not created either.
  EXPECT_FALSE(outside.Exists("absent"));
  // A folder under the name is not removed.
  ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0755), 0);
  std::unique_ptr<CWritableFile> out;
  EXPECT_FALSE(fs.OpenWrite(dir.Path("folder"), &out).ok());
}

TEST(PosixFiles, CheckInsideRefusesFoldersThatLeadOut) {
  CTempDir dir;
  CTempDir outside;
  CFileSystem& fs = *DefaultFileSystem();
  ASSERT_EQ(mkdir(dir.Path("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.Path("far").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.Path("far").c_str(), dir.Path("out").c_str()), 0);
  // `in` points to real by a relative path; real/up leads back to dir, which is inside, while
  // real/upup leads to dir's parent, which is outside.
  ASSERT_EQ(symlink("real", dir.Path("in").c_str()), 0);
  ASSERT_EQ(symlink("..", dir.Path("real/up").c_str()), 0);
  ASSERT_EQ(symlink("../..", dir.Path("real/upup").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path("none").c_str(), dir.Path("dangling").c_str()), 0);
  dir.Write("file", "x");
  struct Case {
    const char* name;
    bool inside;
  } cases[] = {
      {"x.pkg", true},          {"real/x.pkg", true},      {"new/folders/x.pkg", true},
      {"in/x.pkg", true},       {"real/up/x.pkg", true},   {"out/x.pkg", false},
      {"out/new/x.pkg", false}, {"real/upup/x", false},    {"dangling/x", false},
      {"in\\..\\out/x", false}, {"real\\up\\out\\x", false}, {"file/x", true},
  };
  for (const Case& c : cases) {
    // Backslashes separate folders here too, and .. is taken after links resolve: in\..\out goes
    // through real's parent, which is dir, and then to out, which leads outside; file/x counts as
    // inside, because a regular file leads nowhere else.
    const CResult r = fs.CheckInside(dir.path(), dir.Path(c.name));
    EXPECT_EQ(r.ok(), c.inside) << c.name << ": " << r.message();
  }
  // The install folder may itself be reached through a link.
  ASSERT_EQ(symlink(dir.path().c_str(), outside.Path("alias").c_str()), 0);
  // The root is given through the alias link and compared after resolving, so `in` still counts as
  // inside and `out` still leads out.
  EXPECT_TRUE(fs.CheckInside(outside.Path("alias/"), outside.Path("alias/in/x")).ok());
  EXPECT_FALSE(fs.CheckInside(outside.Path("alias/"), outside.Path("alias/out/x")).ok());
}

TEST(PosixFiles, ReplacedFileKeepsTheModeOfTheFileItReplaces) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  // temp is written fresh on each pass, so the mode found on target after Replace has to come from
  // the target it replaced.
  for (mode_t mode : {0755, 0600, 0640, 0700}) {
    SCOPED_TRACE(mode);
    dir.Write("target", "old");
    ASSERT_EQ(chmod(dir.Path("target").c_str(), mode), 0);
    ASSERT_TRUE(WriteWhole(fs, dir.Path("temp"), "new").ok());
    ASSERT_TRUE(fs.Replace(dir.Path("temp"), dir.Path("target")).ok());
    struct stat st;
    ASSERT_EQ(stat(dir.Path("target").c_str(), &st), 0);
    // & 07777 drops the file-type bits from st_mode, leaving the permission bits together with the
    // setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(dir.Read("target"), "new");
  }
}

// The no-replace rename is a rename, not link() + unlink(): it moves folders too (which
// cannot be hard-linked, just like files on FAT), with or without the kernel's check.
TEST(PosixFiles, MoveIsARenameThatNeverReplaces) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  ASSERT_TRUE(fs.MakeFolders(dir.Path("a/inner")).ok());
  ASSERT_TRUE(fs.Move(dir.Path("a"), dir.Path("b")).ok());
  EXPECT_TRUE(fs.Exists(dir.Path("b/inner")));
  EXPECT_FALSE(fs.Exists(dir.Path("a")));
  // PosixRenameNoReplace is run both with the kernel's no-replace check and without it; each way
  // must refuse an existing target with EEXIST.
  for (bool kernelCheck : {true, false}) {
    SCOPED_TRACE(kernelCheck);
    dir.Write("from", "from");
    dir.Write("to", "to");
    // errno is cleared first, so the EEXIST seen after the call comes from this call.
    errno = 0;
    EXPECT_EQ(PosixRenameNoReplace(dir.Path("from").c_str(), dir.Path("to").c_str(), kernelCheck),
              -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dir.Read("to"), "to");
    ASSERT_EQ(symlink("nowhere", dir.Path("link").c_str()), 0);  // a dangling link exists too
    // A dangling link counts as an existing name even though its target does not exist, so this
    // rename is refused as well.
    EXPECT_EQ(PosixRenameNoReplace(dir.Path("from").c_str(), dir.Path("link").c_str(), kernelCheck),
              -1);
    ASSERT_EQ(unlink(dir.Path("link").c_str()), 0);
    ASSERT_EQ(unlink(dir.Path("to").c_str()), 0);
    // With the link and `to` removed, the rename goes through and `from` is gone.
    EXPECT_EQ(PosixRenameNoReplace(dir.Path("from").c_str(), dir.Path("to").c_str(), kernelCheck),
              0);
    EXPECT_EQ(dir.Read("to"), "from");
    EXPECT_FALSE(dir.Exists("from"));
    // `to` is removed so that the next pass starts from the same files.
    ASSERT_EQ(unlink(dir.Path("to").c_str()), 0);
  }
}

TEST(PosixFiles, AFolderLockIsExclusiveAcrossProcessesAndLeavesNoFile) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  std::unique_ptr<CFolderLock> lock;
  ASSERT_TRUE(fs.LockFolder(dir.path(), &lock).ok());
  // While it is held, the lock takes the form of a file named kFolderLockName inside the folder.
  EXPECT_TRUE(dir.Exists(kFolderLockName));
  std::unique_ptr<CFolderLock> second;
  const CResult busy = fs.LockFolder(dir.path(), &second);
  // A second lock in the same process is refused at once with a busy result instead of waiting.
  EXPECT_TRUE(busy.IsBusy()) << busy.message();
  // Another process is refused as well, at once.
  const pid_t child = fork();
  // The child reports through its exit code, 0 when it was refused as busy; _exit skips the atexit
  // handlers and the test framework's teardown in the forked copy.
  if (child == 0) {
    std::unique_ptr<CFolderLock> theirs;
    _exit(DefaultFileSystem()->LockFolder(dir.path(), &theirs).IsBusy() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Releasing the lock removes its file; a new lock then succeeds, and once it is released the
  // folder is empty again.
  lock.reset();
  EXPECT_FALSE(dir.Exists(kFolderLockName));
  ASSERT_TRUE(fs.LockFolder(dir.path(), &second).ok());
  second.reset();
  EXPECT_TRUE(dir.List().empty());
}

TEST(PosixFiles, UpdateWritesWhereItIsToldAndSetsTheSize) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  dir.Write("a.pkg", "0123456789");
  std::unique_ptr<CUpdatableFile> f;
  ASSERT_TRUE(fs.OpenUpdate(dir.Path("a.pkg"), &f).ok());
  ASSERT_TRUE(f->WriteAt(2, "ab", 2).ok());
  ASSERT_TRUE(f->SetSize(14).ok());  // grows with zeros
  ASSERT_TRUE(f->WriteAt(12, "yz", 2).ok());
  ASSERT_TRUE(f->Sync().ok());
  EXPECT_EQ(f->Size(), 14);
  char buf[4] = {};
  // ReadAt on the same handle sees the write at offset 2: bytes 1 to 4 are 1, a, b, 4.
  EXPECT_EQ(f->ReadAt(1, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "1ab4");
  // 14 bytes: the original 10 with ab at offset 2, two zeros from growing, then yz at offset 12.
  EXPECT_EQ(dir.Read("a.pkg"), std::string("01ab456789\0\0yz", 14));
  // Shrinking to 3 bytes cuts the file down to 01a.
  ASSERT_TRUE(f->SetSize(3).ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(dir.Read("a.pkg"), "01a");
  // A second Close fails instead of doing nothing.
  EXPECT_FALSE(f->Close().ok());
}

// A file hashes the same from any offset whether its pages are in memory (hashed where
// they lie) or not (read from the disk), across the windows the file is mapped in; a file
// open for update gives the bytes just written into it and its new size.
TEST(PosixFiles, HashFromGivesEveryByteFromTheOffsetInMemoryOrNot) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  const size_t kMiB = size_t{1} << 20;
  // 65 MiB and 4321 bytes, so the end of the file falls neither on a MiB boundary nor on a
  // 4096-byte page boundary.
  std::string content(65 * kMiB + 4321, '\0');
  // Each byte depends on both its position and its 4096-byte page number, so a byte hashed from
  // the wrong place changes the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 12));
  dir.Write("big", content);
  {
    // Every other MiB out of the page cache: both ways are taken in one pass.
    const int fd = ::open(dir.Path("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Data is synced first, because POSIX_FADV_DONTNEED does not drop dirty pages; then every
    // other MiB is evicted.
    ASSERT_EQ(::fdatasync(fd), 0);
    for (size_t at = 0; at < content.size(); at += 2 * kMiB) {
      ::posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(kMiB), POSIX_FADV_DONTNEED);
    }
    ::close(fd);
  }
  std::unique_ptr<CReadableFile> in;
  ASSERT_TRUE(fs.OpenRead(dir.Path("big"), &in).ok());
  // Offsets at the start, inside the first page, just past a MiB boundary, at 64 MiB, near the
  // end, at the end and past it; the last two hash nothing.
  for (size_t offset : {size_t{0}, size_t{4095}, kMiB + 1, 64 * kMiB, content.size() - 10,
                        content.size(), content.size() + 5}) {
    SCOPED_TRACE(offset);
    CContentHasher hasher;
    // Starts at 1 so that an untouched count cannot pass for the 0 expected at and past the end.
    uint64_t hashed = 1;
    ASSERT_TRUE(in->HashFrom(offset, &hasher, &hashed).ok());
    // Past the end, the expected count is 0 and the digest is that of no bytes.
    const size_t from = std::min(offset, content.size());
    EXPECT_EQ(hashed, content.size() - from);
    EXPECT_EQ(hasher.Digest().Hex(), HashBytes(content.data() + from, content.size() - from).Hex());
  }

  in.reset();  // a file open elsewhere is not written in place
  std::unique_ptr<CUpdatableFile> f;
  ASSERT_TRUE(fs.OpenUpdate(dir.Path("big"), &f).ok());
  // The write straddles the 64 MiB boundary, 2 bytes before it and 2 after; SetSize then adds 100
  // zero bytes.
  ASSERT_TRUE(f->WriteAt(64 * kMiB - 2, "WXYZ", 4).ok());
  ASSERT_TRUE(f->SetSize(content.size() + 100).ok());
  content.replace(64 * kMiB - 2, 4, "WXYZ");
  content.append(100, '\0');
  CContentHasher hasher;
  uint64_t hashed = 0;
  // Without a Sync, HashFrom on the updatable file sees both the in-place write and the new size.
  ASSERT_TRUE(f->HashFrom(0, &hasher, &hashed).ok());
  EXPECT_EQ(hashed, content.size());
  EXPECT_EQ(hasher.Digest().Hex(), HashBytes(content.data(), content.size()).Hex());
  ASSERT_TRUE(f->Close().ok());
  // After Close, the handle hashes nothing and reports failure.
  EXPECT_FALSE(f->HashFrom(0, &hasher, &hashed).ok());

  // A file whose size the system gives as 0 (the kernel's own text files) is read to its
  // end all the same.
  std::unique_ptr<CReadableFile> proc;
  // Runs only where /proc/version can be opened; reading one byte at a time until ReadAt returns 0
  // gives the text's true length.
  if (fs.OpenRead("/proc/version", &proc).ok()) {
    std::string text;
    char c;
    for (uint64_t at = 0; proc->ReadAt(at, &c, 1) == 1; ++at) text.push_back(c);
    ASSERT_FALSE(text.empty());
    CContentHasher procHasher;
    // Hashed from offset 1, the count must be the text's length less one, not the 0 the system
    // gives as its size.
    ASSERT_TRUE(proc->HashFrom(1, &procHasher, &hashed).ok());
    EXPECT_EQ(hashed, text.size() - 1);
    EXPECT_EQ(procHasher.Digest().Hex(), HashBytes(text.data() + 1, text.size() - 1).Hex());
  }
}

// A write in place must change this file alone: links, other names and read-only files
// are refused, and the file stays as it was.
TEST(PosixFiles, UpdateRefusesWhatAWriteInPlaceWouldReachBeyond) {
  CTempDir dir;
  CFileSystem& fs = *DefaultFileSystem();
  dir.Write("target", "keep");
  dir.Write("linked", "keep");
  dir.Write("readonly", "keep");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("symlink").c_str()), 0);
  ASSERT_EQ(::link(dir.Path("linked").c_str(), dir.Path("second name").c_str()), 0);
  ASSERT_EQ(::chmod(dir.Path("readonly").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(dir.Path("folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* says;
  };
  // Each refusal has its own message: a link, a file with a second hard name, and a read-only
  // file. The folder's message is not checked, since an empty string matches any, and a missing
  // file gives the system's not-found text.
  for (const Case& c : {Case{"symlink", "symlink is a link"},
                        Case{"linked", "has other names (hard links)"},
                        Case{"readonly", "read-only"}, Case{"folder", ""},
                        Case{"missing", "No such file"}}) {
    std::unique_ptr<CUpdatableFile> f;
    const CResult r = fs.OpenUpdate(dir.Path(c.name), &f);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.message().find(c.says), std::string::npos) << c.name << ": " << r.message();
  }
  // Neither the link's target nor the hard-linked file changed.
  EXPECT_EQ(dir.Read("target"), "keep");
  EXPECT_EQ(dir.Read("linked"), "keep");
}

TEST(PosixFiles, ListFolderTellsFilesFoldersAndLinks) {
  CTempDir dir;
  dir.Write("a.pkg", "x");
  dir.Write("sub/b.pkg", "y");
  // `link` points to the folder sub, but it is reported as a link and not as a folder: the entry
  // itself is described, not its target.
  ASSERT_EQ(::symlink(dir.Path("sub").c_str(), dir.Path("link").c_str()), 0);
  std::vector<CFolderItem> items;
  ASSERT_TRUE(DefaultFileSystem()->ListFolder(dir.path(), &items).ok());
  // Sorted by name so that the checks below do not depend on the order in which the entries are
  // listed.
  std::sort(items.begin(), items.end(),
            [](const CFolderItem& a, const CFolderItem& b) { return a.name < b.name; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a.pkg");
  EXPECT_FALSE(items[0].isFolder || items[0].isLink);
  EXPECT_EQ(items[1].name, "link");
  EXPECT_TRUE(items[1].isLink);
  EXPECT_FALSE(items[1].isFolder);
  EXPECT_EQ(items[2].name, "sub");
  EXPECT_TRUE(items[2].isFolder);
  // Listing a folder that does not exist fails.
  EXPECT_FALSE(DefaultFileSystem()->ListFolder(dir.Path("none"), &items).ok());
}
