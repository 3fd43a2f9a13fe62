#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/platform.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/posix_fd.h"
#include "platform/posix/posix_files.h"
#include "platform/unfinished_files.h"

namespace {

// Reads up to n bytes at `offset`: fewer only at the end of the file; -1 on an error.
int64_t ReadFdAt(int fd, uint64_t offset, void* buffer, size_t n) {
  size_t done = 0;
  char* out = static_cast<char*>(buffer);
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t FdSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// Asks the kernel to start reading the n bytes at `offset`, without waiting for them. It
// reads at most its read-ahead size (often 128 KiB) per request, so a longer stretch is
// asked for in pieces small enough to be taken whole.
void FdWillRead(int fd, uint64_t offset, uint64_t n) {
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  for (uint64_t done = 0; done < n; done += kPiece) {
    ::posix_fadvise(fd, static_cast<off_t>(offset + done),
                    static_cast<off_t>(std::min(kPiece, n - done)), POSIX_FADV_WILLNEED);
  }
}

// Hashes a file from `offset` to its end. The file is mapped a small window at a time (its
// pages count in the process's resident memory while they are mapped): a chunk
// whose pages are all in memory is hashed where it lies, without the copy a read makes
// (which costs more than the hash itself); any other chunk is read through a buffer, the
// ordinary way to meet a disk and its errors. The disk is kept reading kAhead bytes ahead
// of the hash, so that it never waits for a request. A window that cannot be mapped is
// read.
//
// Checking that pages are in memory keeps a read error from reaching the mapping (where it
// would end the process); a page the system drops between the check and the hash is read
// back by the mapping. Another process cutting the file short in that very moment would
// end this one: the files hashed are a game's, which no other program is meant to write
// while they are patched or checked.
CResult HashFdFrom(int fd, const std::string& path, uint64_t offset, CContentHasher* hasher,
                   uint64_t* hashed) {
  constexpr uint64_t kWindow = uint64_t{2} << 20;
  constexpr uint64_t kAhead = uint64_t{128} << 20;
  constexpr size_t kChunk = size_t{1} << 20;
  static const uint64_t kPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unique_ptr<uint8_t[]> buffer;
  std::vector<unsigned char> inMemory(kChunk / kPage + 1);
  *hashed = 0;
  const int64_t size = FdSize(fd);
  uint64_t at = offset;
  bool ended = false;
  auto readChunk = [&](uint64_t want) -> CResult {
    if (buffer == nullptr) buffer.reset(new uint8_t[kChunk]);
    const int64_t got = ReadFdAt(fd, at, buffer.get(), static_cast<size_t>(want));
    if (got < 0) return PosixError(path, errno);
    hasher->Update(buffer.get(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < want) ended = true;
    return CResult::Ok();
  };
  uint64_t asked = at;  // the disk was asked for everything before
  while (!ended && size > 0 && at < static_cast<uint64_t>(size)) {
    const uint64_t windowStart = at - at % kWindow;
    const uint64_t windowEnd = std::min(windowStart + kWindow, static_cast<uint64_t>(size));
    void* mapped = ::mmap(nullptr, static_cast<size_t>(windowEnd - windowStart), PROT_READ,
                          MAP_SHARED, fd, static_cast<off_t>(windowStart));
    const CMemoryMap windowMap =
        mapped == MAP_FAILED ? CMemoryMap()
                             : CMemoryMap(mapped, static_cast<size_t>(windowEnd - windowStart));
    const auto* window = static_cast<const uint8_t*>(windowMap.Get());
    while (!ended && at < windowEnd) {
      const uint64_t chunkEnd = std::min(at - at % kChunk + kChunk, windowEnd);
      const uint64_t askUpTo = std::min(at + kAhead, static_cast<uint64_t>(size));
      if (asked < askUpTo && (asked == at || askUpTo - asked >= kAhead / 4)) {
        FdWillRead(fd, asked, askUpTo - asked);
        asked = askUpTo;
      }
      bool hashedInPlace = false;
      if (window != nullptr) {
        const uint64_t pageStart = at - at % kPage;
        const auto* first = window + (pageStart - windowStart);
        const size_t span = static_cast<size_t>(chunkEnd - pageStart);
        if (::mincore(const_cast<uint8_t*>(first), span, inMemory.data()) == 0 &&
            std::all_of(inMemory.begin(), inMemory.begin() + (span + kPage - 1) / kPage,
                        [](unsigned char page) { return (page & 1) != 0; })) {
          hasher->Update(window + (at - windowStart), static_cast<size_t>(chunkEnd - at));
          at = chunkEnd;
          hashedInPlace = true;
        }
      }
      if (!hashedInPlace) {
        CResult r = readChunk(chunkEnd - at);
        if (!r.ok()) return r;
      }
    }
  }
  // Whatever the file grew by meanwhile, up to its end now.
  while (!ended) {
    CResult r = readChunk(kChunk);
    if (!r.ok()) return r;
  }
  *hashed = at - offset;
  return CResult::Ok();
}

class PosixReadableFile : public CReadableFile {
 public:
  PosixReadableFile(CFileDescriptor fd, std::string path)
      : m_fd(std::move(fd)), m_path(std::move(path)) {}

  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return ReadFdAt(m_fd.Get(), offset, buffer, n);
  }
  int64_t Size() override { return FdSize(m_fd.Get()); }
  CResult HashFrom(uint64_t offset, CContentHasher* hasher, uint64_t* hashed) override {
    return HashFdFrom(m_fd.Get(), m_path, offset, hasher, hashed);
  }
  int fd() const { return m_fd.Get(); }

 private:
  CFileDescriptor m_fd;
  std::string m_path;
};

class PosixWritableFile : public CWritableFile {
 public:
  PosixWritableFile(CFileDescriptor fd, std::string path)
      : m_fd(std::move(fd)), m_path(std::move(path)) {}

  CResult Append(const void* data, size_t n) override {
    if (!m_fd.Valid()) return PosixError(m_path + ": file is closed", EBADF);
    Hashed(data, n);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(m_fd.Get(), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return PosixError(m_path, errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
      m_offset += static_cast<uint64_t>(w);
      StartWriteback();
    }
    return CResult::Ok();
  }

  CResult AppendFrom(CReadableFile& source, uint64_t offset, uint64_t n,
                     uint64_t* copied) override {
    *copied = 0;
#ifdef __linux__
    // The kernel copies well when every source page lands on one destination page, that
    // is when both offsets lie at the same place in a page (and a file system that can
    // share extents then shares them). Otherwise each page it moves straddles two pages
    // of the destination, which measures about 1.5 times slower than reading the stretch
    // through a buffer and writing it whole.
    auto* posixSource = dynamic_cast<PosixReadableFile*>(&source);
    if (posixSource != nullptr && n > kCopyBuffer) {
      // Have the whole stretch read at once rather than one readahead window after the
      // other: when the source is not in memory, the disk then gets deep queues of reads
      // while the stretch is being written. Advisory, like any hint.
      ::posix_fadvise(posixSource->fd(), static_cast<off_t>(offset), static_cast<off_t>(n),
                      POSIX_FADV_WILLNEED);
    }
    // Bytes the kernel copies are never seen here: a hashed file goes through the buffer.
    if (posixSource != nullptr && m_fd.Valid() && m_kernelCopy && !Hashing() &&
        ((offset ^ m_offset) & (kPageSize - 1)) == 0) {
      while (*copied < n) {
        loff_t in = static_cast<loff_t>(offset + *copied);
        loff_t out = static_cast<loff_t>(m_offset);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, kWritebackStep));
        const ssize_t r = ::copy_file_range(posixSource->fd(), &in, m_fd.Get(), &out, want, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (*copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                               errno == EINVAL)) {
            m_kernelCopy = false;  // fall back to the buffer for this file
            break;
          }
          return PosixError(m_path, errno);
        }
        if (r == 0) return Seek();
        *copied += static_cast<uint64_t>(r);
        m_offset += static_cast<uint64_t>(r);
        StartWriteback();
      }
      if (m_kernelCopy) return Seek();
    }
#endif
    return CopyThroughBuffer(source, offset, n, copied);
  }

  CResult Sync() override {
    if (!m_fd.Valid()) return PosixError(m_path + ": file is closed", EBADF);
    if (::fdatasync(m_fd.Get()) != 0) return PosixError(m_path, errno);
    return CResult::Ok();
  }

  CResult Close() override {
    if (!m_fd.Valid()) return PosixError(m_path + ": file is closed", EBADF);
    if (m_fd.Close() != 0) return PosixError(m_path, errno);
    return CResult::Ok();
  }

 private:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr size_t kCopyBuffer = size_t{1} << 20;
  static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

  // Asks the kernel to start writing out each finished stretch of kWritebackStep bytes
  // (whole pages only, so a page that is still being filled is not written twice),
  // without waiting for it. The disk then works while the rest of the file is produced,
  // and the closing Sync only waits for the tail instead of for the whole file. Advisory:
  // a failure here is ignored, Sync reports whatever does not reach the disk.
  void StartWriteback() {
#ifdef __linux__
    const uint64_t end = m_offset & ~(kPageSize - 1);
    if (end - m_writebackStart < kWritebackStep) return;
    ::sync_file_range(m_fd.Get(), static_cast<off64_t>(m_writebackStart),
                      static_cast<off64_t>(end - m_writebackStart), SYNC_FILE_RANGE_WRITE);
    m_writebackStart = end;
#endif
  }

  // Reads the stretch through one buffer, allocated on the first use and kept for the
  // file's other stretches, and appends it in writes of the buffer's size.
  CResult CopyThroughBuffer(CReadableFile& source, uint64_t offset, uint64_t n,
                            uint64_t* copied) {
    if (m_buffer == nullptr) m_buffer.reset(new uint8_t[kCopyBuffer]);
    while (*copied < n) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, kCopyBuffer));
      const int64_t got = source.ReadAt(offset + *copied, m_buffer.get(), want);
      if (got < 0) return PosixError(m_path + ": cannot read the source of a copy", EIO);
      if (got == 0) break;
      CResult r = Append(m_buffer.get(), static_cast<size_t>(got));
      if (!r.ok()) return r;
      *copied += static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < want) break;
    }
    return CResult::Ok();
  }

  // copy_file_range moves the explicit output offset, not the file position: keep the
  // file position in step so that later plain writes append.
  CResult Seek() {
    if (::lseek(m_fd.Get(), static_cast<off_t>(m_offset), SEEK_SET) < 0) {
      return PosixError(m_path, errno);
    }
    return CResult::Ok();
  }

  CFileDescriptor m_fd;
  std::string m_path;
  uint64_t m_offset = 0;
  uint64_t m_writebackStart = 0;  // everything before was handed to StartWriteback
  bool m_kernelCopy = true;
  std::unique_ptr<uint8_t[]> m_buffer;
};

class PosixUpdatableFile : public CUpdatableFile {
 public:
  // `leased`: a write lease is held on `fd` (see TakeWriteLease); given back before the close.
  PosixUpdatableFile(int fd, std::string path, bool leased)
      : m_fd(fd), m_path(std::move(path)), m_leased(leased) {}
  ~PosixUpdatableFile() override {
    if (m_fd >= 0) ::close(ReleaseLease());
  }

  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return m_fd < 0 ? -1 : ReadFdAt(m_fd, offset, buffer, n);
  }
  int64_t Size() override { return m_fd < 0 ? -1 : FdSize(m_fd); }
  CResult HashFrom(uint64_t offset, CContentHasher* hasher, uint64_t* hashed) override {
    *hashed = 0;
    if (m_fd < 0) return PosixError(m_path + ": file is closed", EBADF);
    return HashFdFrom(m_fd, m_path, offset, hasher, hashed);
  }

  CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
    if (m_fd < 0) return PosixError(m_path + ": file is closed", EBADF);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::pwrite(m_fd, p, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        return PosixError(m_path, errno);
      }
      if (w == 0) return PosixError(m_path, ENOSPC);
      p += w;
      n -= static_cast<size_t>(w);
      offset += static_cast<uint64_t>(w);
      m_unflushed += static_cast<uint64_t>(w);
    }
#ifdef __linux__
    // As a new file's writer does: every 8 MiB written, have the kernel start writing the
    // file's changed pages without waiting, so that the flush at the end waits for the last
    // ones only. Advisory: Sync reports whatever does not reach the disk.
    if (m_unflushed >= kWritebackStep) {
      ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      m_unflushed = 0;
    }
#endif
    return CResult::Ok();
  }

  CResult SetSize(uint64_t size) override {
    if (m_fd < 0) return PosixError(m_path + ": file is closed", EBADF);
    const int64_t now = Size();
    if (now < 0) return PosixError(m_path, errno);
#ifdef __linux__
    if (size > static_cast<uint64_t>(now)) {
      // Take the room now: a full disk then fails here, before any byte is written.
      if (::fallocate(m_fd, 0, static_cast<off_t>(now), static_cast<off_t>(size - now)) == 0) {
        return CResult::Ok();
      }
      if (errno != EOPNOTSUPP && errno != ENOSYS) return PosixError(m_path, errno);
    }
#endif
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) return PosixError(m_path, errno);
    return CResult::Ok();
  }

  CResult Sync() override {
    if (m_fd < 0) return PosixError(m_path + ": file is closed", EBADF);
    if (::fdatasync(m_fd) != 0) return PosixError(m_path, errno);
    return CResult::Ok();
  }

  CResult Close() override {
    if (m_fd < 0) return PosixError(m_path + ": file is closed", EBADF);
    const int r = ::close(ReleaseLease());
    m_fd = -1;
    if (r != 0) return PosixError(m_path, errno);
    return CResult::Ok();
  }

 private:
  static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

  // Gives the lease back, if one is held; returns the descriptor, to be closed.
  int ReleaseLease() {
    if (m_leased) ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
    m_leased = false;
    return m_fd;
  }

  int m_fd;
  std::string m_path;
  bool m_leased;
  uint64_t m_unflushed = 0;  // bytes written since writeback was last started
};

// Package names use '\' as well as '/'; on this platform only '/' separates folders.
std::string NativePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

CResult SyncFolderOf(const std::string& path) {
  std::string folder = FolderPart(path);
  if (folder.empty()) folder = ".";
  CFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return PosixError(folder, errno);
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return PosixError(folder, errno);
  return CResult::Ok();
}

// The path with every link resolved, or an error naming `path`.
CResult RealPath(const std::string& path, std::string* resolved) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return PosixError(path, errno);
  *resolved = buffer;
  return CResult::Ok();
}

bool IsInside(const std::string& resolvedRoot, const std::string& resolved) {
  if (resolvedRoot == "/") return true;
  return resolved == resolvedRoot ||
         (resolved.compare(0, resolvedRoot.size(), resolvedRoot) == 0 &&
          resolved[resolvedRoot.size()] == '/');
}

}  // namespace

// A rename that never replaces: the kernel checks and renames in one step. File systems
// that cannot do that (some network and FUSE mounts) get a check and a plain rename: not
// atomic against another process, but nothing of this program races with itself there.
// Unlike link() and unlink(), it works on FAT and exFAT, which have no hard links.
int PosixRenameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to,
                           bool kernelCheck) {
#ifdef RENAME_NOREPLACE
  if (kernelCheck) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  }
#else
  (void)kernelCheck;
#endif
  struct stat st;
  if (::fstatat(toFolder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(fromFolder, from, toFolder, to);
}

int PosixRenameNoReplace(const char* from, const char* to, bool kernelCheck) {
  return PosixRenameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to, kernelCheck);
}

namespace {

std::atomic<bool> g_resolveWithOpenat2{true};

// What stands at a name that must be a regular file, when it is not one.
CResult NotAFile(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) return PosixError(path, EISDIR);
  if (S_ISLNK(st.st_mode)) {
    return CResult::Error(EError::kLink, path + " is a link: nothing is read or written through it",
                          ELOOP);
  }
  return CResult::Error(EError::kNotRegular,
                        path + ": not a regular file (a pipe, device or socket): it is not opened",
                        EINVAL);
}

// A link met where none may stand: `link` itself, or a folder on the way to `path`.
CResult LinkError(const std::string& link, const std::string& path) {
  if (link == path) {
    return CResult::Error(EError::kLink, path + " is a link: nothing is read or written through it",
                          ELOOP);
  }
  return CResult::Error(EError::kLink, link + " is a link: " + path + " is not reached through it",
                        ELOOP);
}

// Opens `name` in the folder `folder` (AT_FDCWD: `name` is a path as the process sees it)
// with `flags`, and only when it is a regular file. A pipe or a device is never opened in a
// way that waits: O_NONBLOCK makes the open return at once, and is cleared again for a
// regular file, the only kind kept. With O_NOFOLLOW a link at the name is kLink.
CResult OpenRegularAt(int folder, const std::string& name, int flags, const std::string& path,
                      CFileDescriptor* out) {
  CFileDescriptor fd(::openat(folder, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return LinkError(path, path);
    if (err == ENXIO) {  // a pipe nobody reads, a device without its driver
      return CResult::Error(EError::kNotRegular, path + ": not a regular file: it is not opened",
                            err);
    }
    return PosixError(path, err);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return PosixError(path, errno);
  if (!S_ISREG(st.st_mode)) return NotAFile(st, path);
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return PosixError(path, errno);
  }
  *out = std::move(fd);
  return CResult::Ok();
}

// A write lease is broken when another process opens the file: the kernel then signals the
// holder with SIGIO, whose default action ends the process, and gives the opener the file
// once the lease is released or the system's break time (fs.lease-break-time) has passed.
// The patcher keeps writing until its patch is done and lets the kernel take the lease back
// then, so SIGIO is ignored, unless the program already does something with it.
void IgnoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current;
    if (::sigaction(SIGIO, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
      ::signal(SIGIO, SIG_IGN);
    }
  });
}

// Takes a write lease on `fd`: the kernel grants it only when no other descriptor of any
// process is open on the file (a running game that reads the archive). *leased tells
// whether it was taken. Where leases are not offered (file systems without them) or this
// process may not take one (another account's file, no CAP_LEASE), the file is used without
// it, as before leases were taken.
CResult TakeWriteLease(int fd, const std::string& path, bool* leased) {
  *leased = false;
  IgnoreLeaseBreakSignal();
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    *leased = true;
    return CResult::Ok();
  }
  const int err = errno;
  if (err == EAGAIN || err == EBUSY) {
    return CResult::Error(EError::kBusy, path + ": another program has it open", err);
  }
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EACCES || err == EPERM) {
    return CResult::Ok();
  }
  return PosixError(path, err);
}

// OpenUpdate on `name` in `folder` (AT_FDCWD: a path). Never through a link: the bytes
// written must land in this file and nowhere else.
CResult OpenUpdateAt(int folder, const std::string& name, const std::string& path,
                     std::unique_ptr<CUpdatableFile>* file) {
  CFileDescriptor fd;
  CResult r = OpenRegularAt(folder, name, O_RDWR | O_NOFOLLOW, path, &fd);
  if (!r.ok()) return r;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return PosixError(path, errno);
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    // As Replace does: a read-only file is one its owner does not want changed.
    return CResult::Error(EError::kAccessDenied, path + ": the file is read-only", EACCES);
  }
  if (st.st_nlink > 1) {
    return CResult::Error(EError::kUnsupported,
                          path + ": the file has other names (hard links) that would change "
                                 "with it",
                          EMLINK);
  }
  // Written in place only while no other program has it open: a game reading an archive
  // that changes under it would read a mix of old and new.
  bool leased = false;
  r = TakeWriteLease(fd.Get(), path, &leased);
  if (!r.ok()) return r;
  file->reset(new PosixUpdatableFile(fd.Release(), path, leased));
  return CResult::Ok();
}

// Whether `name` in `folder` is, without following a link, the file `st` describes.
bool NamesFile(int folder, const char* name, const struct stat& st) {
  struct stat named;
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

class PosixFolderLock : public CFolderLock {
 public:
  PosixFolderLock(CFileDescriptor folder, CFileDescriptor fd, std::string path)
      : m_folder(std::move(folder)), m_fd(std::move(fd)), m_path(std::move(path)) {}
  ~PosixFolderLock() override {
    // Removed while still held: a process that opens the old file after this finds it
    // unlinked when it has the lock, and tries again with a new one. Only when the name
    // still is this lock's file: nothing else is removed.
    struct stat held;
    if (::fstat(m_fd.Get(), &held) == 0 && NamesFile(m_folder.Get(), kFolderLockName, held)) {
      ::unlinkat(m_folder.Get(), kFolderLockName, 0);
    }
    ForgetUnfinished(m_path);
  }

 private:
  CFileDescriptor m_folder;
  CFileDescriptor m_fd;
  std::string m_path;
};

// Takes the lock of the folder open as `folder` (its path, for messages: `folderText`).
//
// The lock file is opened without following a link and without waiting (O_RDONLY is enough
// for flock), and must be a regular file with one name. Held by another process: kBusy.
// Held by nobody: a run that was killed left it; it is removed, while locked, and made anew.
// Missing: it is made, exclusively. Either way the lock is then taken on the new file, and
// the name must still be that file (a run that held the old one removes it when it is done,
// and whoever opened it just before that tries again). Anything else at the name (a folder,
// a link, a pipe or device, a file this account cannot open) fails at once: the folder is
// not locked, and a run must not write in it.
CResult LockFolderAt(CFileDescriptor folder, const std::string& folderText,
                     std::unique_ptr<CFolderLock>* lock) {
  std::string path = folderText;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFolderLockName;
  const char* name = kFolderLockName;
  for (int attempt = 0; attempt < 10; ++attempt) {
    CFileDescriptor stale(
        ::openat(folder.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (stale.Valid()) {
      struct stat st;
      if (::fstat(stale.Get(), &st) != 0) return PosixError(path, errno);
      if (!S_ISREG(st.st_mode)) return NotAFile(st, path);
      if (st.st_nlink == 0) continue;  // removed since it was opened
      if (st.st_nlink > 1) {
        return CResult::Error(EError::kOther,
                              path + ": the lock file has other names (hard links): it is not "
                                     "this program's lock file",
                              EMLINK);
      }
      if (::flock(stale.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
          return CResult::Error(EError::kBusy, folderText + ": another process holds " + path,
                                err);
        }
        return PosixError(path, err);
      }
      // Nobody held it. Removed only while it still carries the name, and kept locked until
      // the new file is: whoever opened it meanwhile finds it held, then gone.
      if (!NamesFile(folder.Get(), name, st)) continue;
      if (::unlinkat(folder.Get(), name, 0) != 0 && errno != ENOENT) {
        return PosixError(path + ": the lock file of an earlier run cannot be removed", errno);
      }
    } else if (errno != ENOENT) {
      const int err = errno;
      if (err == ELOOP) return LinkError(path, path);
      if (err == ENXIO) {
        return CResult::Error(EError::kNotRegular, path + ": not a regular file", err);
      }
      return PosixError(path + ": the lock file cannot be opened", err);
    }
    CFileDescriptor fd(::openat(folder.Get(), name,
                                O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
      if (errno == EEXIST) continue;  // another run made it first
      return PosixError(path, errno);
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        return CResult::Error(EError::kBusy, folderText + ": another process holds " + path,
                              err);
      }
      return PosixError(path, err);
    }
    struct stat held;
    if (::fstat(fd.Get(), &held) == 0 && NamesFile(folder.Get(), name, held)) {
      // Removed on an interruption as well, like a temporary file, from the folder held
      // here rather than by its path.
      auto lockFolder =
          std::make_shared<CFileDescriptor>(::fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0));
      CreateUnfinished(path, [] { return CResult::Ok(); }, [lockFolder] {
        return lockFolder->Valid() && ::unlinkat(lockFolder->Get(), kFolderLockName, 0) == 0;
      });
      lock->reset(new PosixFolderLock(std::move(folder), std::move(fd), path));
      return CResult::Ok();
    }
  }
  return CResult::Error(EError::kBusy, folderText + ": the lock file keeps changing: " + path);
}

// The names in the open folder `dir` (closed here).
CResult ListOpenFolder(DIR* dir, const std::string& path, std::vector<CFolderItem>* items) {
  items->clear();
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    CFolderItem item;
    item.name = name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    item.isLink = type == DT_LNK;
    item.isFolder = type == DT_DIR;
    items->push_back(item);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return PosixError(path, err);
  return CResult::Ok();
}

// A name reached from a folder descriptor: the folder (owned, or AT_FDCWD for a path as the
// process sees it) and the last component.
struct CNameAt {
  CFileDescriptor owned;
  int folder = AT_FDCWD;
  std::string name;
};

// Flushes the folder that holds `at` (named `path` in messages).
CResult SyncFolderOfName(const CNameAt& at, const std::string& path) {
  if (at.folder == AT_FDCWD) return SyncFolderOf(at.name);
  CFileDescriptor fd(::openat(at.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return PosixError(FolderPart(path), errno);
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return PosixError(FolderPart(path), errno);
  return CResult::Ok();
}

// CFileSystem::Replace of `source` (named `from`) over `target` (named `to`).
CResult ReplaceAt(const CNameAt& source, const CNameAt& target, const std::string& from,
                  const std::string& to) {
  struct stat st;
  if (::fstatat(target.folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    // A read-only file is one its owner does not want changed. A rename would replace
    // it anyway (only the folder's permissions count here); refuse, as Windows does.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      return CResult::Error(EError::kAccessDenied, to + ": the file is read-only", EACCES);
    }
    // The new file takes the old one's permissions: an executable stays executable, a
    // private file stays private.
    CFileDescriptor fd;
    CResult r = OpenRegularAt(source.folder, source.name, O_RDONLY | O_NOFOLLOW, from, &fd);
    if (!r.ok()) return r;
    if (::fchmod(fd.Get(), st.st_mode & 07777) != 0) return PosixError(from, errno);
  }
  if (::renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) != 0) {
    return PosixError(to, errno);
  }
  ForgetUnfinished(NativePath(from));
  // Make the new name durable as well as the new bytes. The file is in place whatever
  // happens here: a failure says only that it may not survive a power loss.
  const CResult synced = SyncFolderOfName(target, to);
  if (!synced.ok()) {
    return CResult::Error(EError::kNotDurable,
                          to + ": in place, but its folder could not be flushed: " +
                              synced.message(),
                          synced.osCode());
  }
  return CResult::Ok();
}

// A view of the POSIX file system confined to one folder, held open (see
// CFileSystem::Confine). A path inside is split into components, and every folder on the
// way is opened from the held folder without following a link: in one call with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, otherwise one component
// at a time (openat with O_NOFOLLOW). The last component is then reached with the *at calls
// from the folder that holds it, again without following a link. Paths outside the folder
// go to the file system the view was made from.
// Removes the file `parts` names below the folder `root`, walking to it one component at a
// time without following a link: an interruption's clean-up reaches the file the run made,
// whatever was put in place of a folder on its way since.
bool UnlinkBeneath(int root, const std::vector<std::string>& parts) {
  if (parts.empty()) return false;
  CFileDescriptor at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; at.Valid() && i + 1 < parts.size(); ++i) {
    at = CFileDescriptor(
        ::openat(at.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at.Valid() && ::unlinkat(at.Get(), parts.back().c_str(), 0) == 0;
}

class PosixConfinedFiles : public CFileSystem {
 public:
  PosixConfinedFiles(CFileSystem& outer, std::string folder, CFileDescriptor root)
      : m_outer(outer),
        m_folder(std::move(folder)),
        m_root(std::move(root)),
        m_rootForRemoval(std::make_shared<CFileDescriptor>(
            ::fcntl(m_root.Get(), F_DUPFD_CLOEXEC, 0))) {}

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.OpenRead(path, file);
    CNameAt at;
    CResult r = Resolve(parts, path, &at);
    CFileDescriptor fd;
    if (r.ok()) r = OpenRegularAt(at.folder, at.name, O_RDONLY | O_NOFOLLOW, path, &fd);
    if (!r.ok()) return r;
    file->reset(new PosixReadableFile(std::move(fd), path));
    return CResult::Ok();
  }

  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.OpenWrite(path, file);
    CNameAt at;
    CResult r = Resolve(parts, path, &at);
    if (!r.ok()) return r;
    // A leftover is removed rather than truncated: truncating would write through a
    // symbolic or hard link planted under this name into a file elsewhere.
    if (::unlinkat(at.folder, at.name.c_str(), 0) != 0 && errno != ENOENT) {
      return PosixError(path, errno);
    }
    CFileDescriptor fd;
    r = CreateUnfinished(
        NativePath(path),
        [&] {
          fd = CFileDescriptor(::openat(at.folder, at.name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        0644));
          return fd.Valid() ? CResult::Ok() : PosixError(path, errno);
        },
        RemoverOf(parts));
    if (!r.ok()) return r;
    file->reset(new PosixWritableFile(std::move(fd), path));
    return CResult::Ok();
  }

  CResult Delete(const std::string& path) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.Delete(path);
    CNameAt at;
    CResult r = Resolve(parts, path, &at);
    if (!r.ok()) return r;
    if (::unlinkat(at.folder, at.name.c_str(), 0) != 0) return PosixError(path, errno);
    ForgetUnfinished(NativePath(path));
    return CResult::Ok();
  }

  CResult Replace(const std::string& from, const std::string& to) override {
    CNameAt source;
    CNameAt target;
    bool inside = false;
    CResult r = ResolveEither(from, &source, &inside);
    if (r.ok()) r = ResolveEither(to, &target, &inside);
    if (!r.ok()) return r;
    if (!inside) return m_outer.Replace(from, to);
    return ReplaceAt(source, target, from, to);
  }

  CResult Move(const std::string& from, const std::string& to) override {
    CNameAt source;
    CNameAt target;
    bool inside = false;
    CResult r = ResolveEither(from, &source, &inside);
    if (r.ok()) r = ResolveEither(to, &target, &inside);
    if (!r.ok()) return r;
    if (!inside) return m_outer.Move(from, to);
    if (PosixRenameNoReplaceAt(source.folder, source.name.c_str(), target.folder,
                               target.name.c_str(), true) != 0) {
      return PosixError(to, errno);
    }
    std::vector<std::string> targetParts;
    MovedUnfinished(NativePath(from), NativePath(to),
                    Inside(to, &targetParts) ? RemoverOf(targetParts) : nullptr);
    return CResult::Ok();
  }

  CResult MakeFolders(const std::string& path) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.MakeFolders(path);
    CFileDescriptor made;
    return Walk(parts, parts.size(), path, EWalk::kMake, &made, nullptr);
  }

  CResult RemoveFolder(const std::string& path) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.RemoveFolder(path);
    CNameAt at;
    CResult r = Resolve(parts, path, &at);
    if (!r.ok()) return r;
    if (::unlinkat(at.folder, at.name.c_str(), AT_REMOVEDIR) != 0) return PosixError(path, errno);
    return CResult::Ok();
  }

  bool Exists(const std::string& path) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.Exists(path);
    CNameAt at;
    struct stat st;
    return Resolve(parts, path, &at).ok() &&
           ::fstatat(at.folder, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  CResult FreeSpace(const std::string& folder, uint64_t* bytes) override {
    std::vector<std::string> parts;
    if (!Inside(folder, &parts)) return m_outer.FreeSpace(folder, bytes);
    CFileDescriptor fd;
    CResult r = OpenFolder(parts, parts.size(), folder, &fd);
    if (!r.ok()) return r;
    struct statvfs vfs;
    if (::fstatvfs(fd.Get(), &vfs) != 0) return PosixError(folder, errno);
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return CResult::Ok();
  }

  CResult CheckReplaceable(const std::string& path) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.CheckReplaceable(path);
    if (parts.empty()) return CResult::Error(EError::kIsFolder, path + ": a folder, not a file");
    // The folders on the way, as far as they exist.
    CFileDescriptor folder;
    size_t reached = 0;
    CResult r = Walk(parts, parts.size() - 1, path, EWalk::kAsFarAsExists, &folder, &reached);
    if (!r.ok()) return r;
    if (reached == parts.size() - 1) {
      struct stat st;
      const char* name = parts.back().c_str();
      if (::fstatat(folder.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return NotAFile(st, path);
        // Replace refuses a read-only file, as Windows does.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
          return CResult::Error(EError::kAccessDenied, path + ": the file is read-only", EACCES);
        }
        // The new file is built from stretches of it.
        if (::faccessat(folder.Get(), name, R_OK, AT_EACCESS) != 0) {
          return PosixError(path + ": cannot be read", errno);
        }
      } else if (errno != ENOENT) {
        return PosixError(path, errno);
      }
    }
    // The temporary file is made, and renamed, in the nearest folder that exists.
    if (::faccessat(folder.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      return PosixError(Display(parts, reached) + ": the folder takes no new files", errno);
    }
    return CResult::Ok();
  }

  CResult CheckInside(const std::string& root, const std::string& path) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.CheckInside(root, path);
    const std::string nativeRoot = NativePath(root);
    if (NativePath(path).compare(0, nativeRoot.size(), nativeRoot) != 0) {
      return CResult::Error(EError::kInvalidArgument, path + " does not lie in " + root);
    }
    if (parts.empty()) return CResult::Ok();
    // Every folder on the way that exists is a plain folder: a link is refused, wherever it
    // leads. Folders still missing would be made as plain folders.
    CFileDescriptor folder;
    size_t reached = 0;
    return Walk(parts, parts.size() - 1, path, EWalk::kAsFarAsExists, &folder, &reached);
  }

  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override {
    std::vector<std::string> parts;
    if (!Inside(folder, &parts)) return m_outer.LockFolder(folder, lock);
    CFileDescriptor fd;
    CResult r = OpenFolder(parts, parts.size(), folder, &fd);
    if (!r.ok()) return r;
    return LockFolderAt(std::move(fd), NativePath(folder), lock);
  }

  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.OpenUpdate(path, file);
    CNameAt at;
    CResult r = Resolve(parts, path, &at);
    if (!r.ok()) return r;
    return OpenUpdateAt(at.folder, at.name, path, file);
  }

  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override {
    items->clear();
    std::vector<std::string> parts;
    if (!Inside(path, &parts)) return m_outer.ListFolder(path, items);
    CFileDescriptor fd;
    CResult r = OpenFolder(parts, parts.size(), path, &fd);
    if (!r.ok()) return r;
    const int readable = ::openat(fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return PosixError(path, errno);
    DIR* dir = ::fdopendir(readable);
    if (dir == nullptr) {
      const int err = errno;
      ::close(readable);
      return PosixError(path, err);
    }
    return ListOpenFolder(dir, path, items);
  }

 private:
  enum class EWalk {
    kOpen,            // every folder must exist
    kMake,            // missing folders are made
    kAsFarAsExists,   // stops at the first missing folder (or a file in its place)
  };

  // Whether `path` lies in the folder; `*parts` gets the components below it ("." left
  // out), empty for the folder itself.
  bool Inside(const std::string& path, std::vector<std::string>* parts) const {
    parts->clear();
    std::string native = NativePath(path);
    if (native + "/" == m_folder) native = m_folder;
    if (native.compare(0, m_folder.size(), m_folder) != 0) return false;
    if (m_folder.empty() && !native.empty() && native[0] == '/') return false;
    size_t start = m_folder.size();
    while (start <= native.size()) {
      size_t end = native.find('/', start);
      if (end == std::string::npos) end = native.size();
      const std::string part = native.substr(start, end - start);
      if (!part.empty() && part != ".") parts->push_back(part);
      start = end + 1;
    }
    return true;
  }

  // The folder plus the first `n` components, for messages.
  std::string Display(const std::vector<std::string>& parts, size_t n) const {
    std::string text = m_folder;
    for (size_t i = 0; i < n; ++i) text += (i == 0 ? "" : "/") + parts[i];
    return text;
  }

  CResult DupRoot(const std::string& path, CFileDescriptor* out) const {
    *out = CFileDescriptor(::fcntl(m_root.Get(), F_DUPFD_CLOEXEC, 0));
    return out->Valid() ? CResult::Ok() : PosixError(path, errno);
  }

  // Opens (O_PATH) the folder the first `count` components name, one component at a time
  // from the held folder, never through a link. kAsFarAsExists stops at a missing one
  // (*reached: how many were opened).
  CResult Walk(const std::vector<std::string>& parts, size_t count, const std::string& path,
               EWalk mode, CFileDescriptor* out, size_t* reached) const {
    CFileDescriptor at;
    CResult r = DupRoot(path, &at);
    if (!r.ok()) return r;
    size_t i = 0;
    for (; i < count; ++i) {
      const char* name = parts[i].c_str();
      if (parts[i] == "..") {
        return CResult::Error(EError::kInvalidArgument, path + " leads out of " + m_folder);
      }
      if (mode == EWalk::kMake && ::mkdirat(at.Get(), name, 0755) != 0 && errno != EEXIST) {
        return PosixError(path, errno);
      }
      CFileDescriptor next(
          ::openat(at.Get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!next.Valid()) {
        const int err = errno;
        if ((err == ENOTDIR || err == ELOOP) &&
            ::fstatat(at.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return LinkError(Display(parts, i + 1), path);
        }
        if (mode == EWalk::kAsFarAsExists && (err == ENOENT || err == ENOTDIR)) break;
        return PosixError(path, err);
      }
      if (::fstat(next.Get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return LinkError(Display(parts, i + 1), path);
      }
      at = std::move(next);
    }
    if (reached != nullptr) *reached = i;
    *out = std::move(at);
    return CResult::Ok();
  }

  // Opens (O_PATH) the folder the first `count` components name, never through a link.
  CResult OpenFolder(const std::vector<std::string>& parts, size_t count,
                     const std::string& path, CFileDescriptor* out) const {
    if (count == 0) return DupRoot(path, out);
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    if (g_resolveWithOpenat2.load(std::memory_order_relaxed)) {
      std::string relative;
      for (size_t i = 0; i < count; ++i) relative += (i == 0 ? "" : "/") + parts[i];
      struct open_how how;
      std::memset(&how, 0, sizeof how);
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long fd = -1;
      for (int attempt = 0; attempt < 100; ++attempt) {
        // EAGAIN: a rename elsewhere on the file system raced the lookup; it is repeated.
        fd = ::syscall(SYS_openat2, m_root.Get(), relative.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      }
      if (fd >= 0) {
        *out = CFileDescriptor(static_cast<int>(fd));
        return CResult::Ok();
      }
      const int err = errno;
      if (err == ELOOP) {
        // Which folder is the link: the walk finds it (and fails there).
        CResult walked = Walk(parts, count, path, EWalk::kOpen, out, nullptr);
        out->Reset();
        if (!walked.ok()) return walked;
        return LinkError(Display(parts, count), path);
      }
      if (err == EXDEV) {
        return CResult::Error(EError::kInvalidArgument, path + " leads out of " + m_folder, err);
      }
      if (err != ENOSYS && err != EPERM) return PosixError(path, err);
      // No openat2 in this kernel (or a sandbox refuses it): the walk, from now on.
      g_resolveWithOpenat2.store(false, std::memory_order_relaxed);
    }
#endif
    return Walk(parts, count, path, EWalk::kOpen, out, nullptr);
  }

  // The folder holding the last component, and that component.
  CResult Resolve(const std::vector<std::string>& parts, const std::string& path,
                  CNameAt* at) const {
    if (parts.empty()) {
      at->name = ".";
    } else {
      at->name = parts.back();
      if (at->name == "..") {
        return CResult::Error(EError::kInvalidArgument, path + " leads out of " + m_folder);
      }
    }
    CResult r = OpenFolder(parts, parts.empty() ? 0 : parts.size() - 1, path, &at->owned);
    if (!r.ok()) return r;
    at->folder = at->owned.Get();
    return CResult::Ok();
  }

  // Resolve for a path inside (*inside set), or the path itself from the process's
  // current folder for one outside.
  CResult ResolveEither(const std::string& path, CNameAt* at, bool* inside) const {
    std::vector<std::string> parts;
    if (Inside(path, &parts)) {
      *inside = true;
      return Resolve(parts, path, at);
    }
    at->folder = AT_FDCWD;
    at->name = NativePath(path);
    return CResult::Ok();
  }


  // How an interruption removes the unfinished file `parts` names: from the held folder.
  UnfinishedRemover RemoverOf(std::vector<std::string> parts) const {
    std::shared_ptr<CFileDescriptor> root = m_rootForRemoval;
    return [root, parts] { return root->Valid() && UnlinkBeneath(root->Get(), parts); };
  }

  CFileSystem& m_outer;
  std::string m_folder;  // native, ending with '/' (empty: the current folder)
  CFileDescriptor m_root;
  // The held folder again, shared with the removers of this view's unfinished files, which
  // may outlive the view.
  std::shared_ptr<CFileDescriptor> m_rootForRemoval;
};

class PosixFileSystem : public CFileSystem {
 public:
  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    CFileDescriptor fd;
    CResult r = OpenRegularAt(AT_FDCWD, NativePath(path), O_RDONLY, path, &fd);
    if (!r.ok()) return r;
    file->reset(new PosixReadableFile(std::move(fd), path));
    return CResult::Ok();
  }

  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override {
    const std::string p = NativePath(path);
    // A leftover is removed rather than truncated: truncating would write through a
    // symbolic or hard link planted under this name into a file elsewhere.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return PosixError(path, errno);
    CFileDescriptor fd;
    CResult r = CreateUnfinished(p, [&] {
      fd = CFileDescriptor(
          ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      return fd.Valid() ? CResult::Ok() : PosixError(path, errno);
    });
    if (!r.ok()) return r;
    file->reset(new PosixWritableFile(std::move(fd), path));
    return CResult::Ok();
  }

  CResult Delete(const std::string& path) override {
    const std::string p = NativePath(path);
    if (::unlink(p.c_str()) != 0) return PosixError(path, errno);
    ForgetUnfinished(p);
    return CResult::Ok();
  }

  CResult Replace(const std::string& from, const std::string& to) override {
    CNameAt source;
    source.name = NativePath(from);
    CNameAt target;
    target.name = NativePath(to);
    return ReplaceAt(source, target, from, to);
  }

  CResult Move(const std::string& from, const std::string& to) override {
    const std::string source = NativePath(from);
    const std::string target = NativePath(to);
    if (PosixRenameNoReplace(source.c_str(), target.c_str(), true) != 0) return PosixError(to, errno);
    MovedUnfinished(source, target);
    return CResult::Ok();
  }

  CResult MakeFolders(const std::string& path) override {
    std::string p = NativePath(path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return CResult::Ok();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return CResult::Ok();
      return PosixError(path, ENOTDIR);
    }
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      CResult parent = MakeFolders(p.substr(0, slash));
      if (!parent.ok()) return parent;
    }
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return PosixError(path, errno);
    return CResult::Ok();
  }

  CResult RemoveFolder(const std::string& path) override {
    if (::rmdir(NativePath(path).c_str()) != 0) return PosixError(path, errno);
    return CResult::Ok();
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(NativePath(path).c_str(), &st) == 0;
  }

  CResult FreeSpace(const std::string& folder, uint64_t* bytes) override {
    std::string p = NativePath(folder);
    if (p.empty()) p = ".";
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) != 0) return PosixError(folder, errno);
    *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return CResult::Ok();
  }

  CResult CheckReplaceable(const std::string& path) override {
    const std::string p = NativePath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        return CResult::Error(EError::kIsFolder, path + ": a folder, not a file");
      }
      if (!S_ISREG(st.st_mode)) {
        return CResult::Error(EError::kInvalidArgument, path + ": not a regular file");
      }
      // Replace refuses a read-only file, as Windows does.
      if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return CResult::Error(EError::kAccessDenied, path + ": the file is read-only", EACCES);
      }
      // The new file is built from stretches of it.
      if (::faccessat(AT_FDCWD, p.c_str(), R_OK, AT_EACCESS) != 0) {
        return PosixError(path + ": cannot be read", errno);
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return PosixError(path, errno);
    }
    // The temporary file is made, and renamed, in the nearest folder that exists.
    std::string folder = p;
    for (;;) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      const size_t slash = folder.find_last_of('/');
      folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
      if (::stat(folder.c_str(), &st) == 0 || folder == "." || folder == "/") break;
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return PosixError(folder + ": the folder takes no new files", errno);
    }
    return CResult::Ok();
  }

  CResult CheckInside(const std::string& root, const std::string& path) override {
    const std::string nativeRoot = NativePath(root);
    const std::string nativePath = NativePath(path);
    if (nativePath.compare(0, nativeRoot.size(), nativeRoot) != 0) {
      return CResult::Error(EError::kInvalidArgument, path + " does not lie in " + root);
    }
    std::string resolvedRoot;
    CResult r = RealPath(nativeRoot.empty() ? "." : nativeRoot, &resolvedRoot);
    if (!r.ok()) return r;
    // Walk down the folders between the root and the file, as far as they exist.
    const std::string folders = FolderPart(nativePath).substr(nativeRoot.size());
    std::string at = nativeRoot;
    if (!at.empty() && at.back() != '/') at += '/';
    size_t start = 0;
    while (start < folders.size()) {
      size_t end = folders.find('/', start);
      if (end == std::string::npos) end = folders.size();
      const std::string component = folders.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      at += component;
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) return CResult::Ok();  // the rest is made as plain folders
        return PosixError(at, errno);
      }
      if (S_ISLNK(st.st_mode)) {
        std::string resolved;
        CResult real = RealPath(at, &resolved);
        if (!real.ok()) {
          return CResult::Error(EError::kAccessDenied,
                                at + " is a link that leads nowhere: " + real.message());
        }
        if (!IsInside(resolvedRoot, resolved)) {
          return CResult::Error(EError::kAccessDenied,
                                at + " is a link that leads out of " + root + " (to " +
                                    resolved + ")");
        }
      } else if (!S_ISDIR(st.st_mode)) {
        return CResult::Ok();  // a file where a folder should be: the write fails there
      }
      at += '/';
    }
    return CResult::Ok();
  }

  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override {
    std::string path = NativePath(folder);
    CFileDescriptor fd(
        ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return PosixError(folder, errno);
    return LockFolderAt(std::move(fd), path, lock);
  }

  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    return OpenUpdateAt(AT_FDCWD, NativePath(path), path, file);
  }

  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override {
    items->clear();
    std::string p = NativePath(path);
    if (p.empty()) p = ".";
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) return PosixError(path, errno);
    return ListOpenFolder(dir, path, items);
  }

  CResult Confine(const std::string& folder, std::unique_ptr<CFileSystem>* view) override {
    std::string native = NativePath(folder);
    // The folder itself may be reached through links: the player chose it.
    CFileDescriptor root(
        ::open(native.empty() ? "." : native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) return PosixError(folder, errno);
    if (!native.empty() && native.back() != '/') native += '/';
    view->reset(new PosixConfinedFiles(*this, native, std::move(root)));
    return CResult::Ok();
  }
};

}  // namespace

EError PosixErrorKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return EError::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return EError::kAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return EError::kNoSpace;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
      return EError::kBusy;
    case EEXIST:
    case ENOTEMPTY:
      return EError::kExists;
    case EISDIR:
      return EError::kIsFolder;
    case EIO:
      return EError::kIo;
    case EINVAL:
    case ENAMETOOLONG:
    case EBADF:
      return EError::kInvalidArgument;
    case EFBIG:
    case EOVERFLOW:
      return EError::kTooLarge;
    case ENOSYS:
    case EOPNOTSUPP:
    case EXDEV:
      return EError::kUnsupported;
    default:
      return EError::kOther;
  }
}

CResult PosixError(const std::string& context, int err) {
  return CResult::Error(PosixErrorKind(err), context + ": " + ::strerror(err), err);
}

void PosixResolveWithOpenat2(bool use) {
  g_resolveWithOpenat2.store(use, std::memory_order_relaxed);
}

CFileSystem* DefaultFileSystem() {
  static PosixFileSystem fs;
  return &fs;
}
