// Archive entries patched in place: the new bytes written into the installed archive
// behind an undo journal, the whole archive verified, and the old bytes given back when
// anything goes wrong.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "apply/apply_harness.h"
#include "apply/recover_journals.h"
#include "support/disk_tricks.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "support/kill_files.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "verify/md5.h"

namespace {

std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 97 + i / 199) & 0xff);
  return s;
}

// The new file an entry builds from `old`.
std::string NewFileOf(const std::string& old, const std::vector<TestBlock>& blocks) {
  std::string out;
  for (const TestBlock& b : blocks) out += b.fromPackage ? b.bytes : old.substr(b.offset, b.size);
  return out;
}

// An archive of members A (large, kept in place), B, C and an index, and updates of it.
struct Archive {
  std::string a = Bytes(40000, 1);
  std::string b = Bytes(3000, 2);
  std::string c = Bytes(2000, 3);
  std::string oldIndex = GameArchiveIndex({"A", "B", "C"});
  std::string old = GameArchiveHeader(32 + 45000, "", 'o') + a + b + c + oldIndex;
};

struct Update {
  const char* shape;
  std::vector<TestBlock> blocks;  // the index goes last, from the package
};

// Shapes an update can have; in each, most of the archive stays where it is.
std::vector<Update> Updates(const Archive&) {
  const std::string head = GameArchiveHeader(0, "", 'n');
  const std::string b2 = Bytes(3000, 4);
  const std::string d = Bytes(900, 5);
  return {
      // B changed in place, D and the index appended where the old index was.
      {"append", {TestBlock::Package(head), TestBlock::Local(32, 40000), TestBlock::Package(b2),
                  TestBlock::Local(43032, 2000), TestBlock::Package(d)}},
      // B and C swap places: each is copied from where the other is written.
      {"swap", {TestBlock::Package(head), TestBlock::Local(32, 40000),
                TestBlock::Local(43032, 2000), TestBlock::Local(40032, 3000)}},
      // C dropped, a shorter index: the file gets smaller.
      {"shrink", {TestBlock::Package(head), TestBlock::Local(32, 43000)}},
      // B grows by 500 bytes: C moves back over the old index.
      {"shift", {TestBlock::Package(head), TestBlock::Local(32, 40000),
                 TestBlock::Package(Bytes(3500, 6)), TestBlock::Local(43032, 2000)}},
      // C moves forward onto B, which lands at the end.
      {"overlap", {TestBlock::Package(head), TestBlock::Local(32, 40000),
                   TestBlock::Local(43032, 1000), TestBlock::Local(44032, 1000),
                   TestBlock::Local(40032, 3000)}},
  };
}

// A package of one archive entry "a.pkg" for `blocks` plus a new index, with checksums.
struct Fixture {
  std::string oldArchive;
  std::string newArchive;
  CTestPackage package;

  Fixture(const std::string& old, std::vector<TestBlock> blocks, bool checksums = true)
      : oldArchive(old) {
    const std::string body = NewFileOf(old, blocks);
    const std::string index = GameArchiveIndex({"new index of", std::to_string(body.size())});
    // Block 0 is the header: give it the real index offset.
    blocks[0] = TestBlock::Package(GameArchiveHeader(static_cast<uint32_t>(body.size()), "",
                                                     'n'));
    blocks.push_back(TestBlock::Package(index));
    newArchive = NewFileOf(old, blocks);
    TestEntry entry;
    entry.name = "a.pkg";
    const std::string oldIndex = old.substr(DecodeIndexOffset(old));
    entry.oldDigest = DigestBytes(oldIndex.data(), oldIndex.size());
    entry.newDigest = DigestBytes(index.data(), index.size());
    entry.blocks = blocks;
    package = BuildTestPackage({entry});
    if (checksums) AddEntryChecksums(package, 0, newArchive);
  }

  static size_t DecodeIndexOffset(const std::string& archive) {
    return static_cast<uint8_t>(archive[20]) | static_cast<uint8_t>(archive[21]) << 8 |
           static_cast<uint8_t>(archive[22]) << 16;
  }
};

class InPlacePatchTest : public ::testing::Test {
 protected:
  bool Apply(const Fixture& f, EPatchMethod method = EPatchMethod::kAutomatic) {
    return Apply(f, faults, method);
  }
  bool Apply(const Fixture& f, CFileSystem& files, EPatchMethod method) {
    apply = std::make_unique<CApplyHarness>(f.package.bytes, files, trace, "/c/", method);
    return apply->stage.ApplyPatch({"a.pkg"});
  }
  bool Logged(const std::string& line) const {
    const std::vector<std::string> log = faults.Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  Archive x;
  CMemoryFileSystem memory;
  CFaultFileSystem faults{memory};
  CRecordingTrace trace;
  std::unique_ptr<CApplyHarness> apply;
};

}  // namespace

TEST_F(InPlacePatchTest, AppendShapeIsWrittenIntoTheArchiveBehindAJournal) {
  Fixture f(x.old, Updates(x)[0].blocks);
  memory.Put("/c/a.pkg", f.oldArchive);
  ASSERT_TRUE(Apply(f)) << trace.Dump();
  EXPECT_TRUE(memory.Get("/c/a.pkg") == f.newArchive);
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
  EXPECT_EQ(faults.Log(), (std::vector<std::string>{
                              "update /c/a.pkg",  // the check that it can be written in place
                              "update /c/a.pkg", "write /c/.temp_.undo_a.pkg",
                              "replace /c/.temp_.undo_a.pkg -> /c/.undo_a.pkg",
                              "delete /c/.undo_a.pkg"}));
  ASSERT_EQ(apply->methods.seen.size(), 1u);
  EXPECT_TRUE(apply->methods.seen[0].inPlace);
  EXPECT_TRUE(trace.Contains("a.pkg patched in place: ")) << trace.Dump();
  EXPECT_EQ(apply->status.Text(), "Patch a.pkg ");
  EXPECT_EQ(apply->status.Done(), apply->index().entries[0].dataSize);
}

TEST_F(InPlacePatchTest, EveryShapeComesOutAsTheNewArchive) {
  for (const Update& u : Updates(x)) {
    Fixture f(x.old, u.blocks);
    memory.Put("/c/a.pkg", f.oldArchive);
    EXPECT_TRUE(Apply(f, EPatchMethod::kInPlace)) << u.shape << "\n" << trace.Dump();
    EXPECT_TRUE(memory.Get("/c/a.pkg") == f.newArchive) << u.shape;
    EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"}) << u.shape;
    EXPECT_TRUE(apply->methods.seen.at(0).inPlace) << u.shape;
  }
}

// What decides between in place and a rebuild.
TEST_F(InPlacePatchTest, TheMethodFollowsTheChoiceAndWhatTheEntryAllows) {
  const std::vector<TestBlock> rewritten = {TestBlock::Package(std::string(32, 'h')),
                                            TestBlock::Package(Bytes(30000, 9)),
                                            TestBlock::Local(30032, 15000)};
  struct Case {
    const char* what;
    std::vector<TestBlock> blocks;
    bool checksums;
    EPatchMethod method;
    bool inPlace;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"automatic, small change", Updates(x)[0].blocks, true, EPatchMethod::kAutomatic, true, ""},
      {"automatic, most bytes new", rewritten, true, EPatchMethod::kAutomatic, false, ""},
      {"forced in place, most bytes new", rewritten, true, EPatchMethod::kInPlace, true, ""},
      {"forced rebuild", Updates(x)[0].blocks, true, EPatchMethod::kRebuild, false, ""},
      {"no checksums", Updates(x)[0].blocks, false, EPatchMethod::kAutomatic, false, ""},
      {"no checksums, forced in place", Updates(x)[0].blocks, false, EPatchMethod::kInPlace,
       false, "a.pkg cannot be patched in place (the package carries no checksum of the "
              "whole new archive): it is rebuilt."},
  };
  for (const Case& c : cases) {
    Fixture f(x.old, c.blocks, c.checksums);
    memory.Put("/c/a.pkg", f.oldArchive);
    EXPECT_TRUE(Apply(f, c.method)) << c.what << "\n" << trace.Dump();
    EXPECT_TRUE(memory.Get("/c/a.pkg") == f.newArchive) << c.what;
    EXPECT_EQ(apply->methods.seen.at(0).inPlace, c.inPlace) << c.what;
    if (*c.says != '\0') {
      EXPECT_TRUE(trace.Contains(c.says)) << c.what << "\n" << trace.Dump();
    }
  }
}

// An archive that takes the new bytes but is still not the new archive (a member that
// was damaged before the patch, which the index digest does not cover) gets its old
// bytes back, damage included, and loses nothing else.
TEST_F(InPlacePatchTest, AnArchiveThatDoesNotVerifyGetsItsOldBytesBack) {
  Fixture f(x.old, Updates(x)[0].blocks);
  std::string damaged = f.oldArchive;
  damaged[1000] = static_cast<char>(damaged[1000] ^ 1);
  memory.Put("/c/a.pkg", damaged);
  EXPECT_FALSE(Apply(f));
  EXPECT_TRUE(memory.Get("/c/a.pkg") == damaged);
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
  EXPECT_TRUE(trace.Contains("a.pkg is not patched: the patched archive's content hash is "))
      << trace.Dump();
  EXPECT_TRUE(trace.Contains("the old archive was restored")) << trace.Dump();
}

// Any failure once the journal is in place (a full disk, a write error) gives the archive
// its old bytes back; any failure before leaves it untouched. Either way no journal stays.
TEST_F(InPlacePatchTest, AFailureAnywhereLeavesTheOldArchiveAndNoJournal) {
  struct Case {
    CFaultFileSystem::EOp op;
    int nth;
  };
  std::vector<Case> cases = {{CFaultFileSystem::kOpenUpdate, 2}, {CFaultFileSystem::kOpenWrite, 1},
                             {CFaultFileSystem::kAppend, 1},     {CFaultFileSystem::kReplace, 1},
                             {CFaultFileSystem::kSetSize, 1},    {CFaultFileSystem::kSync, 1},
                             {CFaultFileSystem::kSync, 2},       {CFaultFileSystem::kRead, 1}};
  for (int n = 1; n <= 3; ++n) cases.push_back({CFaultFileSystem::kWriteAt, n});
  for (const Case& c : cases) {
    Fixture f(x.old, Updates(x)[0].blocks);
    memory.Put("/c/a.pkg", f.oldArchive);
    faults.FailAt(c.op, c.nth);
    EXPECT_FALSE(Apply(f)) << c.op << " " << c.nth;
    EXPECT_TRUE(memory.Get("/c/a.pkg") == f.oldArchive) << c.op << " " << c.nth;
    EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"}) << c.op << " " << c.nth;
  }
}

// A disk that fills up while the journal is written (no space from any of its writes, from
// its flush or its close) fails the entry, saying why, before a single byte of the archive
// is written, and leaves no journal under either name.
TEST_F(InPlacePatchTest, AFullDiskWhileTheJournalIsWrittenChangesNothing) {
  int tried = 0;
  for (const CFaultFileSystem::EOp op :
       {CFaultFileSystem::kAppend, CFaultFileSystem::kSync, CFaultFileSystem::kClose}) {
    for (int nth = 1;; ++nth) {
      Fixture f(x.old, Updates(x)[0].blocks);
      memory.Put("/c/a.pkg", f.oldArchive);
      CRecordingTrace said;
      CFaultFileSystem full(memory);
      full.FailAt(op, nth, EError::kNoSpace);
      apply = std::make_unique<CApplyHarness>(f.package.bytes, full, said, "/c/",
                                              EPatchMethod::kInPlace);
      const bool patched = apply->stage.ApplyPatch({"a.pkg"});
      // Every call of `op` the journal makes has failed once: the failure came later.
      const std::vector<std::string> log = full.Log();
      if (full.Calls(op) < nth || patched ||
          std::find(log.begin(), log.end(), "replace /c/.temp_.undo_a.pkg -> /c/.undo_a.pkg") !=
              log.end()) {
        break;
      }
      const std::string what = std::to_string(op) + " " + std::to_string(nth);
      ++tried;
      EXPECT_EQ(full.Calls(CFaultFileSystem::kWriteAt), 0) << what;
      EXPECT_EQ(full.Calls(CFaultFileSystem::kSetSize), 0) << what;
      EXPECT_TRUE(memory.Get("/c/a.pkg") == f.oldArchive) << what;
      EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"}) << what;
      EXPECT_TRUE(said.Contains("a.pkg is not patched: cannot write the undo journal: ")) << what
          << "\n" << said.Dump();
      EXPECT_TRUE(said.Contains("No space left on device")) << what << "\n" << said.Dump();
      EXPECT_TRUE(said.Contains("; the archive was not changed")) << what << "\n" << said.Dump();
    }
  }
  EXPECT_GE(tried, 4);
}

// The journal's rename went through but its folder could not be flushed: the journal may
// not survive a loss of power, so the archive is not written, and the journal goes.
TEST_F(InPlacePatchTest, AJournalWhoseRenameIsNotDurableIsRemovedAndTheArchiveUntouched) {
  class CUnflushedFolder : public CFileSystemWrapper {
   public:
    using CFileSystemWrapper::CFileSystemWrapper;
    CResult Replace(const std::string& from, const std::string& to) override {
      CResult r = CFileSystemWrapper::Replace(from, to);
      if (!r.ok()) return r;
      return CResult::Error(EError::kNotDurable, to + ": in place, but its folder could not "
                                                      "be flushed: Input/output error");
    }
  };
  Fixture f(x.old, Updates(x)[0].blocks);
  memory.Put("/c/a.pkg", f.oldArchive);
  CUnflushedFolder unflushed(faults);
  EXPECT_FALSE(Apply(f, unflushed, EPatchMethod::kInPlace));
  EXPECT_EQ(faults.Calls(CFaultFileSystem::kWriteAt), 0);
  EXPECT_TRUE(memory.Get("/c/a.pkg") == f.oldArchive);
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
  EXPECT_TRUE(trace.Contains("its folder could not be flushed")) << trace.Dump();
}

// When even the restore fails, the journal stays, and the next run's recovery gives the
// archive its old bytes back from it.
TEST_F(InPlacePatchTest, WhenTheRestoreFailsTooTheJournalStaysForTheNextRun) {
  Fixture f(x.old, Updates(x)[0].blocks);
  memory.Put("/c/a.pkg", f.oldArchive);
  faults.FailAt(CFaultFileSystem::kWriteAt, 2);
  faults.FailAt(CFaultFileSystem::kWriteAt, 3);  // the restore's first write
  EXPECT_FALSE(Apply(f));
  EXPECT_TRUE(trace.Contains("the next run restores it from /c/.undo_a.pkg")) << trace.Dump();
  EXPECT_TRUE(memory.Exists("/c/.undo_a.pkg"));
  EXPECT_FALSE(memory.Get("/c/a.pkg") == f.oldArchive);

  EXPECT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/")) << trace.Dump();
  EXPECT_TRUE(memory.Get("/c/a.pkg") == f.oldArchive);
  EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
}

// Stops a run at the `nth` write into an archive opened for update, the way a quit arrives
// while the worker writes; counts those writes.
class CStopAtWrite : public CFileSystemWrapper {
 public:
  CStopAtWrite(CFileSystem& target, int nth) : CFileSystemWrapper(target), m_nth(nth) {}
  CStopRequest* stop = nullptr;
  int writes = 0;
  bool replaced = false;  // the journal stands under its own name

  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    std::unique_ptr<CUpdatableFile> base;
    CResult r = Target().OpenUpdate(path, &base);
    if (r.ok()) file->reset(new Watched(*this, std::move(base)));
    return r;
  }
  CResult Replace(const std::string& from, const std::string& to) override {
    CResult r = Target().Replace(from, to);
    replaced = true;
    if (m_nth == 0) stop->Request();
    return r;
  }

 private:
  class Watched : public CUpdatableFile {
   public:
    Watched(CStopAtWrite& fs, std::unique_ptr<CUpdatableFile> base)
        : m_fs(fs), m_base(std::move(base)) {}
    int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
      return m_base->ReadAt(offset, buffer, n);
    }
    int64_t Size() override { return m_base->Size(); }
    CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
      CResult r = m_base->WriteAt(offset, data, n);
      if (m_fs.replaced && ++m_fs.writes == m_fs.m_nth) m_fs.stop->Request();
      return r;
    }
    CResult SetSize(uint64_t size) override { return m_base->SetSize(size); }
    CResult Sync() override { return m_base->Sync(); }
    CResult Close() override { return m_base->Close(); }

   private:
    CStopAtWrite& m_fs;
    std::unique_ptr<CUpdatableFile> m_base;
  };
  int m_nth;
};

// A stop request (the player quits) while an archive is patched in place: the worker
// stops at once. Before the first write the journal goes and the archive is untouched;
// after it no further byte is written and the journal stays beside the archive, from which
// the next run gives it its old content back before it patches it again.
TEST_F(InPlacePatchTest, AStopEndsTheWritesAtOnceAndLeavesTheJournalForTheNextRun) {
  for (int nth = 0; nth <= 2; ++nth) {
    Fixture f(x.old, Updates(x)[0].blocks);
    memory.Put("/c/a.pkg", f.oldArchive);
    CStopAtWrite stopping(memory, nth);
    apply = std::make_unique<CApplyHarness>(f.package.bytes, stopping, trace, "/c/");
    stopping.stop = &apply->stop;
    EXPECT_FALSE(apply->stage.ApplyPatch({"a.pkg"})) << nth;
    EXPECT_EQ(stopping.writes, nth) << "writes after the stop";
    ASSERT_FALSE(apply->status.Failures().empty()) << nth;
    EXPECT_EQ(apply->status.Failures().back().kind, EError::kStopped) << nth;
    EXPECT_TRUE(trace.Contains("Stopped before the patch was finished")) << trace.Dump();
    if (nth == 0) {
      EXPECT_TRUE(trace.Contains("a.pkg is not patched: stopped; the archive was not changed"))
          << trace.Dump();
      EXPECT_TRUE(memory.Get("/c/a.pkg") == f.oldArchive);
      EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"});
      continue;
    }
    EXPECT_TRUE(trace.Contains("a.pkg is not patched: stopped in the middle of its in-place "
                               "patch; the next run first gives it back its old content "
                               "from /c/.undo_a.pkg"))
        << trace.Dump();
    EXPECT_FALSE(memory.Get("/c/a.pkg") == f.oldArchive) << nth;
    EXPECT_FALSE(memory.Get("/c/a.pkg") == f.newArchive) << nth;
    EXPECT_EQ(memory.Paths(), (std::vector<std::string>{"/c/.undo_a.pkg", "/c/a.pkg"})) << nth;

    ASSERT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/")) << trace.Dump();
    EXPECT_TRUE(memory.Get("/c/a.pkg") == f.oldArchive) << nth;
    EXPECT_TRUE(Apply(f, memory, EPatchMethod::kAutomatic)) << trace.Dump();
    EXPECT_TRUE(memory.Get("/c/a.pkg") == f.newArchive) << nth;
    EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"}) << nth;
  }
}

// A kill at every point of an in-place patch: the next run's recovery leaves the archive
// old or new, and a run after it patches it to the new archive. Every shape, so that the
// kills land in the journal, in writes of every kind, in the verification and the commit.
TEST_F(InPlacePatchTest, AKillAtAnyPointLeavesTheArchiveOldOrNewAfterRecovery) {
  size_t points = 0;
  for (const Update& u : Updates(x)) {
    Fixture f(x.old, u.blocks);
    for (uint64_t allowed = 0;; ++allowed) {
      memory.Put("/c/a.pkg", f.oldArchive);
      CKillFileSystem killed(memory, allowed);
      Apply(f, killed, EPatchMethod::kInPlace);
      const bool reachedTheEnd = !killed.Killed();
      ++points;

      ASSERT_TRUE(RecoverInterruptedPatches(memory, trace, "/c/"))
          << u.shape << " " << allowed << "\n" << trace.Dump();
      const std::string after = memory.Get("/c/a.pkg");
      EXPECT_TRUE(after == f.oldArchive || after == f.newArchive) << u.shape << " " << allowed;
      EXPECT_EQ(memory.Paths(), std::vector<std::string>{"/c/a.pkg"}) << u.shape << " " << allowed;

      // A run compares first and leaves an archive that is already new alone.
      if (after != f.newArchive) {
        EXPECT_TRUE(Apply(f, memory, EPatchMethod::kInPlace)) << u.shape << " " << allowed;
      }
      EXPECT_TRUE(memory.Get("/c/a.pkg") == f.newArchive) << u.shape << " " << allowed;
      if (reachedTheEnd) break;
    }
  }
  EXPECT_GT(points, 30u);
  std::cout << "kill points tried: " << points << "\n";
}

// On a real disk: patched in place; and an archive with a second name (a hard link, as a
// pristine copy of the client made with `cp -l` has) is rebuilt instead, so that the
// other name keeps the old content.
TEST(InPlacePatchOnDisk, InPlaceWhereItCanAndNeverThroughASecondName) {
  Archive x;
  Fixture f(x.old, Updates(x)[0].blocks);
  CTempDir dir;
  CRecordingTrace trace;
  dir.Write("a.pkg", f.oldArchive);
  {
    CApplyHarness apply(f.package.bytes, *DefaultFileSystem(), trace, dir.path());
    ASSERT_TRUE(apply.stage.ApplyPatch({"a.pkg"})) << trace.Dump();
    EXPECT_TRUE(apply.methods.seen.at(0).inPlace);
  }
  EXPECT_TRUE(dir.Read("a.pkg") == f.newArchive);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.pkg"});

  dir.Write("a.pkg", f.oldArchive);
  ASSERT_TRUE(PlantHardLink(dir.Path("a.pkg"), dir.Path("pristine")));
  {
    CApplyHarness apply(f.package.bytes, *DefaultFileSystem(), trace, dir.path());
    ASSERT_TRUE(apply.stage.ApplyPatch({"a.pkg"})) << trace.Dump();
    EXPECT_FALSE(apply.methods.seen.at(0).inPlace);
  }
  EXPECT_TRUE(dir.Read("a.pkg") == f.newArchive);
  EXPECT_TRUE(dir.Read("pristine") == f.oldArchive);
}

// While the archive is open for update it is never opened again by its path (a platform
// may hold a lease on it that such an open waits for): the old content hash, the index
// digest and the checks after the writes and after a restore all read through the handle.
TEST_F(InPlacePatchTest, TheArchiveIsNotOpenedAgainWhileItIsOpenForUpdate) {
  class CReopenWatch : public CFileSystemWrapper {
   public:
    using CFileSystemWrapper::CFileSystemWrapper;
    class CWatched : public CUpdatableFile {
     public:
      CWatched(std::unique_ptr<CUpdatableFile> file, int& open) : m_file(std::move(file)), m_open(open) {
        ++m_open;
      }
      ~CWatched() override { --m_open; }
      int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
        return m_file->ReadAt(offset, buffer, n);
      }
      int64_t Size() override { return m_file->Size(); }
      CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
        return m_file->WriteAt(offset, data, n);
      }
      CResult SetSize(uint64_t size) override { return m_file->SetSize(size); }
      CResult Sync() override { return m_file->Sync(); }
      CResult Close() override { return m_file->Close(); }

     private:
      std::unique_ptr<CUpdatableFile> m_file;
      int& m_open;
    };
    CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
      std::unique_ptr<CUpdatableFile> inner;
      CResult r = CFileSystemWrapper::OpenUpdate(path, &inner);
      if (r.ok()) file->reset(new CWatched(std::move(inner), open));
      return r;
    }
    CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
      if (open > 0 && path == "/c/a.pkg") ++reopened;
      return CFileSystemWrapper::OpenRead(path, file);
    }
    int open = 0;
    int reopened = 0;
  };
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "restored" : "patched");
    Fixture f(x.old, Updates(x)[0].blocks);
    std::string installed = f.oldArchive;
    // Damage the index digest does not cover: the patched archive does not verify.
    if (damaged) installed[1000] = static_cast<char>(installed[1000] ^ 1);
    memory.Put("/c/a.pkg", installed);
    CReopenWatch watch(memory);
    EXPECT_EQ(Apply(f, watch, EPatchMethod::kInPlace), !damaged) << trace.Dump();
    EXPECT_TRUE(memory.Get("/c/a.pkg") == (damaged ? installed : f.newArchive));
    EXPECT_EQ(watch.reopened, 0);
  }
}

// The free space an archive patched in place needs is its journal and what it grows by,
// once: exactly that much free lets the run go on in two passes.
TEST_F(InPlacePatchTest, TheFreeSpaceItNeedsCountsItsGrowthOnce) {
  Fixture f(x.old, Updates(x)[0].blocks);  // grows
  ASSERT_GT(f.newArchive.size(), f.oldArchive.size());
  memory.Put("/c/a.pkg", f.oldArchive);
  CApplyHarness probe(f.package.bytes, memory, trace, "/c/", EPatchMethod::kInPlace);
  const CPackageEntryInfo& info = probe.index().entries.at(0);
  const CInPlacePlan plan = PlanInPlace(
      f.package.bytes.data() + info.recordOffset + kEntryRecordSize, info.blockCount,
      f.oldArchive.size());
  ASSERT_TRUE(plan.possible);
  const uint64_t need = plan.JournalSize() + (f.newArchive.size() - f.oldArchive.size());
  ASSERT_EQ(plan.SpaceNeeded(), need);
  memory.freeSpace = need;
  EXPECT_TRUE(Apply(f, EPatchMethod::kInPlace)) << trace.Dump();
  EXPECT_FALSE(trace.Contains("bytes at once")) << trace.Dump();
  EXPECT_TRUE(memory.Get("/c/a.pkg") == f.newArchive);
  memory.freeSpace = need - 1;
  memory.Put("/c/a.pkg", f.oldArchive);
  EXPECT_FALSE(Apply(f, EPatchMethod::kInPlace));
  EXPECT_TRUE(trace.Contains("the patch needs " + std::to_string(need) + " bytes, " +
                             std::to_string(need - 1) + " are free"))
      << trace.Dump();
}
