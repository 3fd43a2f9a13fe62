/*
 * Provides the buffered defaults for copying and hashing file ranges, a standard-output trace, and
 * the process-wide record of unfinished files. CreateUnfinished, MovedUnfinished and
 * ForgetUnfinished keep a path-to-remover map under one mutex; RemoveUnfinishedFiles takes that
 * mutex without releasing it, runs each remover and empties the map. The remaining CFileSystem
 * defaults refuse or forward.
 */
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/unfinished_files.h"

CResult CWritableFile::AppendFrom(CReadableFile& source, uint64_t offset, uint64_t n,
                                  uint64_t* copied) {
  // Bounded buffer: memory use does not grow with n. An archive is assembled from
  // thousands of stretches, so one buffer per thread serves them all: it is allocated on
  // the first copy and kept for the run.
  constexpr size_t kChunk = 1 << 20;
  // One buffer per thread, allocated only when there is something to copy, so concurrent copies on
  // different threads do not share it.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (n > 0 && buffer == nullptr) buffer.reset(new uint8_t[kChunk]);
  *copied = 0;
  while (*copied < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, kChunk));
    const int64_t got = source.ReadAt(offset + *copied, buffer.get(), want);
    if (got < 0) return CResult::Error(EError::kIo, "read error");
    if (got == 0) break;
    CResult r = Append(buffer.get(), static_cast<size_t>(got));
    if (!r.ok()) return r;
    *copied += static_cast<uint64_t>(got);
    // A short read means the source ended: with n of 3 MiB and 2.5 MiB left in the source, reads
    // of 1, 1 and 0.5 MiB copy 2.5 MiB and stop without another read.
    if (static_cast<size_t>(got) < want) break;
  }
  return CResult::Ok();
}

CResult CReadableFile::HashFrom(uint64_t offset, CContentHasher* hasher, uint64_t* hashed) {
  constexpr size_t kChunk = 1 << 20;
  // Reads until ReadAt returns 0, so the hash covers whatever the file holds past `offset` when
  // each read is made.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  *hashed = 0;
  for (;;) {
    const int64_t got = ReadAt(offset + *hashed, buffer.get(), kChunk);
    if (got < 0) return CResult::Error(EError::kIo, "read error");
    if (got == 0) return CResult::Ok();
    hasher->Update(buffer.get(), static_cast<size_t>(got));
    *hashed += static_cast<uint64_t>(got);
  }
}

namespace {

class StdoutTrace : public CTrace {
 public:
  void Line(const std::string& text) override {
    std::lock_guard<std::mutex> hold(m_lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_lock;
};

}  // namespace

namespace {

std::mutex& UnfinishedLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: usable until _exit
  return *lock;
}

std::map<std::string, UnfinishedRemover>& Unfinished() {
  // Heap-allocated and never freed like the lock, so it stays usable while the process exits.
  static auto* files = new std::map<std::string, UnfinishedRemover>;
  return *files;
}

}  // namespace

CResult CreateUnfinished(const std::string& path, const std::function<CResult()>& create,
                         UnfinishedRemover remove) {
  std::lock_guard<std::mutex> hold(UnfinishedLock());
  // create runs under the lock, so no file exists unrecorded when RemoveUnfinishedFiles runs; a
  // failed create records nothing.
  CResult r = create();
  if (r.ok()) Unfinished()[path] = std::move(remove);
  return r;
}

void MovedUnfinished(const std::string& from, const std::string& to, UnfinishedRemover remove) {
  std::lock_guard<std::mutex> hold(UnfinishedLock());
  // Only a path still recorded is moved, so a forgotten file is not recorded again under its new
  // name.
  if (Unfinished().erase(from) > 0) Unfinished()[to] = std::move(remove);
}

void ForgetUnfinished(const std::string& path) {
  std::lock_guard<std::mutex> hold(UnfinishedLock());
  Unfinished().erase(path);
}

size_t RemoveUnfinishedFiles() {
  // Taken for good: the process ends next, and no thread may create a file meanwhile.
  UnfinishedLock().lock();
  size_t removed = 0;
  for (const auto& file : Unfinished()) {
    // An empty remover falls back to deleting the path; only successful removals are counted.
    if (file.second ? file.second() : RemoveFileNow(file.first)) ++removed;
  }
  Unfinished().clear();
  return removed;
}

CTrace* DefaultTrace() {
  static StdoutTrace trace;
  return &trace;
}

CResult CFileSystem::CheckReplaceable(const std::string&) { return CResult::Ok(); }

CResult CFileSystem::OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>*) {
  return CResult::Error(EError::kUnsupported, path + ": cannot be written in place here");
}

CResult CFileSystem::ListFolder(const std::string& path, std::vector<CFolderItem>*) {
  return CResult::Error(EError::kUnsupported, path + ": folders cannot be listed here");
}

// The folder is ignored: the view forwards every call to this file system.
CResult CFileSystem::Confine(const std::string&, std::unique_ptr<CFileSystem>* view) {
  view->reset(new CFileSystemWrapper(*this));
  return CResult::Ok();
}
