// Recovery on a hostile install folder: while the run opens an undo journal, another
// account swaps the archive's folder for a link to a folder elsewhere. The journal's old
// bytes must never be written into the file of the same name there.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apply/recover_journals.h"
#include "apply/undo_journal.h"
#include "platform/platform.h"
#include "support/disk_tricks.h"
#include "support/fake_files.h"
#include "support/fake_platform.h"
#include "support/game_archive.h"
#include "support/temp_dir.h"
#include "verify/md5.h"

namespace {

// An archive whose in-place patch was interrupted after its first writes: `archive` holds
// the torn archive and `journal` (beside it) the journal that gives it back its old bytes.
void PendingInPlacePatch(CFileSystem& files, const std::string& archive,
                         const std::string& journal, const std::string& temporary) {
  const std::string oldIndex = GameArchiveIndex({"old"});
  const std::string newIndex = GameArchiveIndex({"new"});
  const std::string old = GameArchiveHeader(32 + 600) + std::string(600, 'o') + oldIndex;
  const std::string now = GameArchiveHeader(32 + 600) + std::string(600, 'n') + newIndex;
  CJournalInfo info;
  info.oldSize = old.size();
  info.newSize = now.size();
  info.newContent = HashBytes(now.data(), now.size());
  info.oldDigest = DigestBytes(oldIndex.data(), oldIndex.size());
  info.newDigest = DigestBytes(newIndex.data(), newIndex.size());
  info.saved = {{32, old.size() - 32}};
  ASSERT_TRUE(files.MakeFolders(archive.substr(0, archive.rfind('/') + 1)).ok());
  CMemoryFileSystem scratch;
  scratch.Put("old", old);
  std::unique_ptr<CReadableFile> source;
  ASSERT_TRUE(scratch.OpenRead("old", &source).ok());
  ASSERT_TRUE(WriteUndoJournal(files, journal, temporary, *source, info).ok());
  const std::string torn = old.substr(0, 300) + now.substr(300);
  std::unique_ptr<CWritableFile> out;
  ASSERT_TRUE(files.OpenWrite(archive, &out).ok());
  ASSERT_TRUE(out->Append(torn.data(), torn.size()).ok());
  ASSERT_TRUE(out->Close().ok());
}

// Once an undo journal has been opened, renames the folder `data` away and puts a link to
// `elsewhere` at its name: what another account could do while the run goes.
class CSwapFolderOnJournalOpen : public CFileSystemWrapper {
 public:
  CSwapFolderOnJournalOpen(CFileSystem& target, std::string installFolder, std::string elsewhere)
      : CFileSystemWrapper(target),
        m_installFolder(std::move(installFolder)),
        m_elsewhere(std::move(elsewhere)) {}

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    const CResult r = Target().OpenRead(path, file);
    if (r.ok() && !m_swapped && path.find(".undo_") != std::string::npos) {
      m_swapped = true;
      EXPECT_TRUE(RenameOnDisk(m_installFolder + "data", m_installFolder + "moved"));
      EXPECT_TRUE(PlantSymlink(m_elsewhere, m_installFolder + "data"));
    }
    return r;
  }

 private:
  std::string m_installFolder;
  std::string m_elsewhere;
  bool m_swapped = false;
};

TEST(RecoverConfined, AFolderSwappedForALinkWhileTheJournalIsOpenedIsNotWrittenThrough) {
  CTempDir inst;
  CTempDir elsewhere;
  PendingInPlacePatch(*DefaultFileSystem(), inst.Path("data/map01.pkg"),
                      inst.Path("data/.undo_map01.pkg"), inst.Path("data/.temp_.undo_map01.pkg"));
  const std::string victim = std::string(1200, 'v');  // as long as the archive, or longer
  elsewhere.Write("map01.pkg", victim);

  std::unique_ptr<CFileSystem> view;
  ASSERT_TRUE(DefaultFileSystem()->Confine(inst.path(), &view).ok());
  CSwapFolderOnJournalOpen hostile(*view, inst.path(), elsewhere.path());
  CRecordingTrace trace;
  EXPECT_FALSE(RecoverInterruptedPatches(hostile, trace, inst.path())) << trace.Dump();

  EXPECT_EQ(elsewhere.Read("map01.pkg"), victim);
  EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"map01.pkg"});
  EXPECT_NE(trace.Dump().find(inst.Path("data") + " is a link"), std::string::npos)
      << trace.Dump();
  // The archive and its journal wait, untouched, for a run on a folder nobody tampers with.
  EXPECT_TRUE(inst.Exists("moved/.undo_map01.pkg"));
}

}  // namespace
