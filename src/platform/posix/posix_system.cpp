// Threads, trace output, settings and package sources on POSIX systems.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/embedded_package.h"
#include "platform/platform.h"
#include "platform/posix/posix_fd.h"

const char kPackageCarrierMark[] = "MRPatch: this program reads the package it carries (1)";

namespace {

// Owns one pthread: the thread is joined through Join or, if it never was, detached when this
// object is destroyed, so its resources are released either way.
class PosixThread : public CThread {
 public:
  explicit PosixThread(pthread_t thread) : m_thread(thread) {}
  ~PosixThread() override {
    if (!m_joined) pthread_detach(m_thread);
  }
  void Join() override {
    // A second Join returns at once, since joining the same pthread twice is undefined.
    if (m_joined) return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
  }

 private:
  pthread_t m_thread;
  bool m_joined = false;
};

struct ThreadStart {
  CThreads::Routine routine;
  void* param;
};

// The start record is copied and freed before the routine runs, so it is released even when the
// routine never returns.
void* ThreadMain(void* arg) {
  ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  start.routine(start.param);
  return nullptr;
}

class PosixThreads : public CThreads {
 public:
  std::unique_ptr<CThread> Start(Routine routine, void* param) override {
    // The record lives on the heap because the new thread reads it after Start has returned;
    // ThreadMain frees it, except when pthread_create fails and the thread never runs, in which
    // case it is freed here and null is returned.
    auto* start = new ThreadStart{routine, param};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &ThreadMain, start) != 0) {
      delete start;
      return nullptr;
    }
    return std::make_unique<PosixThread>(thread);
  }
};

// There is no registry here: no value is ever found.
class PosixSettings : public CSettings {
 public:
  bool ReadMachineString(const std::string&, const std::string&, char*, uint32_t) override {
    return false;
  }
  uint16_t SystemDefaultLangId() override { return 0; }
};

// A read-only private mapping of a whole file; the package is a window into it.
class MappedPackageSource : public CPackageSource {
 public:
  MappedPackageSource(std::string path, bool embedded)
      : m_path(std::move(path)), m_embedded(embedded) {}

  // The file is mapped on the first call only; later calls give the same result and window, and a
  // failure is not retried.
  EFind Load(const uint8_t** data, uint64_t* size) override {
    if (!m_loaded) Map();
    if (m_result == EFind::kLoaded) {
      *data = m_data;
      *size = m_size;
    }
    return m_result;
  }

  std::string Describe() const override {
    return m_embedded ? "package appended to " + m_path : m_path;
  }

  std::string LoadError() const override { return m_error; }

 private:
  void Fail(EFind result, int err) {
    m_result = result;
    m_error = strerror(err);
  }

  void Map() {
    // Set before any step can fail, so whatever Map decides is final for this source.
    m_loaded = true;
    m_result = EFind::kMissing;
    CFileDescriptor fd(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(EFind::kMissing, errno);
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return Fail(EFind::kMissing, errno);
    // A folder counts as missing, with the message for EISDIR; other non-regular files (pipes,
    // devices) are also missing, with their own message.
    if (S_ISDIR(st.st_mode)) return Fail(EFind::kMissing, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      m_error = "not a regular file";
      return;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    uint64_t size = fileSize;
    // The trailer is the last kEmbeddedTrailerSize bytes of the file, read at fileSize minus that
    // size; it gives the package's offset and size within the file.
    if (m_embedded) {
      uint8_t trailer[kEmbeddedTrailerSize];
      if (fileSize < kEmbeddedTrailerSize ||
          pread(fd.Get(), trailer, sizeof trailer,
                static_cast<off_t>(fileSize - sizeof trailer)) !=
              static_cast<ssize_t>(sizeof trailer) ||
          !DecodeEmbeddedTrailer(trailer, fileSize, &offset, &size)) {
        m_error = "no package is appended to it";
        return;  // no package carried
      }
    }
    // From here on a failure means the file exists but cannot be loaded.
    m_result = EFind::kNotLoadable;
    if (fileSize == 0) {
      // Nothing to map: an empty package is still a package (it fails validation).
      static const uint8_t kNothing = 0;
      // A static byte gives a non-null pointer for a zero-length package without calling mmap.
      m_data = &kNothing;
      m_size = 0;
      m_result = EFind::kLoaded;
      return;
    }
    // The whole file is mapped from offset 0 and the package offset added afterwards, because mmap
    // needs a page-aligned file offset.
    void* map = mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (map == MAP_FAILED) return Fail(EFind::kNotLoadable, errno);
    // Every byte is read, from the first on: the checksums are checked at loading, before
    // the package is used. Have the disk read ahead of that. Advisory, like any hint.
    posix_madvise(map, fileSize, POSIX_MADV_WILLNEED);
    // The mapping outlives the descriptor, which closes when Map returns.
    m_map = CMemoryMap(map, fileSize);
    m_data = static_cast<const uint8_t*>(map) + offset;
    m_size = size;
    m_result = EFind::kLoaded;
  }

  std::string m_path;
  bool m_embedded;
  bool m_loaded = false;
  EFind m_result = EFind::kMissing;
  std::string m_error;
  CMemoryMap m_map;
  const uint8_t* m_data = nullptr;
  uint64_t m_size = 0;
};

}  // namespace

std::string TemporaryFolder() {
  const char* tmpdir = ::getenv("TMPDIR");
  // Only an absolute TMPDIR is used: "/var/tmp" gives "/var/tmp/", while an unset, empty or
  // relative value gives "/tmp/".
  std::string folder = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string SelfExecutablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

CSettings* DefaultSettings() {
  // One instance, built on the first call and shared by every caller.
  static PosixSettings settings;
  return &settings;
}

CThreads* DefaultThreads() {
  static PosixThreads threads;
  return &threads;
}

namespace {

void WaitForInterruption(sigset_t signals, std::string message) {
  int signal = 0;
  // Blocks until one of the blocked signals arrives; only then are files cleaned up.
  while (sigwait(&signals, &signal) != 0) {
  }
  RemoveUnfinishedFiles();
  // A progress bar may stand on the terminal's line: start a new one.
  message = std::string(isatty(STDERR_FILENO) ? "\n" : "") + message + "\n";
  const ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  // 128 plus the signal number, so SIGINT (2) ends with 130; _exit skips destructors and atexit
  // handlers while other threads may still run.
  _exit(128 + signal);
}

}  // namespace

void EndProcessNow(int exitCode) { _exit(exitCode); }

void EndCleanlyOnInterruption(const std::string& message) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    // A signal already ignored, as under nohup, stays ignored and is not waited for.
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, s);
  }
  // Only this thread and the threads it starts later inherit the mask, so this must run before
  // other threads are started, or they could take the signal themselves.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // sigwait needs the signals blocked, hence the thread is started only after the mask is set.
  std::thread(WaitForInterruption, signals, message).detach();
}

std::unique_ptr<CPackageSource> NewEmbeddedPackageSource() {
  return std::make_unique<MappedPackageSource>(SelfExecutablePath(), true);
}

std::unique_ptr<CPackageSource> NewFilePackageSource(const std::string& path) {
  return std::make_unique<MappedPackageSource>(path, false);
}
