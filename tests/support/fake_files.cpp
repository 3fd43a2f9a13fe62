/*
 * Provides two test file systems. The in-memory one keeps file contents as shared strings keyed by
 * a normalized path, plus a separate set of folder keys. The fault one counts each call through
 * Hit, may fail it, and otherwise forwards it to Target(). Memory handles for writing and updating
 * share the string held in the table, so their changes show in Get at once, while readers get a
 * copy. Fault handles wrap the handle the target returns and pass each read, append, write,
 * resize, sync and close through Hit, so planted failures reach file operations as well as opens.
 */
#include "support/fake_files.h"

#include <algorithm>
#include <cstring>

#include "support/fake_error.h"

namespace {

// A call on a file already closed.
CResult Closed() {
  // Used by the memory handles' calls after Close. The name is fixed because these handles keep no
  // path.
  return FakeError("memory file", EError::kInvalidArgument, "Bad file descriptor");
}

// OpenRead hands it a private copy of the content, so later writes to the path never reach it, and
// it has no closed state.
class MemoryReadableFile : public CReadableFile {
 public:
  explicit MemoryReadableFile(CMemoryFileSystem::Content content)
      : m_content(std::move(content)) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset >= m_content->size()) return 0;
    // A 10-byte file read at offset 8 for 5 bytes copies min(5, 2) = 2 bytes. A read at or past
    // the end returns 0, not an error.
    const size_t take = std::min<uint64_t>(n, m_content->size() - offset);
    std::memcpy(buffer, m_content->data() + offset, take);
    return static_cast<int64_t>(take);
  }
  int64_t Size() override { return static_cast<int64_t>(m_content->size()); }

 private:
  CMemoryFileSystem::Content m_content;
};

// Appends go straight into the string the file table holds, so Get sees them before Close. Close
// only marks the handle, and after that each call fails with Closed().
class MemoryWritableFile : public CWritableFile {
 public:
  explicit MemoryWritableFile(CMemoryFileSystem::Content content)
      : m_content(std::move(content)) {}
  CResult Append(const void* data, size_t n) override {
    if (m_closed) return Closed();
    m_content->append(static_cast<const char*>(data), n);
    // Hashed receives each appended block, as the fault wrapper's Append does after a successful
    // append.
    Hashed(data, n);
    return CResult::Ok();
  }
  CResult Sync() override { return m_closed ? Closed() : CResult::Ok(); }
  CResult Close() override {
    if (m_closed) return Closed();
    m_closed = true;
    return CResult::Ok();
  }

 private:
  CMemoryFileSystem::Content m_content;
  bool m_closed = false;
};

// Works on the same string as the table entry, so its writes change the stored file in place.
// After Close, ReadAt and Size return -1 instead of a value.
class MemoryUpdatableFile : public CUpdatableFile {
 public:
  explicit MemoryUpdatableFile(CMemoryFileSystem::Content content)
      : m_content(std::move(content)) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (m_closed) return -1;
    if (offset >= m_content->size()) return 0;
    const size_t take = std::min<uint64_t>(n, m_content->size() - offset);
    std::memcpy(buffer, m_content->data() + offset, take);
    return static_cast<int64_t>(take);
  }
  int64_t Size() override { return m_closed ? -1 : static_cast<int64_t>(m_content->size()); }
  CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
    if (m_closed) return Closed();
    // Writing past the end first grows the string with zero bytes. For example, a 4-byte file
    // written at offset 6 with 2 bytes becomes 8 bytes, and bytes 4 and 5 are zero.
    if (m_content->size() < offset + n) m_content->resize(offset + n, '\0');
    std::memcpy(&(*m_content)[offset], data, n);
    return CResult::Ok();
  }
  CResult SetSize(uint64_t size) override {
    if (m_closed) return Closed();
    // Shrinks the string, or extends it with zero bytes.
    m_content->resize(size, '\0');
    return CResult::Ok();
  }
  CResult Sync() override { return m_closed ? Closed() : CResult::Ok(); }
  CResult Close() override {
    if (m_closed) return Closed();
    m_closed = true;
    return CResult::Ok();
  }

 private:
  CMemoryFileSystem::Content m_content;
  bool m_closed = false;
};

// A read that Hit fails returns -1. Size passes straight through and is neither counted nor
// failed.
class FaultReadableFile : public CReadableFile {
 public:
  FaultReadableFile(CFaultFileSystem& fs, std::unique_ptr<CReadableFile> base, std::string path)
      : m_fs(fs), m_base(std::move(base)), m_path(std::move(path)) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (!m_fs.Hit(CFaultFileSystem::kRead, m_path).ok()) return -1;
    return m_base->ReadAt(offset, buffer, n);
  }
  int64_t Size() override { return m_base->Size(); }

 private:
  CFaultFileSystem& m_fs;
  std::unique_ptr<CReadableFile> m_base;
  std::string m_path;
};

class FaultWritableFile : public CWritableFile {
 public:
  FaultWritableFile(CFaultFileSystem& fs, std::unique_ptr<CWritableFile> base, std::string path)
      : m_fs(fs), m_base(std::move(base)), m_path(std::move(path)) {}
  CResult Append(const void* data, size_t n) override {
    CResult r = m_fs.Hit(CFaultFileSystem::kAppend, m_path);
    if (r.ok()) r = m_base->Append(data, n);
    // Only bytes the target accepted are passed to Hashed.
    if (r.ok()) Hashed(data, n);
    return r;
  }
  CResult AppendFrom(CReadableFile& source, uint64_t offset, uint64_t n,
                     uint64_t* copied) override {
    *copied = 0;
    // The whole copy counts as one kAppend call, taken before any byte moves. If it fails, *copied
    // stays 0.
    CResult r = m_fs.Hit(CFaultFileSystem::kAppend, m_path);
    if (!r.ok()) return r;
    // The source may itself be a wrapped file; copy through it so its faults apply too.
    return CWritableFile::AppendFrom(source, offset, n, copied);
  }
  CResult Sync() override {
    CResult r = m_fs.Hit(CFaultFileSystem::kSync, m_path);
    return r.ok() ? m_base->Sync() : r;
  }
  CResult Close() override {
    CResult r = m_fs.Hit(CFaultFileSystem::kClose, m_path);
    CResult closed = m_base->Close();  // the handle is released either way
    // A planted close failure is reported in place of the target's own result, but the target is
    // closed anyway.
    return r.ok() ? closed : r;
  }

 private:
  CFaultFileSystem& m_fs;
  std::unique_ptr<CWritableFile> m_base;
  std::string m_path;
};

// Each operation is counted under its own EOp: kRead, kWriteAt, kSetSize, kSync or kClose. Size is
// neither counted nor failed.
class FaultUpdatableFile : public CUpdatableFile {
 public:
  FaultUpdatableFile(CFaultFileSystem& fs, std::unique_ptr<CUpdatableFile> base,
                     std::string path)
      : m_fs(fs), m_base(std::move(base)), m_path(std::move(path)) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (!m_fs.Hit(CFaultFileSystem::kRead, m_path).ok()) return -1;
    return m_base->ReadAt(offset, buffer, n);
  }
  int64_t Size() override { return m_base->Size(); }
  CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
    CResult r = m_fs.Hit(CFaultFileSystem::kWriteAt, m_path);
    return r.ok() ? m_base->WriteAt(offset, data, n) : r;
  }
  CResult SetSize(uint64_t size) override {
    CResult r = m_fs.Hit(CFaultFileSystem::kSetSize, m_path);
    return r.ok() ? m_base->SetSize(size) : r;
  }
  CResult Sync() override {
    CResult r = m_fs.Hit(CFaultFileSystem::kSync, m_path);
    return r.ok() ? m_base->Sync() : r;
  }
  CResult Close() override {
    CResult r = m_fs.Hit(CFaultFileSystem::kClose, m_path);
    CResult closed = m_base->Close();
    return r.ok() ? closed : r;
  }

 private:
  CFaultFileSystem& m_fs;
  std::unique_ptr<CUpdatableFile> m_base;
  std::string m_path;
};

}  // namespace

// Backslashes become slashes and trailing slashes are dropped, but a lone '/' is kept. For
// example, 'a\\b//' gives 'a/b'. Nothing else is normalized, so 'a/./b' and 'a/b' stay different
// keys.
std::string CMemoryFileSystem::Key(const std::string& path) {
  std::string key = path;
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Installs a new string, so handles opened earlier for writing or updating keep working on the old
// one.
void CMemoryFileSystem::Put(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_files[Key(path)] = std::make_shared<std::string>(std::move(content));
}

// A missing path also returns an empty string, so only *found tells a missing file from an empty
// one.
std::string CMemoryFileSystem::Get(const std::string& path, bool* found) const {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_files.find(Key(path));
  if (found != nullptr) *found = it != m_files.end();
  return it == m_files.end() ? std::string() : *it->second;
}

// Lists file keys only, in the table's key order. Folders made with MakeFolders are not included.
std::vector<std::string> CMemoryFileSystem::Paths() const {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<std::string> paths;
  for (const auto& f : m_files) paths.push_back(f.first);
  return paths;
}

CResult CMemoryFileSystem::OpenRead(const std::string& path,
                                    std::unique_ptr<CReadableFile>* file) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_files.find(Key(path));
  if (it == m_files.end()) return FakeError(path, EError::kNotFound);
  // A snapshot: later replacements of the path do not change what this reader sees.
  file->reset(new MemoryReadableFile(std::make_shared<std::string>(*it->second)));
  return CResult::Ok();
}

// This always succeeds. It creates or truncates the path by installing a fresh empty string, and
// no parent folder needs to exist. Handles opened earlier keep the old string.
CResult CMemoryFileSystem::OpenWrite(const std::string& path,
                                     std::unique_ptr<CWritableFile>* file) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto content = std::make_shared<std::string>();
  m_files[Key(path)] = content;
  file->reset(new MemoryWritableFile(content));
  return CResult::Ok();
}

// Only files are removed here; folders are removed through RemoveFolder.
CResult CMemoryFileSystem::Delete(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_files.erase(Key(path)) == 0) return FakeError(path, EError::kNotFound);
  return CResult::Ok();
}

CResult CMemoryFileSystem::Replace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_files.find(Key(from));
  if (it == m_files.end()) return FakeError(from, EError::kNotFound);
  // The same shared string moves to the new key, so open write and update handles follow the file.
  // An existing file at `to` is overwritten.
  Content content = it->second;
  m_files.erase(it);
  m_files[Key(to)] = content;
  return CResult::Ok();
}

CResult CMemoryFileSystem::Move(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The destination is checked first, so moving a path onto itself fails with kExists.
  if (m_files.count(Key(to)) != 0) return FakeError(to, EError::kExists);
  auto it = m_files.find(Key(from));
  if (it == m_files.end()) return FakeError(from, EError::kNotFound);
  Content content = it->second;
  m_files.erase(it);
  m_files[Key(to)] = content;
  return CResult::Ok();
}

// Records the key and each ancestor. 'a/b/c' adds 'a/b/c', 'a/b' and 'a'. '/x/y' adds '/x/y' and
// '/x', then stops at the slash at index 0, so '/' is never added. An empty path adds nothing.
CResult CMemoryFileSystem::MakeFolders(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::string key = Key(path);
  while (!key.empty()) {
    m_folders.insert(key);
    const size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    key.resize(slash);
  }
  return CResult::Ok();
}

CResult CMemoryFileSystem::RemoveFolder(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::string key = Key(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (m_folders.count(key) == 0) return FakeError(path, EError::kNotFound);
  const std::string below = key + "/";
  // Keys that start with 'key/' sort together, so the first key not less than it is a child
  // whenever any child exists. With folder 'a' and file 'a/x', removal fails with "Directory not
  // empty". A sibling 'ab' sorts after 'a/x' and is not taken for a child.
  auto file = m_files.lower_bound(below);
  auto folder = m_folders.lower_bound(below);
  if ((file != m_files.end() && file->first.compare(0, below.size(), below) == 0) ||
      (folder != m_folders.end() && folder->compare(0, below.size(), below) == 0)) {
    return FakeError(path, EError::kExists, "Directory not empty");
  }
  m_folders.erase(key);
  return CResult::Ok();
}

// A folder implied only by a file path, and never passed to MakeFolders, reports false.
bool CMemoryFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  const std::string key = Key(path);
  return m_files.count(key) != 0 || m_folders.count(key) != 0;
}

// Reports the public freeSpace field, whatever the path.
CResult CMemoryFileSystem::FreeSpace(const std::string&, uint64_t* bytes) {
  *bytes = freeSpace;
  return CResult::Ok();
}

// Accepts any pair of paths.
CResult CMemoryFileSystem::CheckInside(const std::string&, const std::string&) {
  return CResult::Ok();
}

CResult CMemoryFileSystem::LockFolder(const std::string& folder,
                                      std::unique_ptr<CFolderLock>* lock) {
  // The lock may outlive this file system: it keeps the shared table alive.
  class MemoryFolderLock : public CFolderLock {
   public:
    MemoryFolderLock(std::shared_ptr<CLocks> locks, std::string key)
        : m_locks(std::move(locks)), m_key(std::move(key)) {}
    ~MemoryFolderLock() override {
      std::lock_guard<std::mutex> hold(m_locks->lock);
      m_locks->folders.erase(m_key);
    }

   private:
    std::shared_ptr<CLocks> m_locks;
    std::string m_key;
  };
  std::string key = Key(folder);
  while (!key.empty() && key.back() == '/') key.pop_back();
  std::lock_guard<std::mutex> hold(m_locks->lock);
  // A failed insert means the key is already held. It stays held until that MemoryFolderLock is
  // destroyed.
  if (!m_locks->folders.insert(key).second) {
    return CResult::Error(EError::kBusy, folder + ": another process holds the lock");
  }
  lock->reset(new MemoryFolderLock(m_locks, key));
  return CResult::Ok();
}

CResult CMemoryFileSystem::OpenUpdate(const std::string& path,
                                      std::unique_ptr<CUpdatableFile>* file) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_files.find(Key(path));
  if (it == m_files.end()) return FakeError(path, EError::kNotFound);
  // Shares the table's string, so the handle's writes change the stored file.
  file->reset(new MemoryUpdatableFile(it->second));
  return CResult::Ok();
}

CResult CMemoryFileSystem::ListFolder(const std::string& path,
                                      std::vector<CFolderItem>* items) {
  std::lock_guard<std::mutex> hold(m_lock);
  items->clear();
  std::string prefix = Key(path);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // A folder never made with MakeFolders still lists if some file lies under it.
  if (m_folders.count(Key(path)) == 0) {
    bool any = false;
    for (const auto& f : m_files) any = any || f.first.compare(0, prefix.size(), prefix) == 0;
    if (!any) return FakeError(path, EError::kNotFound);
  }
  std::set<std::string> seen;
  auto add = [&](const std::string& key, bool isFile) {
    // The folder's own key, and keys outside it, are skipped. Each other key yields its first
    // component after the prefix. With prefix 'd/', file 'd/f' gives the file 'f', and file
    // 'd/sub/f' gives the folder 'sub'.
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return;
    const std::string rest = key.substr(prefix.size());
    const size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    if (!seen.insert(name).second) return;
    CFolderItem item;
    item.name = name;
    item.isFolder = !isFile || slash != std::string::npos;
    items->push_back(item);
  };
  // Files go first, then folders. A name already seen is not added again, so a folder both made
  // and holding files appears once.
  for (const auto& f : m_files) add(f.first, true);
  for (const std::string& folder : m_folders) add(folder, false);
  return CResult::Ok();
}

void CFaultFileSystem::FailAt(EOp op, int nth, EError kind) {
  std::lock_guard<std::mutex> hold(m_lock);
  // nth counts from the calls already made. With 3 kAppend calls so far, nth 2 fails the 5th call,
  // and nth 1 fails the next one. Counts only grow, so each planted failure fires once.
  m_failAt[op][m_calls[op] + nth] = kind;
}

void CFaultFileSystem::FailPath(EOp op, const std::string& part, EError kind) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Fails each later call of op whose path contains part as a substring.
  m_failPath.push_back({op, {part, kind}});
}

int CFaultFileSystem::Calls(EOp op) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_calls[op];
}

std::vector<std::string> CFaultFileSystem::Log() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_log;
}

void CFaultFileSystem::Record(const std::string& entry) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_log.push_back(entry);
}

CResult CFaultFileSystem::Hit(EOp op, const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Every call is counted, failed ones included, so FailAt numbering also counts attempts that
  // failed.
  const int call = ++m_calls[op];
  auto failures = m_failAt.find(op);
  if (failures != m_failAt.end()) {
    auto it = failures->second.find(call);
    if (it != failures->second.end()) return FakeError(path, it->second);
  }
  // Path failures are checked only after FailAt, in planting order, and the first match decides
  // the kind.
  for (const auto& f : m_failPath) {
    if (f.first == op && path.find(f.second.first) != std::string::npos) {
      return FakeError(path, f.second.second);
    }
  }
  return CResult::Ok();
}

CResult CFaultFileSystem::OpenRead(const std::string& path,
                                   std::unique_ptr<CReadableFile>* file) {
  // Failing here means the target is never opened. Wrapped handles keep a reference to this file
  // system, so they must not outlive it.
  CResult r = Hit(kOpenRead, path);
  if (!r.ok()) return r;
  std::unique_ptr<CReadableFile> base;
  r = Target().OpenRead(path, &base);
  if (r.ok()) file->reset(new FaultReadableFile(*this, std::move(base), path));
  return r;
}

CResult CFaultFileSystem::OpenWrite(const std::string& path,
                                    std::unique_ptr<CWritableFile>* file) {
  CResult r = Hit(kOpenWrite, path);
  if (!r.ok()) return r;
  std::unique_ptr<CWritableFile> base;
  r = Target().OpenWrite(path, &base);
  if (r.ok()) {
    // Logged only after the target succeeds. Delete, Replace and Move instead log before the fault
    // check, so an attempt that fails is still recorded.
    Record("write " + path);
    file->reset(new FaultWritableFile(*this, std::move(base), path));
  }
  return r;
}

CResult CFaultFileSystem::Delete(const std::string& path) {
  Record("delete " + path);
  CResult r = Hit(kDelete, path);
  return r.ok() ? Target().Delete(path) : r;
}

CResult CFaultFileSystem::Replace(const std::string& from, const std::string& to) {
  Record("replace " + from + " -> " + to);
  // The fault is matched against the destination path, for both Replace and Move.
  CResult r = Hit(kReplace, to);
  return r.ok() ? Target().Replace(from, to) : r;
}

CResult CFaultFileSystem::Move(const std::string& from, const std::string& to) {
  Record("move " + from + " -> " + to);
  CResult r = Hit(kMove, to);
  return r.ok() ? Target().Move(from, to) : r;
}

// Counted and possibly failed, but not written to the log.
CResult CFaultFileSystem::MakeFolders(const std::string& path) {
  CResult r = Hit(kMakeFolders, path);
  return r.ok() ? Target().MakeFolders(path) : r;
}

CResult CFaultFileSystem::OpenUpdate(const std::string& path,
                                     std::unique_ptr<CUpdatableFile>* file) {
  CResult r = Hit(kOpenUpdate, path);
  if (!r.ok()) return r;
  std::unique_ptr<CUpdatableFile> base;
  r = Target().OpenUpdate(path, &base);
  if (r.ok()) {
    Record("update " + path);
    file->reset(new FaultUpdatableFile(*this, std::move(base), path));
  }
  return r;
}
