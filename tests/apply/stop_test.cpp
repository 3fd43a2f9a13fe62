// Stopping the apply stage from another thread's request: where it stops, that it starts
// no new file and replaces no installed file afterwards, and that it leaves no temporary
// file behind. The request is set from inside a file operation, the way a quit arrives
// while the worker is busy.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apply/apply_harness.h"
#include "apply/apply_paths.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "verify/md5.h"
#include "zip/zip_fixtures.h"

namespace {

// Forwards to the real file system, counts what is written to each file and calls `on`
// at every operation: ("open-write", path) before it, ("write", path) after each write
// call, ("open-read", path), ("move", to) and ("replace", to) after them.
class CWatchedFileSystem : public CFileSystemWrapper {
 public:
  CWatchedFileSystem() : CFileSystemWrapper(*DefaultFileSystem()) {}

  std::function<void(const std::string& op, const std::string& path)> on;
  std::map<std::string, uint64_t> written;  // path -> bytes
  std::vector<std::string> log;             // "op path", in order

  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override {
    Note("open-write", path);
    std::unique_ptr<CWritableFile> base;
    CResult r = Target().OpenWrite(path, &base);
    if (r.ok()) file->reset(new Writer(*this, std::move(base), path));
    return r;
  }
  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    CResult r = Target().OpenRead(path, file);
    Note("open-read", path);
    return r;
  }
  CResult Replace(const std::string& from, const std::string& to) override {
    CResult r = Target().Replace(from, to);
    Note("replace", to);
    return r;
  }
  CResult Move(const std::string& from, const std::string& to) override {
    CResult r = Target().Move(from, to);
    Note("move", to);
    return r;
  }

  int Count(const std::string& op) const {
    int n = 0;
    for (const std::string& entry : log) n += entry.rfind(op + " ", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  class Writer : public CWritableFile {
   public:
    Writer(CWatchedFileSystem& fs, std::unique_ptr<CWritableFile> base, std::string path)
        : m_fs(fs), m_base(std::move(base)), m_path(std::move(path)) {}
    CResult Append(const void* data, size_t n) override {
      CResult r = m_base->Append(data, n);
      m_fs.written[m_path] += n;
      m_fs.Note("write", m_path);
      return r;
    }
    CResult AppendFrom(CReadableFile& source, uint64_t offset, uint64_t n,
                       uint64_t* copied) override {
      CResult r = m_base->AppendFrom(source, offset, n, copied);
      m_fs.written[m_path] += *copied;
      m_fs.Note("write", m_path);
      return r;
    }
    CResult Sync() override { return m_base->Sync(); }
    CResult Close() override { return m_base->Close(); }

   private:
    CWatchedFileSystem& m_fs;
    std::unique_ptr<CWritableFile> m_base;
    std::string m_path;
  };

  void Note(const std::string& op, const std::string& path) {
    log.push_back(op + " " + path);
    if (on) on(op, path);
  }
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 977) & 0xff);
  return s;
}

class StopTest : public ::testing::Test {
 protected:
  void Load(const std::vector<TestEntry>& entries) {
    apply = std::make_unique<CApplyHarness>(BuildTestPackage(entries).bytes, files, trace,
                                            dir.path());
  }
  // Sets the stop request at the `nth` `op` on a path ending in `suffix`.
  void StopAt(const std::string& op, const std::string& suffix, int nth = 1) {
    auto seen = std::make_shared<int>(0);
    files.on = [this, op, suffix, nth, seen](const std::string& o, const std::string& path) {
      if (o == op && path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          ++*seen == nth) {
        apply->stop.Request();
      }
    };
  }
  void ExpectStoppedAndClean() {
    ASSERT_FALSE(apply->status.Failures().empty());
    EXPECT_EQ(apply->status.Failures().back().kind, EError::kStopped);
    EXPECT_TRUE(trace.Contains("Stopped before the patch was finished: run it again to finish."))
        << trace.Dump();
    for (const std::string& f : dir.List()) {
      EXPECT_EQ(f.find(kTempPrefix), std::string::npos) << "left behind: " << f;
    }
  }

  CTempDir dir;
  CRecordingTrace trace;
  CWatchedFileSystem files;
  std::unique_ptr<CApplyHarness> apply;
};

}  // namespace

// A stop during the first pass: the file being written stops within one bounded chunk,
// no later file is started, nothing is replaced, and every temporary file goes.
TEST_F(StopTest, FirstPassStopsWithinOneChunkAndStartsNoNewFile) {
  const uint32_t big = static_cast<uint32_t>(3 * kCopyChunk + 5);
  TestEntry fromPackage = WholeFileEntry("a.pkg", Pattern(big, 1));
  TestEntry fromInstalled;
  fromInstalled.name = "a.pkg";
  fromInstalled.blocks = {TestBlock::Package("HEAD"), TestBlock::Local(0, big)};
  struct Case {
    const char* what;
    TestEntry entry;
    const char* stopOp;
    const char* stopAt;
    int nth;
    uint64_t writtenToA;  // bytes written to a.pkg's temporary file in all
  };
  const std::vector<Case> cases = {
      {"in a large package block", fromPackage, "write", ".temp_a.pkg", 1, kCopyChunk},
      // The first write is the 4-byte head.
      {"in a large stretch of the installed file", fromInstalled, "write", ".temp_a.pkg", 2,
       4 + kCopyChunk},
      {"as the next file is created", fromPackage, "open-write", ".temp_b.pkg", 1, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("a.pkg", Pattern(big, 2));
    dir.Write("b.pkg", "old b");
    dir.Write("c.pkg", "old c");
    files.written.clear();
    files.log.clear();
    Load({c.entry, WholeFileEntry("b.pkg", "new b"), WholeFileEntry("c.pkg", "new c")});
    StopAt(c.stopOp, c.stopAt, c.nth);

    EXPECT_FALSE(apply->stage.ApplyPatch({"a.pkg", "b.pkg", "c.pkg"}));
    EXPECT_EQ(files.written[dir.Path(".temp_a.pkg")], c.writtenToA);
    EXPECT_EQ(files.Count("open-write"), c.stopAt == std::string(".temp_b.pkg") ? 2 : 1)
        << "a new temporary file was started after the stop";
    EXPECT_EQ(files.Count("replace"), 0);
    EXPECT_EQ(dir.Read("a.pkg"), Pattern(big, 2));
    EXPECT_EQ(dir.Read("b.pkg"), "old b");
    EXPECT_EQ(dir.Read("c.pkg"), "old c");
    EXPECT_FALSE(apply->oldFile.IsOpen());
    ExpectStoppedAndClean();
  }
}

// A stop during the second pass: a replacement already under way completes, none begins
// afterwards, and the new files not yet installed go.
TEST_F(StopTest, SecondPassReplacesNothingAfterTheStop) {
  // A rebuilt archive checked against its new digest before it replaces the installed one.
  const std::string member = Pattern(3000, 3);
  const std::string oldIndex = GameArchiveIndex({"M"});
  const std::string newIndex = GameArchiveIndex({"M", "N"});
  const std::string oldArchive = GameArchiveHeader(32 + 3000, "", 'o') + member + oldIndex;
  const std::string newHeader = GameArchiveHeader(32 + 3000, "", 'n');
  TestEntry archive;
  archive.name = "r.pkg";
  archive.oldDigest = DigestBytes(oldIndex.data(), oldIndex.size());
  archive.newDigest = DigestBytes(newIndex.data(), newIndex.size());
  archive.blocks = {TestBlock::Package(newHeader), TestBlock::Local(32, 3000),
                    TestBlock::Package(newIndex)};
  // A delivered file: a zip archive unpacked in place first.
  const TestEntry delivered = WholeFileEntry("big.bin", LoadFixture("python_mixed.zip"));

  struct Case {
    const char* what;
    const char* stopOp;
    const char* stopAt;
    int replaced;  // replacements in all: a.pkg, then r.pkg
  };
  const std::vector<Case> cases = {
      {"while a.pkg is replaced", "replace", "a.pkg", 1},
      {"while the rebuilt r.pkg is checked", "open-read", ".temp_r.pkg", 1},
      {"while big.bin is unpacked", "move", ".temp_big.bin.zip", 2},
      {"in the first pass", "open-write", ".temp_r.pkg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : dir.List()) std::remove(dir.Path(f).c_str());
    dir.Write("a.pkg", "old a");
    dir.Write("r.pkg", oldArchive);
    dir.Write("big.bin", "old big");
    files.log.clear();
    Load({WholeFileEntry("a.pkg", "new a"), archive, delivered});
    StopAt(c.stopOp, c.stopAt);

    EXPECT_FALSE(apply->stage.ApplyPatch({"a.pkg", "r.pkg", "big.bin"}));
    EXPECT_EQ(files.Count("replace"), c.replaced) << trace.Dump();
    EXPECT_EQ(dir.Read("a.pkg"), c.replaced >= 1 ? "new a" : "old a");
    const std::string r = dir.Read("r.pkg");
    EXPECT_TRUE(c.replaced >= 2 ? r != oldArchive : r == oldArchive);
    EXPECT_EQ(dir.Read("big.bin"), "old big");
    ExpectStoppedAndClean();
  }
}

// What an interrupted run left for an entry that is not listed this time (its archive was
// patched meanwhile, or the user left it out) is removed; listed entries are written anew.
TEST_F(StopTest, LeftoversOfAnInterruptedRunAreRemoved) {
  dir.Write("a.pkg", "old a");
  dir.Write(".temp_a.pkg", "half of a");
  dir.Write(".temp_b.pkg", "half of b");
  dir.Write(".temp_c.dat.zip", "a zip copy of c");
  dir.Write(".temp_other", "not the patch's");
  Load({WholeFileEntry("a.pkg", "new a"), WholeFileEntry("b.pkg", "new b"),
        WholeFileEntry("c.dat", "zip")});
  EXPECT_TRUE(apply->stage.ApplyPatch({"a.pkg"})) << trace.Dump();
  EXPECT_EQ(dir.List(), (std::vector<std::string>{".temp_other", "a.pkg"}));
  EXPECT_EQ(dir.Read("a.pkg"), "new a");
}
