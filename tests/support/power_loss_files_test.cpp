// The power-loss file system keeps exactly what was made durable.

#include "support/power_loss_files.h"

#include <gtest/gtest.h>

namespace {

void Write(CFileSystem& fs, const std::string& path, const std::string& content, bool sync) {
  std::unique_ptr<CWritableFile> f;
  ASSERT_TRUE(fs.OpenWrite(path, &f).ok());
  ASSERT_TRUE(f->Append(content.data(), content.size()).ok());
  if (sync) {
    ASSERT_TRUE(f->Sync().ok());
  }
  ASSERT_TRUE(f->Close().ok());
}

}  // namespace

TEST(PowerLossFiles, ALossKeepsSyncedBytesAndNamesInSyncedFoldersOnly) {
  CPowerLossFileSystem fs;
  fs.Put("/c/old.txt", "old");
  fs.Put("/c/keep.txt", "keep");
  fs.LosePowerAt(1000);
  Write(fs, "/c/.temp_old.txt", "new", true);
  Write(fs, "/c/unsynced.txt", "lost", false);
  ASSERT_TRUE(fs.Move("/c/keep.txt", "/c/moved.txt").ok());
  ASSERT_TRUE(fs.MakeFolders("/c/added").ok());
  Write(fs, "/c/added/.temp_a.txt", "a", true);
  ASSERT_TRUE(fs.Replace("/c/added/.temp_a.txt", "/c/added/a.txt").ok());  // syncs /c/added only
  ASSERT_TRUE(fs.Replace("/c/.temp_old.txt", "/c/old.txt").ok());  // syncs /c: every name in it
  Write(fs, "/c/late.txt", "late", true);  // synced bytes, but its name is not durable
  ASSERT_TRUE(fs.Delete("/c/moved.txt").ok());
  fs.LosePowerAt(0);
  Write(fs, "/c/after.txt", "after", true);
  ASSERT_TRUE(fs.PowerLost());
  fs.Restore();
  // Everything after the loss is gone: the state is the one before step 0 of the second
  // count, where all the names of /c had been synced by the last Replace.
  EXPECT_EQ(fs.Paths(), (std::vector<std::string>{"/c/added/a.txt", "/c/moved.txt",
                                                  "/c/old.txt", "/c/unsynced.txt"}));
  EXPECT_EQ(fs.Get("/c/old.txt"), "new");
  EXPECT_EQ(fs.Get("/c/unsynced.txt"), "");  // its name was synced, its bytes never
  EXPECT_EQ(fs.Get("/c/moved.txt"), "keep");
  EXPECT_EQ(fs.Get("/c/added/a.txt"), "a");
}

TEST(PowerLossFiles, AFolderWhoseNameWasNeverSyncedIsLostWithItsFiles) {
  CPowerLossFileSystem fs;
  fs.Put("/c/x.txt", "x");
  fs.LosePowerAt(1000);
  ASSERT_TRUE(fs.MakeFolders("/c/new").ok());
  Write(fs, "/c/new/.temp_f", "f", true);
  ASSERT_TRUE(fs.Replace("/c/new/.temp_f", "/c/new/f").ok());
  const int64_t steps = fs.Steps();
  fs.LosePowerAt(0);
  Write(fs, "/c/y", "y", true);  // power goes before this
  fs.Restore();
  EXPECT_EQ(fs.Paths(), std::vector<std::string>{"/c/x.txt"});
  EXPECT_GT(steps, 0);
}

TEST(PowerLossFiles, WritesToAFileOpenedForUpdateSurviveOnlyTheirSyncUnlessUpdatesPersist) {
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "unsynced updates persist" : "only synced updates persist");
    CPowerLossFileSystem fs;
    fs.SetUpdatesPersist(persist);
    fs.Put("/c/a.pkg", "0123456789");
    fs.LosePowerAt(1000);
    std::unique_ptr<CUpdatableFile> f;
    ASSERT_TRUE(fs.OpenUpdate("/c/a.pkg", &f).ok());
    ASSERT_TRUE(f->WriteAt(0, "AB", 2).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->WriteAt(8, "YZ!", 3).ok());  // unsynced, and it grows the file
    Write(fs, "/c/.temp_j", "journal", false);   // unsynced bytes, a name never synced
    fs.LosePowerAt(0);  // power goes at the next step
    Write(fs, "/c/late", "x", true);
    ASSERT_TRUE(fs.PowerLost());
    fs.Restore();
    EXPECT_EQ(fs.Get("/c/a.pkg"), persist ? "AB234567YZ!" : "AB23456789");
    EXPECT_EQ(fs.Paths(), std::vector<std::string>{"/c/a.pkg"});
  }
}
