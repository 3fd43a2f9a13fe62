#pragma once

// A file system held in memory that can lose power, for crash tests.
//
// It keeps two states: what the running program sees, and what has been made durable.
// A file's bytes become durable when it is synced (CWritableFile::Sync); a name (a file
// created, deleted or renamed, a folder made or removed) becomes durable when its folder
// is synced, which here happens only inside Replace, as the POSIX platform syncs the
// target's folder after the rename. A sync of a folder makes every name in it durable.
//
// Every call that changes something is one step. With LosePowerAt(k), power is lost just
// before step k: the durable state of that moment is what the disk holds, and Restore()
// (after the program has finished, seeing nothing odd) brings the file system back to it:
// writes that were not synced are gone, and so are names whose folder was not synced
// since they changed. A file whose folder's own name was never made durable goes with it.
//
// A disk may also write back what a program wrote into an existing file before it is
// synced, in any order relative to other files and names. SetUpdatesPersist(true) models
// the worst of that for files opened for update (OpenUpdate): every write made to them
// before the loss is on the disk, synced or not, while new files and names still need
// their sync. A write to an archive that comes before its journal is durable shows then.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

class CPowerLossFileSystem : public CFileSystem {
 public:
  // Puts a file (and its folders) in place, durable, as the disk held it before the run.
  void Put(const std::string& path, const std::string& content);
  // The content of `path`; `*found` false when there is no such file.
  std::string Get(const std::string& path, bool* found = nullptr) const;
  // Every file, sorted.
  std::vector<std::string> Paths() const;

  // Whether unsynced writes to files opened for update survive a loss (see above).
  void SetUpdatesPersist(bool persist);

  // Loses power just before step `step` (counted from 0 from now on); -1: never.
  void LosePowerAt(int64_t step);
  // Steps taken since the last LosePowerAt.
  int64_t Steps() const;
  // Whether power was lost.
  bool PowerLost() const;
  // After a loss: the file system becomes what was durable at that moment. Steps are
  // counted anew and power stays on.
  void Restore();

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override;
  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override;
  CResult Delete(const std::string& path) override;
  CResult Replace(const std::string& from, const std::string& to) override;
  CResult Move(const std::string& from, const std::string& to) override;
  CResult MakeFolders(const std::string& path) override;
  CResult RemoveFolder(const std::string& path) override;
  bool Exists(const std::string& path) override;
  CResult FreeSpace(const std::string& folder, uint64_t* bytes) override;
  CResult CheckInside(const std::string& root, const std::string& path) override;
  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override;
  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override;
  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override;

  // One file: what the program sees and what a sync made durable.
  struct CInode {
    std::string content;
    std::string durable;
    bool updated = false;  // opened for update at some time (SetUpdatesPersist)
  };
  using Inode = std::shared_ptr<CInode>;

  // Counts a step; takes the snapshot when it is the one before which power goes.
  void Step();
  // A file's bytes are durable now.
  void SyncInode(const Inode& inode);

 private:
  struct CDisk {
    std::map<std::string, Inode> names;  // path -> file
    std::set<std::string> folders;
  };
  static std::string Key(const std::string& path);
  static std::string Parent(const std::string& key);
  // Makes every name directly in `folder` durable, as fsync of the folder does.
  void SyncFolder(const std::string& folder);

  mutable std::recursive_mutex m_lock;
  CDisk m_now;      // what the program sees
  CDisk m_durable;  // what survives a loss of power (file bytes: CInode::durable)
  int64_t m_steps = 0;
  int64_t m_loseAt = -1;
  bool m_lost = false;
  bool m_updatesPersist = false;
  // The durable state at the moment of the loss, with each file's durable bytes.
  std::map<std::string, std::string> m_lostFiles;
  std::set<std::string> m_lostFolders;
  std::set<std::string> m_locked;
};
