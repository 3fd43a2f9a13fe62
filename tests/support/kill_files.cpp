/*
 * Wraps a file system so that every change first calls CKillFileSystem::Allow, which counts it;
 * once the allowance is used up, the change is dropped yet reported as success. Open files share
 * that counter for each Append, WriteAt and SetSize, so one count runs across the file system and
 * all its files. Reads, sizes and closes are not counted. Sync is not counted either: on a written
 * file it does nothing, and on an updatable file it reaches the target.
 */
#include "support/kill_files.h"

namespace {

class KillWritableFile : public CWritableFile {
 public:
  KillWritableFile(CKillFileSystem& fs, std::unique_ptr<CWritableFile> base)
      : m_fs(fs), m_base(std::move(base)) {}
  CResult Append(const void* data, size_t n) override {
    // Allow runs first, so the append is counted even when the file's creation was dropped; in
    // both cases it succeeds without effect.
    if (!m_fs.Allow() || m_base == nullptr) return CResult::Ok();
    return m_base->Append(data, n);
  }
  // Never reaches the target and is not counted.
  CResult Sync() override { return CResult::Ok(); }
  CResult Close() override { return m_base == nullptr ? CResult::Ok() : m_base->Close(); }

 private:
  CKillFileSystem& m_fs;
  std::unique_ptr<CWritableFile> m_base;  // null: the file was never created
};

class KillUpdatableFile : public CUpdatableFile {
 public:
  KillUpdatableFile(CKillFileSystem& fs, std::unique_ptr<CUpdatableFile> base)
      : m_fs(fs), m_base(std::move(base)) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return m_base->ReadAt(offset, buffer, n);
  }
  int64_t Size() override { return m_base->Size(); }
  CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
    return m_fs.Allow() ? m_base->WriteAt(offset, data, n) : CResult::Ok();
  }
  CResult SetSize(uint64_t size) override {
    return m_fs.Allow() ? m_base->SetSize(size) : CResult::Ok();
  }
  CResult Sync() override { return m_base->Sync(); }
  CResult Close() override { return m_base->Close(); }

 private:
  CKillFileSystem& m_fs;
  std::unique_ptr<CUpdatableFile> m_base;
};

}  // namespace

CResult CKillFileSystem::OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) {
  std::unique_ptr<CWritableFile> base;
  // Creating a file counts as one change. When the change is dropped, the caller still gets a
  // file, one that writes nowhere. A failure from the target is returned, and the change stays
  // counted.
  if (Allow()) {
    CResult r = Target().OpenWrite(path, &base);
    if (!r.ok()) return r;
  }
  file->reset(new KillWritableFile(*this, std::move(base)));
  return CResult::Ok();
}

CResult CKillFileSystem::OpenUpdate(const std::string& path,
                                    std::unique_ptr<CUpdatableFile>* file) {
  std::unique_ptr<CUpdatableFile> base;
  // Opening for update changes nothing, so it is not counted; on failure the target's result is
  // returned and `*file` is left as it was.
  CResult r = Target().OpenUpdate(path, &base);
  if (r.ok()) file->reset(new KillUpdatableFile(*this, std::move(base)));
  return r;
}

CResult CKillFileSystem::Delete(const std::string& path) {
  // Dropped deletes, renames and folder creations report success, so the code under test carries
  // on as if they had happened.
  return Allow() ? Target().Delete(path) : CResult::Ok();
}

CResult CKillFileSystem::Replace(const std::string& from, const std::string& to) {
  return Allow() ? Target().Replace(from, to) : CResult::Ok();
}

CResult CKillFileSystem::Move(const std::string& from, const std::string& to) {
  return Allow() ? Target().Move(from, to) : CResult::Ok();
}

CResult CKillFileSystem::MakeFolders(const std::string& path) {
  return Allow() ? Target().MakeFolders(path) : CResult::Ok();
}
