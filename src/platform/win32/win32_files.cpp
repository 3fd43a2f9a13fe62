#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/log_file.h"
#include "platform/platform.h"
#include "platform/unfinished_files.h"
#include "platform/win32/win32_handle.h"
#include "platform/win32/win32_text.h"

CResult WindowsError(const std::string& context, DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? Narrow(text, static_cast<int>(n))
                                                 : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return CResult::Error(WindowsErrorKind(error), ShownPath(context) + ": " + message,
                       static_cast<int>(error));
}

EError WindowsErrorKind(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return EError::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EError::kAccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return EError::kNoSpace;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EError::kBusy;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return EError::kExists;
    case ERROR_DIRECTORY:
      return EError::kIsFolder;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return EError::kIo;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILENAME_EXCED_RANGE:
      return EError::kInvalidArgument;
    case ERROR_FILE_TOO_LARGE:
      return EError::kTooLarge;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SAME_DEVICE:
      return EError::kUnsupported;
    default:
      return EError::kOther;
  }
}

namespace {

// An OVERLAPPED naming an absolute offset, for synchronous I/O at that offset.
OVERLAPPED Position(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// At most 1 GiB per call: ReadFile and WriteFile count in 32 bits.
DWORD OneCall(size_t n) { return static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n); }

// Reads up to n bytes at `offset`: fewer only at the end of the file; -1 on an error.
int64_t ReadHandleAt(HANDLE h, uint64_t offset, void* buffer, size_t n) {
  size_t done = 0;
  char* out = static_cast<char*>(buffer);
  while (done < n) {
    OVERLAPPED at = Position(offset + done);
    DWORD got = 0;
    if (!ReadFile(h, out + done, OneCall(n - done), &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

// Writes n bytes at `*offset`, or at the file pointer when `offset` is null. A short write
// is a failure.
CResult WriteHandle(HANDLE h, const std::string& path, const void* data, size_t n,
                    const uint64_t* offset) {
  const char* p = static_cast<const char*>(data);
  uint64_t position = offset != nullptr ? *offset : 0;
  while (n > 0) {
    OVERLAPPED at = Position(position);
    DWORD written = 0;
    if (!WriteFile(h, p, OneCall(n), &written, offset != nullptr ? &at : nullptr)) {
      return WindowsError(path, GetLastError());
    }
    if (written == 0) return WindowsError(path, ERROR_DISK_FULL);
    p += written;
    n -= written;
    position += written;
  }
  return CResult::Ok();
}

int64_t HandleSize(const CHandle& handle) {
  LARGE_INTEGER size;
  if (!handle.Valid() || !GetFileSizeEx(handle.Get(), &size)) return -1;
  return size.QuadPart;
}

CResult ClosedError(const std::string& path) {
  return WindowsError(path + ": file is closed", ERROR_INVALID_HANDLE);
}

CResult SyncHandle(const CHandle& handle, const std::string& path) {
  if (!handle.Valid()) return ClosedError(path);
  if (!FlushFileBuffers(handle.Get())) return WindowsError(path, GetLastError());
  return CResult::Ok();
}

CResult CloseHandleOf(CHandle& handle, const std::string& path) {
  if (!handle.Valid()) return ClosedError(path);
  HANDLE h = handle.Release();
  if (!CloseHandle(h)) return WindowsError(path, GetLastError());
  return CResult::Ok();
}

class Win32ReadableFile : public CReadableFile {
 public:
  explicit Win32ReadableFile(CHandle handle) : m_handle(std::move(handle)) {}

  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return ReadHandleAt(m_handle.Get(), offset, buffer, n);
  }
  int64_t Size() override { return HandleSize(m_handle); }
  HANDLE Native() const { return m_handle.Get(); }

 private:
  CHandle m_handle;
};

class Win32WritableFile : public CWritableFile {
 public:
  Win32WritableFile(CHandle handle, std::string path)
      : m_handle(std::move(handle)), m_path(std::move(path)) {}

  CResult Append(const void* data, size_t n) override {
    if (!m_handle.Valid()) return ClosedError(m_path);
    Hashed(data, n);
    return WriteHandle(m_handle.Get(), m_path, data, n, nullptr);
  }

  CResult Sync() override { return SyncHandle(m_handle, m_path); }
  CResult Close() override { return CloseHandleOf(m_handle, m_path); }
  HANDLE Native() const { return m_handle.Get(); }

 private:
  CHandle m_handle;
  std::string m_path;
};

// FinalPathOf for a path that GetFinalPathNameByHandleW will not give: Wine answers it
// with ERROR_MORE_DATA for any path longer than about MAX_PATH, whatever the buffer. The
// handle's own name on its volume (FileNameInfo, which has no such limit, and which a
// junction or link has already resolved) is put after the drive that `path` names, and
// only when the handle lies on that drive's volume; any other case keeps `error`.
CResult DrivePathOf(HANDLE h, const std::string& path, DWORD error, std::string* resolved) {
  const std::wstring system = SystemPath(path);  // "\\?\C:\..." for a path on a drive
  if (system.size() < 7 || system.compare(0, 4, L"\\\\?\\") != 0 || system[5] != L':') {
    return WindowsError(path, error);
  }
  const std::wstring drive = system.substr(4, 2);
  DWORD handleSerial = 0;
  DWORD driveSerial = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, &handleSerial, nullptr, nullptr, nullptr,
                                     0) ||
      !GetVolumeInformationW((drive + L"\\").c_str(), nullptr, 0, &driveSerial, nullptr,
                             nullptr, nullptr, 0) ||
      handleSerial != driveSerial) {
    return WindowsError(path, error);
  }
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  FILE_NAME_INFO* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) {
    return WindowsError(path, GetLastError());
  }
  const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  if (name.empty() || name[0] != L'\\') return WindowsError(path, error);
  *resolved = Narrow(L"\\\\?\\" + drive + name);
  while (!resolved->empty() && IsPathSeparator(resolved->back())) resolved->pop_back();
  return CResult::Ok();
}

// The path of an existing file or folder with every junction and link resolved, in one
// spelling ("\\?\C:\..."), or an error naming `path`.
CResult FinalPathOf(HANDLE h, const std::string& path, std::string* resolved) {
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, &buffer[0], static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= buffer.size()) {  // too small: n is the size it needs
    buffer.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, &buffer[0], static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (n == 0 || n >= buffer.size()) {
    const DWORD error = n == 0 ? GetLastError() : ERROR_MORE_DATA;
    if (error == ERROR_MORE_DATA) return DrivePathOf(h, path, error, resolved);
    return WindowsError(path, error);
  }
  *resolved = Narrow(buffer.c_str(), static_cast<int>(n));
  while (!resolved->empty() && IsPathSeparator(resolved->back())) resolved->pop_back();
  return CResult::Ok();
}

CResult FinalPath(const std::string& path, std::string* resolved) {
  CHandle h(CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return WindowsError(path, GetLastError());
  return FinalPathOf(h.Get(), path, resolved);
}

// Windows compares file names without regard to letter case.
// Both paths come from GetFinalPathNameByHandleW, so they are spelt alike but for case.
bool IsInside(const std::string& resolvedRoot, const std::string& resolved) {
  const std::wstring root = Widen(resolvedRoot);
  const std::wstring path = Widen(resolved);
  if (path.size() < root.size() ||
      CompareStringOrdinal(root.data(), static_cast<int>(root.size()), path.data(),
                           static_cast<int>(root.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == root.size() || path[root.size()] == L'\\';
}

// Whether anything at all goes by `path`, a link that leads nowhere included.
bool NameExists(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(SystemPath(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// A new, empty file under a name of its own beside `path`, created exclusively.
CResult CreateSibling(const std::string& path, CHandle* handle, std::string* sibling) {
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *sibling = path + ".new-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(InterlockedIncrement(&counter));
    *handle = CHandle(CreateFileW(SystemPath(*sibling).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle->Valid()) return CResult::Ok();
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return WindowsError(*sibling, error);
    }
  }
  return WindowsError(path, ERROR_FILE_EXISTS);
}

// Puts a new, empty file of this process's in place of whatever `path` names, without
// opening, truncating or deleting it: a new file is made beside it and renamed over the
// name, which replaces a symbolic link itself, not what it points to. (Deleting through
// the name is not enough everywhere: some systems that run Windows programs, given a
// link, delete what it points to.) `*handle` then writes the file at `path`.
CResult TakeOverName(const std::string& path, CHandle* handle) {
  std::string sibling;
  CResult r = CreateSibling(path, handle, &sibling);
  if (!r.ok()) return r;
  if (!MoveFileExW(SystemPath(sibling).c_str(), SystemPath(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    handle->Reset();
    DeleteFileW(SystemPath(sibling).c_str());
    return WindowsError(path, error);
  }
  return CResult::Ok();
}

// Deletes the name `path` itself: whatever it was is first replaced by a file of this
// process's, which is then deleted (see TakeOverName).
CResult DeleteName(const std::string& path) {
  if (!NameExists(path)) return WindowsError(path, ERROR_FILE_NOT_FOUND);
  CHandle handle;
  CResult r = TakeOverName(path, &handle);
  if (!r.ok()) return r;
  handle.Reset();
  if (!DeleteFileW(SystemPath(path).c_str())) return WindowsError(path, GetLastError());
  return CResult::Ok();
}

class Win32FolderLock : public CFolderLock {
 public:
  Win32FolderLock(CHandle handle, std::string path)
      : m_handle(std::move(handle)), m_path(std::move(path)) {}
  ~Win32FolderLock() override {
    // Closing releases the lock. The file goes too, unless another run has it open (no
    // run shares deletion): that run then removes it when it is done.
    m_handle.Reset();
    DeleteName(m_path);
  }

 private:

  CHandle m_handle;
  std::string m_path;
};

class Win32UpdatableFile : public CUpdatableFile {
 public:
  Win32UpdatableFile(CHandle handle, std::string path)
      : m_handle(std::move(handle)), m_path(std::move(path)) {}

  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    return m_handle.Valid() ? ReadHandleAt(m_handle.Get(), offset, buffer, n) : -1;
  }
  int64_t Size() override { return HandleSize(m_handle); }

  CResult WriteAt(uint64_t offset, const void* data, size_t n) override {
    if (!m_handle.Valid()) return ClosedError(m_path);
    return WriteHandle(m_handle.Get(), m_path, data, n, &offset);
  }

  CResult SetSize(uint64_t size) override {
    if (!m_handle.Valid()) return ClosedError(m_path);
    // Setting the end of file allocates the clusters up to it on NTFS and FAT: a full disk
    // fails here.
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(m_handle.Get(), end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(m_handle.Get())) {
      return WindowsError(m_path, GetLastError());
    }
    return CResult::Ok();
  }

  CResult Sync() override { return SyncHandle(m_handle, m_path); }
  CResult Close() override { return CloseHandleOf(m_handle, m_path); }
  HANDLE Native() const { return m_handle.Get(); }

 private:
  CHandle m_handle;
  std::string m_path;
};

bool IsTransientSharingError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// Whether another program holds `path` open without letting it be deleted: the reason a
// rename over it is refused with ERROR_ACCESS_DENIED when the file is not read-only and
// the folder may be written. Asked by opening it for deletion, sharing everything.
bool HeldByAnotherProgram(const std::string& path) {
  HANDLE h = CreateFileW(SystemPath(path).c_str(), DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

class Win32FileSystem : public CFileSystem {
 public:
  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    // Deny none: other programs may read and write the file while it is open.
    CHandle h(CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return WindowsError(path, GetLastError());
    file->reset(new Win32ReadableFile(std::move(h)));
    return CResult::Ok();
  }

  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override {
    CHandle h;
    CResult r = CreateUnfinished(path, [&] {
      // CREATE_NEW fails on any name that exists, a link included (with
      // FILE_FLAG_OPEN_REPARSE_POINT a reparse point is never followed). A leftover is
      // then replaced by a new file rather than truncated: truncating would write through
      // a symbolic or hard link planted under this name into a file elsewhere.
      h = CHandle(CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
      if (h.Valid()) return CResult::Ok();
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        return WindowsError(path, error);
      }
      return TakeOverName(path, &h);
    });
    if (!r.ok()) return r;
    file->reset(new Win32WritableFile(std::move(h), path));
    return CResult::Ok();
  }

  CResult Delete(const std::string& path) override {
    CResult r = DeleteName(path);
    if (!r.ok()) return r;
    ForgetUnfinished(path);
    return CResult::Ok();
  }

  CResult Replace(const std::string& from, const std::string& to) override {
    // Virus scanners, indexers and the game's own launcher hold files open for a moment:
    // a sharing failure is retried with a growing pause, about 1.5 s in all, before
    // the replacement counts as failed (the target then keeps its old content).
    constexpr int kAttempts = 6;
    DWORD error = 0;
    DWORD pause = 50;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        Sleep(pause);
        pause *= 2;
      }
      if (MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ForgetUnfinished(from);
        return CResult::Ok();
      }
      error = GetLastError();
      if (!IsTransientSharingError(error)) break;
    }
    if (error == ERROR_ACCESS_DENIED && HeldByAnotherProgram(to)) {
      // Not a matter of rights: the player can close the program that holds it.
      return CResult::Error(EError::kBusy, to + ": the file is in use by another program",
                            static_cast<int>(error));
    }
    return WindowsError(to, error);
  }

  CResult Move(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), MOVEFILE_COPY_ALLOWED)) {
      return WindowsError(to, GetLastError());
    }
    MovedUnfinished(from, to);
    return CResult::Ok();
  }

  CResult MakeFolders(const std::string& path) override {
    std::string p = path;
    while (!p.empty() && IsPathSeparator(p.back())) p.pop_back();
    if (p.empty() || (p.size() == 2 && p[1] == ':')) return CResult::Ok();
    const DWORD attributes = GetFileAttributesW(SystemPath(p).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) return CResult::Ok();
      return WindowsError(path, ERROR_DIRECTORY);
    }
    const std::string parent = FolderPart(p);
    if (!parent.empty() && parent != p) {
      CResult r = MakeFolders(parent);
      if (!r.ok()) return r;
    }
    if (!CreateDirectoryW(SystemPath(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return WindowsError(path, GetLastError());
    }
    return CResult::Ok();
  }

  CResult RemoveFolder(const std::string& path) override {
    if (!RemoveDirectoryW(SystemPath(path).c_str())) return WindowsError(path, GetLastError());
    return CResult::Ok();
  }

  bool Exists(const std::string& path) override {
    return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  CResult FreeSpace(const std::string& folder, uint64_t* bytes) override {
    ULARGE_INTEGER available;
    std::wstring where = SystemPath(folder);
    if (!where.empty() && where.back() != L'\\') where += L'\\';  // a folder, not a file
    if (!GetDiskFreeSpaceExW(where.empty() ? nullptr : where.c_str(), &available, nullptr,
                             nullptr)) {
      return WindowsError(folder, GetLastError());
    }
    *bytes = available.QuadPart;
    return CResult::Ok();
  }

  CResult CheckReplaceable(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return CResult::Error(EError::kIsFolder, path + ": a folder, not a file");
      }
      if (attributes & FILE_ATTRIBUTE_READONLY) {
        return CResult::Error(EError::kAccessDenied, path + ": the file is read-only");
      }
      // Replacing takes delete access; a program that holds the file open without
      // sharing that blocks it. As Replace does, a holder that lets go within about
      // 1.5 s (a virus scanner, an indexer) is waited for.
      DWORD error = 0;
      DWORD pause = 50;
      for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0) {
          Sleep(pause);
          pause *= 2;
        }
        CHandle h(CreateFileW(SystemPath(path).c_str(), GENERIC_READ | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        error = h.Valid() ? 0 : GetLastError();
        if (error == 0 || !IsTransientSharingError(error)) break;
      }
      if (error != 0) return WindowsError(path, error);
    } else {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return WindowsError(path, error);
      }
    }
    // The nearest folder that exists must take a new file: a probe that the system
    // deletes when it is closed, so nothing is left behind.
    std::string folder = path;
    for (;;) {
      while (!folder.empty() && IsPathSeparator(folder.back())) folder.pop_back();
      const size_t cut = folder.find_last_of("\\/");
      folder = cut == std::string::npos ? std::string(".") : folder.substr(0, cut + 1);
      const DWORD a = GetFileAttributesW(SystemPath(folder).c_str());
      if ((a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) || folder == "." ||
          folder.size() <= 3) {
        break;
      }
    }
    if (!folder.empty() && !IsPathSeparator(folder.back())) folder += '\\';
    const std::string probe = folder + ".mrpatch-probe-" + std::to_string(GetCurrentProcessId());
    CHandle h(CreateFileW(SystemPath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!h.Valid()) return WindowsError(folder + ": the folder takes no new files", GetLastError());
    return CResult::Ok();
  }

  CResult CheckInside(const std::string& root, const std::string& path) override {
    if (path.compare(0, root.size(), root) != 0) {
      return CResult::Error(EError::kInvalidArgument, path + " does not lie in " + root);
    }
    std::string resolvedRoot;
    CResult r = FinalPath(root.empty() ? "." : root, &resolvedRoot);
    if (!r.ok()) return r;
    // Every folder between the root and the file that exists must resolve to a place
    // inside the root: a junction or a symbolic link that leads out fails the check.
    const std::string folders = FolderPart(path).substr(root.size());
    std::string at = root;
    if (!at.empty() && !IsPathSeparator(at.back())) at += '\\';
    size_t start = 0;
    while (start < folders.size()) {
      size_t end = start;
      while (end < folders.size() && !IsPathSeparator(folders[end])) ++end;
      const std::string component = folders.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      at += component;
      const DWORD attributes = GetFileAttributesW(SystemPath(at).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
          // A link that leads nowhere looks missing too: refuse it, create the rest.
          WIN32_FIND_DATAW found;
          HANDLE search = FindFirstFileW(SystemPath(at).c_str(), &found);
          if (search == INVALID_HANDLE_VALUE) return CResult::Ok();
          FindClose(search);
          return CResult::Error(EError::kAccessDenied,
                                ShownPath(at) + " is a link that leads nowhere");
        }
        return WindowsError(at, error);
      }
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return CResult::Ok();
      std::string resolved;
      CResult real = FinalPath(at, &resolved);
      if (!real.ok()) {
        return CResult::Error(EError::kAccessDenied,
                              ShownPath(at) + " is a link that leads nowhere: " + real.message());
      }
      if (!IsInside(resolvedRoot, resolved)) {
        return CResult::Error(EError::kAccessDenied,
                              ShownPath(at) + " is a link or junction that leads out of " +
                                  ShownPath(root) + " (to " + ShownPath(resolved) + ")");
      }
      at += '\\';
    }
    return CResult::Ok();
  }

  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override {
    std::string path = folder;
    if (!path.empty() && !IsPathSeparator(path.back())) path += '\\';
    path += kFolderLockName;
    // No FILE_SHARE_DELETE: while any run has the file open, it cannot be deleted and
    // made anew, so every run locks the same file.
    // Made exclusively, or opened when it is there: never created through a link.
    // (A holder that removes it between the two tries makes this one try again.)
    CHandle h;
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (int attempt = 0; attempt < 20 && !h.Valid(); ++attempt) {
      const DWORD disposition = attempt % 2 == 0 ? CREATE_NEW : OPEN_EXISTING;
      h = CHandle(CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (h.Valid()) break;
      error = GetLastError();
      const bool there = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
      const bool gone = error == ERROR_FILE_NOT_FOUND;
      if (!(disposition == CREATE_NEW ? there : gone)) break;
    }
    if (!h.Valid()) return WindowsError(path, error);
    // A lock file planted as a link would lock (and later remove) a file elsewhere.
    std::string held;
    std::string expected;
    if (FinalPathOf(h.Get(), path, &held).ok() && FinalPath(folder, &expected).ok() &&
        !(IsInside(expected, held) && held.size() == expected.size() + 1 +
                                                         std::string(kFolderLockName).size())) {
      return CResult::Error(EError::kAccessDenied,
                            ShownPath(path) + " is a link to " + ShownPath(held));
    }
    OVERLAPPED range = {};
    if (!LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &range)) {
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return CResult::Error(EError::kBusy, folder + ": another process holds " + path,
                              static_cast<int>(error));
      }
      return WindowsError(path, error);
    }
    lock->reset(new Win32FolderLock(std::move(h), path));
    return CResult::Ok();
  }

  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    // Shared with nobody: while a running game holds the archive the open fails (kBusy)
    // and the entry is rebuilt or retried, and no other program opens it while it is
    // patched. A reparse point (a symbolic link, a junction) is opened as itself and
    // refused, so no write lands elsewhere.
    CHandle h(CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
    if (!h.Valid()) return WindowsError(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.Get(), &info)) return WindowsError(path, GetLastError());
    std::string refusal;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      refusal = "is a symbolic link or junction";
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      refusal = "is not a regular file";
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      return CResult::Error(EError::kAccessDenied, path + ": the file is read-only",
                            static_cast<int>(ERROR_ACCESS_DENIED));
    } else if (info.nNumberOfLinks > 1) {
      refusal = "the file has other names (hard links) that would change with it";
    }
    if (!refusal.empty()) {
      return CResult::Error(EError::kUnsupported, path + ": " + refusal,
                            static_cast<int>(ERROR_NOT_SUPPORTED));
    }
    file->reset(new Win32UpdatableFile(std::move(h), path));
    return CResult::Ok();
  }

  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override {
    items->clear();
    std::string pattern = path.empty() ? std::string(".") : path;
    if (!IsPathSeparator(pattern.back())) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(SystemPath(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return CResult::Ok();  // an empty drive root
      return WindowsError(path, error);
    }
    DWORD error = ERROR_NO_MORE_FILES;
    for (;;) {
      const std::string name = Narrow(found.cFileName);
      if (name != "." && name != "..") {
        CFolderItem item;
        item.name = name;
        item.isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item.isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        items->push_back(item);
      }
      if (!FindNextFileW(search, &found)) {
        error = GetLastError();
        break;
      }
    }
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) return WindowsError(path, error);
    return CResult::Ok();
  }

  CResult Confine(const std::string& folder, std::unique_ptr<CFileSystem>* view) override;
};

// A view of the file system confined to one folder (CFileSystem::Confine). Windows has no
// call that opens a name relative to a folder handle without following links, so the view
// does two things: every component below the folder is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT) and refused when it is a reparse point, and a file the
// view opens must then lie, by its handle's final path, exactly at the held folder's final
// path followed by the relative name. A link swapped in after the check, or the folder
// renamed and a link put in its place, makes the two differ: the call fails with kLink
// before a byte is read or written through the handle.
class Win32ConfinedView : public CFileSystemWrapper {
 public:
  Win32ConfinedView(CFileSystem& target, CHandle folder, std::string path)
      : CFileSystemWrapper(target), m_folder(std::move(folder)), m_path(std::move(path)) {}

  CResult OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) override {
    CResult r = Guard(path, true);
    if (!r.ok()) return r;
    std::unique_ptr<CReadableFile> opened;
    r = Target().OpenRead(path, &opened);
    if (!r.ok()) return r;
    r = CheckOpened(static_cast<Win32ReadableFile*>(opened.get())->Native(), path);
    if (!r.ok()) return r;
    *file = std::move(opened);
    return CResult::Ok();
  }

  CResult OpenWrite(const std::string& path, std::unique_ptr<CWritableFile>* file) override {
    CResult r = Guard(path, false);
    if (!r.ok()) return r;
    std::unique_ptr<CWritableFile> opened;
    r = Target().OpenWrite(path, &opened);
    if (!r.ok()) return r;
    // A new file may be made under a name of its own and renamed over a leftover; a handle
    // can keep that other name (Wine does), so only the folder it lies in is compared.
    r = CheckOpened(static_cast<Win32WritableFile*>(opened.get())->Native(), path, true);
    if (!r.ok()) {
      // Made somewhere else: not this run's to remove by a name that leads there.
      ForgetUnfinished(path);
      return r;
    }
    *file = std::move(opened);
    return CResult::Ok();
  }

  CResult OpenUpdate(const std::string& path, std::unique_ptr<CUpdatableFile>* file) override {
    CResult r = Guard(path, true);
    if (!r.ok()) return r;
    std::unique_ptr<CUpdatableFile> opened;
    r = Target().OpenUpdate(path, &opened);
    if (!r.ok()) return r;
    r = CheckOpened(static_cast<Win32UpdatableFile*>(opened.get())->Native(), path);
    if (!r.ok()) return r;
    *file = std::move(opened);
    return CResult::Ok();
  }

  CResult Delete(const std::string& path) override {
    CResult r = Guard(path, false);  // the name itself is deleted as itself
    return r.ok() ? Target().Delete(path) : r;
  }
  CResult Replace(const std::string& from, const std::string& to) override {
    CResult r = Guard(from, false);
    if (r.ok()) r = Guard(to, false);
    return r.ok() ? Target().Replace(from, to) : r;
  }
  CResult Move(const std::string& from, const std::string& to) override {
    CResult r = Guard(from, false);
    if (r.ok()) r = Guard(to, false);
    return r.ok() ? Target().Move(from, to) : r;
  }
  CResult MakeFolders(const std::string& path) override {
    CResult r = Guard(path, true);
    return r.ok() ? Target().MakeFolders(path) : r;
  }
  CResult RemoveFolder(const std::string& path) override {
    CResult r = Guard(path, true);
    return r.ok() ? Target().RemoveFolder(path) : r;
  }
  bool Exists(const std::string& path) override {
    return Guard(path, false).ok() && Target().Exists(path);
  }
  CResult CheckReplaceable(const std::string& path) override {
    CResult r = Guard(path, false);
    return r.ok() ? Target().CheckReplaceable(path) : r;
  }
  CResult LockFolder(const std::string& folder, std::unique_ptr<CFolderLock>* lock) override {
    CResult r = Guard(folder, true);
    return r.ok() ? Target().LockFolder(folder, lock) : r;
  }
  CResult ListFolder(const std::string& path, std::vector<CFolderItem>* items) override {
    CResult r = Guard(path, true);
    return r.ok() ? Target().ListFolder(path, items) : r;
  }

 private:
  // The part of `path` below the folder, '\' between components; false when `path` does
  // not lie in the folder.
  bool Relative(const std::string& path, std::string* relative) const {
    if (path.size() < m_path.size()) return false;
    for (size_t i = 0; i < m_path.size(); ++i) {
      const char a = path[i] == '/' ? '\\' : path[i];
      const char b = m_path[i] == '/' ? '\\' : m_path[i];
      if (a != b) return false;
    }
    *relative = path.substr(m_path.size());
    for (char& c : *relative) {
      if (c == '/') c = '\\';
    }
    return true;
  }

  // Refuses a reparse point on any component of `path` below the folder (the last one
  // too when `leaf`). Components that do not exist end the walk: they would be made as
  // plain folders.
  CResult Guard(const std::string& path, bool leaf) const {
    std::string relative;
    if (!Relative(path, &relative)) return CResult::Ok();  // outside: reached as before
    std::string at = m_path;
    if (!at.empty() && !IsPathSeparator(at.back())) at += '\\';
    size_t start = 0;
    while (start < relative.size()) {
      size_t end = relative.find('\\', start);
      if (end == std::string::npos) end = relative.size();
      const bool last = end == relative.size();
      if (last && !leaf) break;
      if (end > start) {
        at += relative.substr(start, end - start);
        CHandle h(CreateFileW(SystemPath(at).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
        if (!h.Valid()) return CResult::Ok();  // missing: nothing to follow
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h.Get(), &info)) return WindowsError(at, GetLastError());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          return CResult::Error(EError::kLink, ShownPath(at) +
                                                   " is a symbolic link or junction inside " +
                                                   ShownPath(m_path));
        }
        at += '\\';
      }
      start = end + 1;
    }
    return CResult::Ok();
  }

  // A file the view opened at `path` must be a regular file lying exactly there.
  // Whether `h`, opened at `path`, is a regular file that lies at `path` itself (with
  // `folderOnly`: in the folder that holds `path`), its links and junctions resolved.
  CResult CheckOpened(HANDLE h, const std::string& path, bool folderOnly = false) const {
    std::string relative;
    if (!Relative(path, &relative)) return CResult::Ok();
    if (GetFileType(h) != FILE_TYPE_DISK) {
      return CResult::Error(EError::kNotRegular, ShownPath(path) + ": not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
      return CResult::Error(EError::kNotRegular, ShownPath(path) + ": not a regular file");
    }
    std::string folder;
    std::string opened;
    CResult r = FinalPathOf(m_folder.Get(), m_path, &folder);
    if (r.ok()) r = FinalPathOf(h, path, &opened);
    if (!r.ok()) return r;
    std::wstring expected = Widen(folder + "\\" + relative);
    std::wstring got = Widen(opened);
    if (folderOnly) {
      expected.resize(expected.find_last_of(L'\\'));
      got.resize(std::min(got.size(), got.find_last_of(L'\\')));
    }
    if (expected.size() != got.size() ||
        CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), got.data(),
                             static_cast<int>(got.size()), TRUE) != CSTR_EQUAL) {
      return CResult::Error(EError::kLink, ShownPath(path) + " leads out of " +
                                               ShownPath(m_path) + " (to " + ShownPath(opened) +
                                               ")");
    }
    return CResult::Ok();
  }

  CHandle m_folder;
  std::string m_path;
};

CResult Win32FileSystem::Confine(const std::string& folder, std::unique_ptr<CFileSystem>* view) {
  // Held for the view's life, sharing everything: the player may still use the folder.
  CHandle h(CreateFileW(SystemPath(folder).c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return WindowsError(folder, GetLastError());
  view->reset(new Win32ConfinedView(*this, std::move(h), folder));
  return CResult::Ok();
}

}  // namespace

std::FILE* CreateLogFile(const std::string& path) {
  // A leftover goes first, as itself: a link planted under the name is removed, not
  // followed. Should it not go, CREATE_NEW below fails and there is no log.
  if (NameExists(path)) DeleteName(path);
  CHandle h(CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr));
  if (!h.Valid()) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h.Get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.Get()), _O_WRONLY | _O_TEXT);
  if (fd < 0) return nullptr;
  h.Release();  // the descriptor owns it now
  std::FILE* file = _fdopen(fd, "w");
  if (file == nullptr) _close(fd);
  return file;
}

bool RemoveFileNow(const std::string& path) {
  return DeleteFileW(SystemPath(path).c_str()) != 0;
}

CFileSystem* DefaultFileSystem() {
  static Win32FileSystem fs;
  return &fs;
}
