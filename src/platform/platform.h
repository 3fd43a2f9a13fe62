#pragma once

// Everything a patch run needs from the operating system, behind narrow interfaces.
// The run and its stages only see these classes; each operating system implements
// them once (platform/posix, platform/win32) and the tests use fakes
// (tests/support/fake_platform.h). No caller writes #ifdef.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "base/result.h"
#include "base/run_report.h"

// A window handle as the core sees it: the main window on Windows (an HWND), any
// token the front end chooses elsewhere. The core only passes it back to the platform.
using WindowHandle = void*;

// A file opened for reading. Other processes may read and write it meanwhile.
class CReadableFile {
 public:
  virtual ~CReadableFile() = default;
  // Reads up to n bytes starting at the absolute offset. Returns the number of bytes
  // read (less than n only at the end of the file), or -1 on an I/O error.
  virtual int64_t ReadAt(uint64_t offset, void* buffer, size_t n) = 0;
  // Current size of the file in bytes, or -1 when it cannot be determined.
  virtual int64_t Size() = 0;
  // Gives every byte from `offset` to the end of the file to `hasher`, in file order;
  // *hashed tells how many. A platform reads them its cheapest way (bytes already in memory
  // without copying them, the rest with the disk kept busy ahead of the hash); the
  // default reads them through a buffer.
  virtual CResult HashFrom(uint64_t offset, CContentHasher* hasher, uint64_t* hashed);
};

// A file opened for writing: created, or truncated to length 0 when it exists.
// Other processes may read and write it meanwhile.
class CWritableFile {
 public:
  virtual ~CWritableFile() = default;
  // Appends n bytes. A short write is a failure.
  virtual CResult Append(const void* data, size_t n) = 0;
  // Appends n bytes read from `source` at `offset`. Platforms that can copy inside the
  // kernel do so; others read and write through a bounded buffer. Bytes that lie past
  // the end of `source` are not copied: `*copied` tells how many were.
  virtual CResult AppendFrom(CReadableFile& source, uint64_t offset, uint64_t n,
                             uint64_t* copied);
  // Forces what was written so far to the storage device.
  virtual CResult Sync() = 0;
  // Closes the file; reports a failure of the final flush. Further calls are errors.
  virtual CResult Close() = 0;

  // From now on every byte appended, by Append or AppendFrom, is also given to `hasher`
  // in file order (null: no longer), so that a file is checked as it is written without
  // being read back. Implementations give it every byte they write.
  void HashAppended(CContentHasher* hasher) { m_hasher = hasher; }

 protected:
  // Gives written bytes to the hasher, if any.
  void Hashed(const void* data, size_t n) {
    if (m_hasher != nullptr) m_hasher->Update(data, n);
  }
  bool Hashing() const { return m_hasher != nullptr; }

 private:
  CContentHasher* m_hasher = nullptr;
};

// An exclusive lock held on a folder; released when destroyed (or when the process ends).
class CFolderLock {
 public:
  virtual ~CFolderLock() = default;
};

// An existing file opened for reading and writing where it lies: an installed file patched
// in place. Other processes may read it meanwhile, but not write it.
class CUpdatableFile : public CReadableFile {
 public:
  // Writes n bytes at the absolute offset; the file grows when they reach past its end.
  // A short write is a failure.
  virtual CResult WriteAt(uint64_t offset, const void* data, size_t n) = 0;
  // Makes the file `size` bytes long: cuts it, or extends it with zeros whose room on the
  // disk is taken at once where the system can, so that a full disk shows here rather
  // than in a later write.
  virtual CResult SetSize(uint64_t size) = 0;
  // Forces what was written so far, and the file's size, to the storage device.
  virtual CResult Sync() = 0;
  // Closes the file; reports a failure of the final flush. Further calls are errors.
  virtual CResult Close() = 0;
};

// One name in a folder.
struct CFolderItem {
  std::string name;
  bool isFolder = false;
  bool isLink = false;  // a symbolic link, junction or other reparse point
};

class CFileSystem {
 public:
  virtual ~CFileSystem() = default;
  virtual CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) = 0;
  // Creates a new, empty file at `path` for writing. Whatever the name held before (a file
  // left by an earlier run, a link) is removed first, and the file is created exclusively
  // and never through a link, so no byte written can land anywhere but at `path` itself.
  virtual CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) = 0;
  virtual CResult Delete(const std::string& path) = 0;
  // Renames `from` over `to` in one step: `to` holds either its old content or the
  // new one at every moment, never nothing. Both lie in the same folder. The new file
  // keeps the permissions of the file it replaces where the system has them (POSIX).
  // Where the rename is made durable separately (POSIX syncs the folder), a failure of
  // that step after the rename is kNotDurable: `to` then holds the new file.
  virtual CResult Replace(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to`; fails when `to` exists.
  virtual CResult Move(const std::string& from, const std::string& to) = 0;
  // Creates the folder `path` and every missing parent. An existing folder is fine.
  virtual CResult MakeFolders(const std::string& path) = 0;
  // Removes the folder `path` if it is empty; fails (kExists) when it holds anything.
  virtual CResult RemoveFolder(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Bytes available to this user on the volume holding `folder`.
  virtual CResult FreeSpace(const std::string& folder, uint64_t* bytes) = 0;
  // Whether a run could now put a new file at `path` in one step, checked without writing
  // anything: the folder that would hold it (the nearest one that exists, when folders
  // are missing) takes new files, and a file already there is a regular file that is
  // neither read-only nor held by another program in a way that blocks replacing it.
  // The default finds nothing in the way.
  virtual CResult CheckReplaceable(const std::string& path);
  // Whether writing `path` (which starts with `root`) stays inside the folder `root`:
  // every folder between them that exists must, with its links or junctions resolved,
  // lie inside `root` (itself resolved). Folders that do not exist yet are fine (they
  // would be created as plain folders). Fails naming the folder that leads out.
  virtual CResult CheckInside(const std::string& root, const std::string& path) = 0;
  // Takes an exclusive lock on `folder`, held through a lock file in it (removed again
  // when the lock is released), for as long as `*lock` lives. Fails with kBusy at once,
  // without waiting, when another process (or another lock of this one) holds it.
  virtual CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) = 0;
  // Opens the existing regular file `path` for reading and writing in place. Refuses,
  // changing nothing, a link, anything but a regular file, a read-only file, and a file
  // with other names (hard links), whose content a write in place would change as well.
  // The default supports no file (kUnsupported).
  virtual CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file);
  // The names in the folder `path`, "." and ".." left out, in no particular order. The
  // default supports no folder (kUnsupported).
  virtual CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items);
  // A view of this file system confined to `folder` (an install folder, ending with a path
  // separator), for as long as `*view` lives. `folder` itself is opened once, now, and held:
  // renaming it or putting a link in its place afterwards changes nothing the view reaches.
  // Every call of the view on a path that starts with `folder` reaches that path from the
  // held folder without following a link on any component below it, with no gap between a
  // check and the use: a symbolic link, junction or other reparse point met on the way fails
  // the call (kLink) and nothing is read or written through it. Paths outside `folder` are
  // reached as this file system reaches them. The default view forwards every call to this
  // file system, for file systems that have no links (memory, tests).
  virtual CResult Confine(const std::string& folder, std::unique_ptr<CFileSystem>* view);
};

// Forwards every call to a target file system. A file system that changes a few calls (one
// that injects faults, counts or records) derives from it and overrides only those.
class CFileSystemWrapper : public CFileSystem {
 public:
  // `target` is not owned and must outlive the wrapper.
  explicit CFileSystemWrapper(CFileSystem& target) : m_target(target) {}
  CFileSystem& Target() const { return m_target; }

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    return m_target.OpenRead(path, file);
  }
  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override {
    return m_target.OpenWrite(path, file);
  }
  CResult Delete(const std::string& path) override { return m_target.Delete(path); }
  CResult Replace(const std::string& from, const std::string& to) override {
    return m_target.Replace(from, to);
  }
  CResult Move(const std::string& from, const std::string& to) override {
    return m_target.Move(from, to);
  }
  CResult MakeFolders(const std::string& path) override { return m_target.MakeFolders(path); }
  CResult RemoveFolder(const std::string& path) override { return m_target.RemoveFolder(path); }
  bool Exists(const std::string& path) override { return m_target.Exists(path); }
  CResult FreeSpace(const std::string& folder, uint64_t* bytes) override {
    return m_target.FreeSpace(folder, bytes);
  }
  CResult CheckReplaceable(const std::string& path) override {
    return m_target.CheckReplaceable(path);
  }
  CResult CheckInside(const std::string& root, const std::string& path) override {
    return m_target.CheckInside(root, path);
  }
  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override {
    return m_target.LockFolder(folder, lock);
  }
  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    return m_target.OpenUpdate(path, file);
  }
  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override {
    return m_target.ListFolder(path, items);
  }

 private:
  CFileSystem& m_target;
};

// The name of the lock file LockFolder keeps in a locked folder.
constexpr const char* kFolderLockName = ".mrpatch.lock";

// Deletes every file this process created with OpenWrite (or the lock file of a
// LockFolder) and has not yet renamed into place or deleted: the temporary files of an
// interrupted run. Returns how many were removed. From then on no thread of the process
// can create a file (it would wait for ever): call it only right before the process
// ends. Any thread may call it, once.
size_t RemoveUnfinishedFiles();

// Makes an interruption end the process cleanly. On SIGINT, SIGTERM or SIGHUP (POSIX), or
// a console's Ctrl-C, Ctrl-Break, close, log-off or shut-down event (Windows), the files
// the process was still writing are removed (RemoveUnfinishedFiles), `message` goes to
// standard error as one line, and the process exits at once with 128 + the signal number
// (130 for Ctrl-C). A signal ignored when the program started (nohup, a background job)
// stays ignored. SIGPIPE is ignored from then on: a write to a pipe nobody reads fails
// instead of ending the process. Call once, before any other thread is started: on POSIX
// the signals are taken by a thread of their own, and every thread started later inherits
// the mask that keeps them away from the others.
void EndCleanlyOnInterruption(const std::string& message);

// Ends the process at once with `exitCode`: no destructors, no exit handlers and no
// clean-up by the system's libraries, any of which might wait for a lock that a thread
// left running still holds. Flush what must reach standard output or error first.
[[noreturn]] void EndProcessNow(int exitCode);

// Machine-wide settings: the registry on Windows, nothing elsewhere.
class CSettings {
 public:
  virtual ~CSettings() = default;
  // Reads the string value `valueName` of `key` under the machine-wide hive into
  // `buffer` of `size` bytes. When the key or value is missing or unreadable the
  // buffer is left untouched. Returns whether a value was read.
  virtual bool ReadMachineString(const std::string& key, const std::string& valueName,
                                 char* buffer, uint32_t size) = 0;
  virtual uint16_t SystemDefaultLangId() = 0;
};

// The user: questions on the worker thread, the result hand-over to the front end.
class CUserInterface {
 public:
  virtual ~CUserInterface() = default;
  // A Yes/No question owned by `owner`. True only when the user answered Yes.
  virtual bool AskYesNo(WindowHandle owner, const std::string& text,
                        const std::string& caption) = 0;
  // Lets the user pick a folder. Returns its path, or an empty text on cancel.
  virtual std::string ChooseFolder(WindowHandle owner, const std::string& title) = 0;
  // Posts (never sends) the run's result to `window`.
  virtual void PostResult(WindowHandle window, uint32_t message, uintptr_t wParam) = 0;
};

// The patch package carried by (or given to) the program, read in place.
class CPackageSource {
 public:
  enum class EFind { kMissing, kNotLoadable, kLoaded };
  virtual ~CPackageSource() = default;
  // On kLoaded, `*data` points at the first byte (null when the bytes could not be
  // locked) and `*size` is the package length. The bytes stay valid and unchanged for
  // the life of the source.
  virtual EFind Load(const uint8_t** data, uint64_t* size) = 0;
  // Where the bytes come from, for messages ("resource DAT 136", a file name).
  virtual std::string Describe() const = 0;
  // Why the last Load did not give the bytes, in the system's words ("No such file or
  // directory", "Is a directory", "Permission denied"); empty when it did, or when no
  // reason is known.
  virtual std::string LoadError() const { return std::string(); }
};

class CThread {
 public:
  virtual ~CThread() = default;
  // Waits for the routine to return.
  virtual void Join() = 0;
};

class CThreads {
 public:
  using Routine = uint32_t (*)(void* param);
  virtual ~CThreads() = default;
  // Starts `routine(param)` on a new thread; null when no thread could be created.
  virtual std::unique_ptr<CThread> Start(Routine routine, void* param) = 0;
};

// Trace lines: one line each, ended and flushed at once.
class CTrace {
 public:
  virtual ~CTrace() = default;
  virtual void Line(const std::string& text) = 0;
};

// The set of interfaces a run is built from. Not owning; every pointer is non-null
// and outlives the run, except `report`, which a front end may leave null.
struct CPlatform {
  CFileSystem* files = nullptr;
  CSettings* settings = nullptr;
  CUserInterface* ui = nullptr;
  CPackageSource* package = nullptr;
  CThreads* threads = nullptr;
  CTrace* trace = nullptr;
  CRunReport* report = nullptr;  // what became of each entry; optional
};

// How a name stored in a package becomes a file name of this system, in UTF-8 (the
// program's one encoding of text). `isUtf8`: the package marks its names as UTF-8 (the
// packages `mrpatch build` makes do). A name that cannot be converted exactly fails with
// kInvalidArgument and the reason; nothing is guessed, so no file is ever made under a
// mangled name. POSIX: a marked name must be well-formed UTF-8; an unmarked one is used as
// it is. Windows: a marked name must be well-formed UTF-8; an unmarked one is read in the
// system's ANSI code page, as other packers write names, and must convert both ways
// without loss; '/' becomes '\' so that paths shown to the user have one separator.
CResult NameFromPackage(const std::string& bytes, bool isUtf8, std::string* utf8);
using NameDecoder = CResult (*)(const std::string& bytes, bool isUtf8, std::string* utf8);

// The command-line arguments after the program's name, in UTF-8. On Windows they are taken
// from the system's UTF-16 command line (argv holds them in the ANSI code page), and the
// console is switched to show UTF-8 output. Elsewhere argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The one separator of this system's paths as the user reads them: '\\' on Windows, '/'
// elsewhere. A folder given without one at its end gets this one.
char NativeSeparator();

// This operating system's implementations (process-wide singletons).
CFileSystem* DefaultFileSystem();
CSettings* DefaultSettings();
CThreads* DefaultThreads();
CTrace* DefaultTrace();  // standard output
// The package embedded in the running executable.
std::unique_ptr<CPackageSource> NewEmbeddedPackageSource();
// A package file, mapped read-only.
std::unique_ptr<CPackageSource> NewFilePackageSource(const std::string& path);
// Full path of the running executable; empty when the system cannot tell it.
std::string SelfExecutablePath();
// The user's folder for temporary files, ending in a path separator: the system's
// temporary path on Windows (%TMP%, %TEMP%, else the user's profile), $TMPDIR or /tmp/
// elsewhere. Empty when the system cannot tell it.
std::string TemporaryFolder();
