#pragma once

// File systems for tests: one held in memory, and a wrapper around any file system that
// records what was done and fails the Nth call of a chosen operation (Exists and FreeSpace
// pass through unchanged).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Files held in memory, keyed by path with '\' read as '/'. Folders are tracked only so
// that MakeFolders and Exists behave; writing a file does not require its folder.
class CMemoryFileSystem : public CFileSystem {
 public:
  uint64_t freeSpace = UINT64_C(1) << 40;

  void Put(const std::string& path, std::string content);
  // The file's content; `*found` false (and "") when there is none.
  std::string Get(const std::string& path, bool* found = nullptr) const;
  std::vector<std::string> Paths() const;

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override;
  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override;
  CResult Delete(const std::string& path) override;
  CResult Replace(const std::string& from, const std::string& to) override;
  CResult Move(const std::string& from, const std::string& to) override;
  CResult MakeFolders(const std::string& path) override;
  // Removes a folder made by MakeFolders when no file or folder lies below it.
  CResult RemoveFolder(const std::string& path) override;
  bool Exists(const std::string& path) override;
  CResult FreeSpace(const std::string& folder, uint64_t* bytes) override;
  // Memory holds no links: every path stays inside.
  CResult CheckInside(const std::string& root, const std::string& path) override;
  // Locks live in this object: a second lock on one folder fails while the first lives.
  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override;
  // Writes land in the file's content at once; readers opened before keep their snapshot.
  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override;
  // Files and folders directly inside `path`; a folder exists when MakeFolders made it or
  // a file lies under it.
  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override;

  using Content = std::shared_ptr<std::string>;

 private:
  static std::string Key(const std::string& path);
  mutable std::mutex m_lock;
  std::map<std::string, Content> m_files;
  std::set<std::string> m_folders;
  struct CLocks {
    std::mutex lock;
    std::set<std::string> folders;
  };
  std::shared_ptr<CLocks> m_locks = std::make_shared<CLocks>();
};

class CFaultFileSystem : public CFileSystemWrapper {
 public:
  enum EOp { kOpenRead, kOpenWrite, kRead, kAppend, kSync, kClose, kDelete, kReplace, kMove,
             kMakeFolders, kOpenUpdate, kWriteAt, kSetSize, kOpCount };

  explicit CFaultFileSystem(CFileSystem& base) : CFileSystemWrapper(base) {}

  // Makes the `nth` call (1-based, counted from now) of `op` fail with a failure of
  // `kind` (support/fake_error.h).
  void FailAt(EOp op, int nth, EError kind = EError::kNoSpace);
  // Makes every call of `op` whose path contains `part` fail.
  void FailPath(EOp op, const std::string& part, EError kind = EError::kAccessDenied);
  int Calls(EOp op) const;
  // "write PATH", "update PATH", "delete PATH", "replace FROM -> TO", "move FROM -> TO",
  // in call order.
  std::vector<std::string> Log() const;

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override;
  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override;
  CResult Delete(const std::string& path) override;
  CResult Replace(const std::string& from, const std::string& to) override;
  CResult Move(const std::string& from, const std::string& to) override;
  CResult MakeFolders(const std::string& path) override;
  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override;

  // Counts a call of `op` on `path`; returns the injected failure, or Ok. Used by the
  // wrapped files too.
  CResult Hit(EOp op, const std::string& path);
  void Record(const std::string& entry);

 private:
  mutable std::mutex m_lock;
  int m_calls[kOpCount] = {};
  std::map<int, std::map<int, EError>> m_failAt;  // op -> (call number -> kind)
  std::vector<std::pair<int, std::pair<std::string, EError>>> m_failPath;
  std::vector<std::string> m_log;
};
