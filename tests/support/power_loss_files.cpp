/*
 * Keeps two CDisk states, m_now for the names the program sees and m_durable for those that
 * survive, while each file's bytes sit twice in its shared CInode, as live content and as durable
 * bytes. OpenWrite, Delete, Replace, Move, MakeFolders and RemoveFolder call Step, and so does
 * each append, write, size change, sync and close on an open file. At the chosen step, Step copies
 * the durable state into m_lostFiles and m_lostFolders, while the program keeps running on m_now.
 * Restore then rebuilds both states from that copy. Open files share their inode with the maps,
 * and every public entry point takes the recursive mutex, which Step and SyncInode take again.
 */
#include "support/power_loss_files.h"

#include <algorithm>
#include <cstring>

#include "support/fake_error.h"

namespace {

// Up to n bytes of `content` from `offset`; 0 at or past its end.
int64_t ReadContent(const std::string& content, uint64_t offset, void* buffer, size_t n) {
  // An offset at or past the end gives 0, not an error, and a read across the end is cut short:
  // with 10 bytes of content, offset 8 and n 5, it returns 2.
  if (offset >= content.size()) return 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, content.size() - offset));
  std::memcpy(buffer, content.data() + offset, take);
  return static_cast<int64_t>(take);
}

// What a file open for writing shares: each call a step, a sync makes the bytes durable,
// and nothing goes once it is closed.
struct COpenInode {
  // A reference, so the file system must outlive every open file.
  CPowerLossFileSystem& fs;
  CPowerLossFileSystem::Inode inode;
  // Set by the first Close; from then on a second Close, a sync and every change fail.
  bool closed = false;

  // A step for a change; false (and a failure in `*r`) once closed.
  bool Change(CResult* r) {
    // The check comes before Step, so a call on a closed file takes no step and cannot set off the
    // loss.
    if (closed) {
      *r = FakeError("power-loss file", EError::kInvalidArgument, "Bad file descriptor");
      return false;
    }
    // The step comes before the change is made. A loss at the step of a Sync therefore keeps the
    // bytes from before that sync.
    fs.Step();
    return true;
  }
  CResult Sync() {
    CResult r;
    if (Change(&r)) fs.SyncInode(inode);
    return r;
  }
  CResult Close() {
    CResult r;
    // Closing does not sync, so bytes never synced are still lost on a power loss.
    if (Change(&r)) closed = true;
    return r;
  }
};

class PowerLossReadableFile : public CReadableFile {
 public:
  // Reads the live content of the shared inode, so it sees writes made after it was opened and
  // keeps its bytes after the name is deleted or replaced.
  explicit PowerLossReadableFile(CPowerLossFileSystem::Inode inode) : m_inode(std::move(inode)) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return ReadContent(m_inode->content, offset, buffer, n);
  }
  int64_t Size() override { return static_cast<int64_t>(m_inode->content.size()); }

 private:
  CPowerLossFileSystem::Inode m_inode;
};

class PowerLossWritableFile : public CWritableFile {
 public:
  // m_inode is declared before m_handle, so it already holds the moved inode when m_handle copies
  // it.
  PowerLossWritableFile(CPowerLossFileSystem& fs, CPowerLossFileSystem::Inode inode)
      : m_inode(std::move(inode)), m_handle{fs, m_inode} {}
  CResult Append(const void* data, size_t n) override {
    CResult r;
    if (!m_handle.Change(&r)) return r;
    m_inode->content.append(static_cast<const char*>(data), n);
    Hashed(data, n);
    return r;
  }
  CResult Sync() override { return m_handle.Sync(); }
  CResult Close() override { return m_handle.Close(); }

 private:
  CPowerLossFileSystem::Inode m_inode;
  COpenInode m_handle;
};

// An installed file written where it lies: each write is a step, and only a sync makes
// the bytes (and the size) durable.
class PowerLossUpdatableFile : public CUpdatableFile {
 public:
  PowerLossUpdatableFile(CPowerLossFileSystem& fs, CPowerLossFileSystem::Inode inode)
      : m_inode(std::move(inode)), m_handle{fs, m_inode} {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    // Once closed this returns -1, whereas the readable file keeps reading.
    return m_handle.closed ? -1 : ReadContent(m_inode->content, offset, buffer, n);
  }
  int64_t Size() override {
    return m_handle.closed ? -1 : static_cast<int64_t>(m_inode->content.size());
  }
  CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
    CResult r;
    if (!m_handle.Change(&r)) return r;
    std::string& content = m_inode->content;
    // Writing past the end fills the gap with zeros: 4 bytes of content and WriteAt(6, data, 2)
    // give 8 bytes, with bytes 4 and 5 zero.
    if (content.size() < offset + n) content.resize(offset + n, '\0');
    std::memcpy(&content[offset], data, n);
    return r;
  }
  CResult SetSize(uint64_t size) override {
    CResult r;
    if (!m_handle.Change(&r)) return r;
    // Growing fills with zeros and shrinking drops the tail; neither touches the durable bytes
    // until Sync.
    m_inode->content.resize(size, '\0');
    return r;
  }
  CResult Sync() override { return m_handle.Sync(); }
  CResult Close() override { return m_handle.Close(); }

 private:
  CPowerLossFileSystem::Inode m_inode;
  COpenInode m_handle;
};

class PowerLossFolderLock : public CFolderLock {
 public:
  PowerLossFolderLock(std::set<std::string>& locked, std::string key, std::recursive_mutex& lock)
      : m_locked(locked), m_key(std::move(key)), m_lock(lock) {}
  // Takes the file system's own mutex, so the key leaves the set under the lock; the set and the
  // mutex must outlive this object.
  ~PowerLossFolderLock() override {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_locked.erase(m_key);
  }

 private:
  std::set<std::string>& m_locked;
  std::string m_key;
  std::recursive_mutex& m_lock;
};

}  // namespace

// Backslashes become slashes and trailing slashes go, but a lone "/" stays: "C:\a\" gives "C:/a"
// and "///" gives "/". Repeated inner slashes are kept.
std::string CPowerLossFileSystem::Key(const std::string& path) {
  std::string key = path;
  std::replace(key.begin(), key.end(), '\\', '/');
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The key up to its last slash: "/a/b" gives "/a", "/a" gives "/", and a key with no slash gives
// "", which callers treat as having no folder to check.
std::string CPowerLossFileSystem::Parent(const std::string& key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : key.substr(0, slash);
}

void CPowerLossFileSystem::Put(const std::string& path, const std::string& content) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  const std::string key = Key(path);
  auto inode = std::make_shared<CInode>();
  // One inode in both states, with equal live and durable bytes, survives any loss. Its folders
  // are made durable too, up to but not including the root.
  inode->content = inode->durable = content;
  m_now.names[key] = inode;
  m_durable.names[key] = inode;
  for (std::string folder = Parent(key); !folder.empty() && folder != "/";
       folder = Parent(folder)) {
    m_now.folders.insert(folder);
    m_durable.folders.insert(folder);
  }
}

std::string CPowerLossFileSystem::Get(const std::string& path, bool* found) const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto it = m_now.names.find(Key(path));
  if (found != nullptr) *found = it != m_now.names.end();
  return it == m_now.names.end() ? std::string() : it->second->content;
}

std::vector<std::string> CPowerLossFileSystem::Paths() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // The map keeps its keys in order, so the paths come out sorted.
  std::vector<std::string> paths;
  for (const auto& name : m_now.names) paths.push_back(name.first);
  return paths;
}

void CPowerLossFileSystem::LosePowerAt(int64_t step) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Steps are counted from this call. Clearing m_lost also makes a later Restore ignore any
  // snapshot taken before.
  m_steps = 0;
  m_loseAt = step;
  m_lost = false;
}

void CPowerLossFileSystem::SetUpdatesPersist(bool persist) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_updatesPersist = persist;
}

int64_t CPowerLossFileSystem::Steps() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_steps;
}

bool CPowerLossFileSystem::PowerLost() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_lost;
}

void CPowerLossFileSystem::Step() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // The snapshot is taken only once, since m_lost blocks a second. With m_loseAt at -1 it never
  // matches, because the count starts at 0 and only grows.
  if (!m_lost && m_steps == m_loseAt) {
    m_lost = true;
    m_lostFiles.clear();
    for (const auto& name : m_durable.names) {
      const Inode& inode = name.second;
      // With updates persisting, an inode ever opened for update leaves its live content, synced
      // or not; every other file leaves only its synced bytes. Only names durable at this moment
      // enter the snapshot, so a file whose name was never made durable is lost whatever its
      // bytes.
      m_lostFiles[name.first] =
          m_updatesPersist && inode->updated ? inode->content : inode->durable;
    }
    m_lostFolders = m_durable.folders;
  }
  ++m_steps;
}

void CPowerLossFileSystem::SyncInode(const Inode& inode) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // This covers only the bytes; whether the name survives still depends on a sync of its folder.
  inode->durable = inode->content;
}

void CPowerLossFileSystem::SyncFolder(const std::string& folder) {
  // Names directly in `folder`, files and folders alike, are now as the program sees them.
  for (auto it = m_durable.names.begin(); it != m_durable.names.end();) {
    // Runs with m_lock already held by Replace. Names the program has since deleted or renamed
    // away drop out of the durable state. Names it sees now go in and share the live inode, so a
    // later SyncInode on them shows in both states.
    it = Parent(it->first) == folder ? m_durable.names.erase(it) : std::next(it);
  }
  for (const auto& name : m_now.names) {
    if (Parent(name.first) == folder) m_durable.names[name.first] = name.second;
  }
  // Folders directly in `folder` are matched the same way, so a folder made or removed there
  // becomes durable; deeper folders are left alone.
  for (auto it = m_durable.folders.begin(); it != m_durable.folders.end();) {
    it = Parent(*it) == folder ? m_durable.folders.erase(it) : std::next(it);
  }
  for (const std::string& f : m_now.folders) {
    if (Parent(f) == folder) m_durable.folders.insert(f);
  }
}

void CPowerLossFileSystem::Restore() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Without a loss, only the counter and the loss point reset, and the files stay as the program
  // left them.
  if (m_lost) {
    // A name lives on only when every folder above it does.
    auto reachable = [&](const std::string& key) {
      // Names directly under "/" and names with no slash are always reachable.
      for (std::string f = Parent(key); !f.empty() && f != "/"; f = Parent(f)) {
        if (m_lostFolders.count(f) == 0) return false;
      }
      return true;
    };
    CDisk disk;
    for (const auto& file : m_lostFiles) {
      if (!reachable(file.first)) continue;
      // Fresh inodes, with live and durable bytes equal and `updated` cleared, so files opened
      // before the loss no longer reach the restored files.
      auto inode = std::make_shared<CInode>();
      inode->content = inode->durable = file.second;
      disk.names[file.first] = inode;
    }
    for (const std::string& f : m_lostFolders) {
      if (reachable(f)) disk.folders.insert(f);
    }
    // Both states share the new inodes, so the restored files are durable as they stand.
    m_now = disk;
    m_durable = disk;
  }
  m_steps = 0;
  m_loseAt = -1;
  m_lost = false;
}

CResult CPowerLossFileSystem::OpenRead(const std::string& path,
                                       std::unique_ptr<CReadableFile>* file) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto it = m_now.names.find(Key(path));
  if (it == m_now.names.end()) {
    // A path that names a folder gives kIsFolder instead of kNotFound.
    return FakeError(path, m_now.folders.count(Key(path)) != 0 ? EError::kIsFolder
                                                                 : EError::kNotFound);
  }
  file->reset(new PowerLossReadableFile(it->second));
  return CResult::Ok();
}

CResult CPowerLossFileSystem::OpenWrite(const std::string& path,
                                        std::unique_ptr<CWritableFile>* file) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // The step is taken even when the call then fails. The parent must be a folder made by
  // MakeFolders or Put; keys directly under "/" or with no slash need none.
  Step();
  const std::string key = Key(path);
  const std::string parent = Parent(key);
  if (!parent.empty() && parent != "/" && m_now.folders.count(parent) == 0) {
    return FakeError(path, EError::kNotFound);
  }
  // A leftover is replaced by a new file, as the platforms do.
  auto inode = std::make_shared<CInode>();
  // Whoever holds the old inode keeps it. The new name becomes durable only when its folder is
  // synced, and its bytes only on Sync.
  m_now.names[key] = inode;
  file->reset(new PowerLossWritableFile(*this, inode));
  return CResult::Ok();
}

CResult CPowerLossFileSystem::Delete(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Step();
  // Only the visible name goes; the durable state keeps it until its folder is synced.
  if (m_now.names.erase(Key(path)) == 0) return FakeError(path, EError::kNotFound);
  return CResult::Ok();
}

CResult CPowerLossFileSystem::Replace(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // The first step is the rename and the second is the folder sync. A loss at the second step
  // keeps the rename out of the durable state, and a later loss keeps it in. Only the target's
  // folder is synced, so when `from` lies in another folder, a loss can leave the file under both
  // names. An existing target is overwritten.
  Step();
  auto it = m_now.names.find(Key(from));
  if (it == m_now.names.end()) return FakeError(from, EError::kNotFound);
  const Inode inode = it->second;
  m_now.names.erase(it);
  m_now.names[Key(to)] = inode;
  // The POSIX platform syncs the target's folder right after the rename.
  Step();
  SyncFolder(Parent(Key(to)));
  return CResult::Ok();
}

CResult CPowerLossFileSystem::Move(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // One step and no folder sync, so a loss after a Move still finds the file under its old name.
  // An existing target fails with kExists, and the step still counts.
  Step();
  if (m_now.names.count(Key(to)) != 0) return FakeError(to, EError::kExists);
  auto it = m_now.names.find(Key(from));
  if (it == m_now.names.end()) return FakeError(from, EError::kNotFound);
  const Inode inode = it->second;
  m_now.names.erase(it);
  m_now.names[Key(to)] = inode;
  return CResult::Ok();
}

CResult CPowerLossFileSystem::MakeFolders(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Step();
  // Every folder on the way up is added. Like other names, each becomes durable only when its
  // parent folder is synced.
  for (std::string folder = Key(path); !folder.empty() && folder != "/";
       folder = Parent(folder)) {
    m_now.folders.insert(folder);
  }
  return CResult::Ok();
}

CResult CPowerLossFileSystem::RemoveFolder(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Step();
  const std::string key = Key(path);
  if (m_now.folders.count(key) == 0) return FakeError(path, EError::kNotFound);
  const std::string below = key + "/";
  for (const auto& name : m_now.names) {
    // Any file or folder whose key starts with `key/` blocks the removal: "/a" fails while
    // "/a/b/c" exists, but "/ab" does not block it.
    if (name.first.compare(0, below.size(), below) == 0) {
      return FakeError(path, EError::kExists, "Directory not empty");
    }
  }
  for (const std::string& f : m_now.folders) {
    if (f.compare(0, below.size(), below) == 0) {
      return FakeError(path, EError::kExists, "Directory not empty");
    }
  }
  // The folder stays in the durable state until its parent folder is synced.
  m_now.folders.erase(key);
  return CResult::Ok();
}

bool CPowerLossFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  const std::string key = Key(path);
  return m_now.names.count(key) != 0 || m_now.folders.count(key) != 0;
}

CResult CPowerLossFileSystem::FreeSpace(const std::string&, uint64_t* bytes) {
  *bytes = UINT64_C(1) << 40;
  return CResult::Ok();
}

CResult CPowerLossFileSystem::CheckInside(const std::string&, const std::string&) {
  return CResult::Ok();
}

CResult CPowerLossFileSystem::LockFolder(const std::string& folder,
                                         std::unique_ptr<CFolderLock>* lock) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  const std::string key = Key(folder);
  // A second lock on the same key fails with kBusy until the first lock object is destroyed.
  if (!m_locked.insert(key).second) return FakeError(folder, EError::kBusy);
  lock->reset(new PowerLossFolderLock(m_locked, key, m_lock));
  return CResult::Ok();
}

CResult CPowerLossFileSystem::OpenUpdate(const std::string& path,
                                         std::unique_ptr<CUpdatableFile>* file) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Opening takes no step. The `updated` mark lasts as long as the inode, so with
  // SetUpdatesPersist the live content survives even after a later sync.
  auto it = m_now.names.find(Key(path));
  if (it == m_now.names.end()) {
    return FakeError(path, m_now.folders.count(Key(path)) != 0 ? EError::kIsFolder
                                                                 : EError::kNotFound);
  }
  it->second->updated = true;
  file->reset(new PowerLossUpdatableFile(*this, it->second));
  return CResult::Ok();
}

CResult CPowerLossFileSystem::ListFolder(const std::string& path,
                                         std::vector<CFolderItem>* items) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  const std::string key = Key(path);
  // The root can always be listed. Any other folder must be in m_now.folders; files lying under a
  // path do not make it listable on their own.
  if (key != "/" && m_now.folders.count(key) == 0) return FakeError(path, EError::kNotFound);
  items->clear();
  for (const auto& name : m_now.names) {
    if (Parent(name.first) != key) continue;
    CFolderItem item;
    // Files come first and then folders, each in key order, named by the part after the last
    // slash.
    item.name = name.first.substr(name.first.rfind('/') + 1);
    items->push_back(item);
  }
  for (const std::string& folder : m_now.folders) {
    if (Parent(folder) != key) continue;
    CFolderItem item;
    item.name = folder.substr(folder.rfind('/') + 1);
    item.isFolder = true;
    items->push_back(item);
  }
  return CResult::Ok();
}
