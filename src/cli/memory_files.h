/*
 * Only OpenRead and Exists answer, both by exact string comparison with the one path given at
 * construction. Every other operation fails with kUnsupported through ReadOnly, naming the path
 * involved, which is the destination for Replace and Move. The bytes are borrowed, not copied.
 */
#pragma once

// A file system that holds one read-only file in memory: lets readers written against
// CFileSystem (the zip reader) read bytes that lie inside a mapped package.

#include "platform/platform.h"

class CMemoryFiles : public CFileSystem {
 public:
  // `data` is kept as a pointer: the caller keeps those bytes alive as long as this object and
  // every file opened from it.
  CMemoryFiles(std::string path, const uint8_t* data, uint64_t size)
      : m_path(std::move(path)), m_data(data), m_size(size) {}

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override;
  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>*) override {
    return ReadOnly(path);
  }
  CResult Delete(const std::string& path) override { return ReadOnly(path); }
  CResult Replace(const std::string&, const std::string& to) override { return ReadOnly(to); }
  CResult Move(const std::string&, const std::string& to) override { return ReadOnly(to); }
  CResult MakeFolders(const std::string& path) override { return ReadOnly(path); }
  CResult RemoveFolder(const std::string& path) override { return ReadOnly(path); }
  // Plain string equality with no normalisation, so "./entry.zip" is not the file "entry.zip".
  bool Exists(const std::string& path) override { return path == m_path; }
  CResult FreeSpace(const std::string& folder, uint64_t*) override { return ReadOnly(folder); }
  CResult CheckInside(const std::string&, const std::string& path) override {
    return ReadOnly(path);
  }
  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>*) override {
    return ReadOnly(folder);
  }

 private:
  static CResult ReadOnly(const std::string& path) {
    return CResult::Error(EError::kUnsupported, path + ": read-only memory file");
  }

  std::string m_path;
  const uint8_t* m_data;
  uint64_t m_size;
};
