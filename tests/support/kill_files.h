#pragma once

// A file system that behaves as if the process had been killed after its Nth change:
// from then on every change (a file created, bytes appended or written, a size set, a
// rename, a delete, a folder made) is dropped without effect, while reads still see what
// is really there. The code under test runs on, but nothing it does reaches the files any
// more, so what is left is exactly what a kill at that moment leaves. Counting with a
// limit no run reaches gives the number of changes a run makes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

class CKillFileSystem : public CFileSystemWrapper {
 public:
  // Changes after the first `allowed` ones are dropped.
  CKillFileSystem(CFileSystem& target, uint64_t allowed)
      : CFileSystemWrapper(target), m_allowed(allowed) {}

  // Changes the code asked for so far, dropped ones included.
  uint64_t Changes() const { return m_changes.load(); }
  bool Killed() const { return m_changes.load() > m_allowed; }

  // Counts one change; true when it may go through.
  bool Allow() { return ++m_changes <= m_allowed; }

  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override;
  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override;
  CResult Delete(const std::string& path) override;
  CResult Replace(const std::string& from, const std::string& to) override;
  CResult Move(const std::string& from, const std::string& to) override;
  CResult MakeFolders(const std::string& path) override;

 private:
  std::atomic<uint64_t> m_changes{0};
  const uint64_t m_allowed;
};
