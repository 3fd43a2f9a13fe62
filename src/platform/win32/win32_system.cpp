// Threads, settings (the registry) and package sources on Windows.

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/embedded_package.h"
#include "platform/platform.h"
#include "platform/win32/win32_handle.h"
#include "platform/win32/win32_text.h"

const char kPackageCarrierMark[] = "MRPatch: this program reads the package it carries (1)";

namespace {

class Win32Thread : public CThread {
 public:
  explicit Win32Thread(CHandle handle) : m_handle(std::move(handle)) {}
  void Join() override {
    if (m_handle.Valid()) WaitForSingleObject(m_handle.Get(), INFINITE);
  }

 private:
  CHandle m_handle;
};

struct ThreadStart {
  CThreads::Routine routine;
  void* param;
};

DWORD WINAPI ThreadMain(LPVOID arg) {
  ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  return start.routine(start.param);
}

class Win32Threads : public CThreads {
 public:
  std::unique_ptr<CThread> Start(Routine routine, void* param) override {
    auto* start = new ThreadStart{routine, param};
    HANDLE h = CreateThread(nullptr, 0, &ThreadMain, start, 0, nullptr);
    if (h == nullptr) {
      delete start;
      return nullptr;
    }
    return std::make_unique<Win32Thread>(CHandle(h));
  }
};

class Win32Settings : public CSettings {
 public:
  bool ReadMachineString(const std::string& key, const std::string& valueName, char* buffer,
                         uint32_t size) override {
    // The client's installer is a 32-bit program: its values live in the 32-bit view.
    HKEY hkey = nullptr;
    DWORD disposition = 0;
    const std::wstring wideKey = Widen(key);
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, wideKey.c_str(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                             &hkey, &disposition);
    if (r != ERROR_SUCCESS) {
      // A standard user may not open the key with full access, but may read it.
      r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wideKey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                        &hkey);
      if (r != ERROR_SUCCESS) return false;
    }
    // The value in UTF-16, as Windows keeps it, then in UTF-8 into the caller's buffer.
    // The wide value can take no more characters than the buffer takes bytes: a longer one
    // fails like a value too long for the buffer did, leaving the buffer as it was.
    std::wstring wide(size, L'\0');
    DWORD wideBytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    r = RegQueryValueExW(hkey, Widen(valueName).c_str(), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(&wide[0]), &wideBytes);
    RegCloseKey(hkey);
    if (r != ERROR_SUCCESS) return false;
    // A wide string value may be stored with or without its terminator.
    size_t units = wideBytes / sizeof(wchar_t);
    const bool terminated = units > 0 && wide[units - 1] == L'\0';
    const std::string text = Narrow(wide.c_str(), static_cast<int>(terminated ? units - 1 : units));
    if (text.size() + (terminated ? 1 : 0) > size) return false;
    std::memcpy(buffer, text.data(), text.size());
    if (terminated) buffer[text.size()] = '\0';
    DWORD length = static_cast<DWORD>(text.size() + (terminated ? 1 : 0));
    // A value of zero bytes copies nothing: the buffer still holds what the caller put
    // there, exactly as when there is no value.
    if (length == 0) return false;
    // A string value may be stored without its terminator: end it where the value ends,
    // so that no earlier buffer content shows through. A value that fills the buffer
    // stays unterminated for the caller to see.
    if (length < size && buffer[length - 1] != '\0') buffer[length] = '\0';
    return true;
  }

  uint16_t SystemDefaultLangId() override { return GetSystemDefaultLangID(); }
};

// The package as resource "DAT" 136 of the running executable.
class ResourcePackageSource : public CPackageSource {
 public:
  EFind Load(const uint8_t** data, uint64_t* size) override {
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(kPackageResourceId),
                                   Widen(kPackageResourceType).c_str());
    if (resource == nullptr) return EFind::kMissing;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (loaded == nullptr) return EFind::kNotLoadable;
    *size = SizeofResource(nullptr, resource);
    *data = static_cast<const uint8_t*>(LockResource(loaded));
    return EFind::kLoaded;
  }
  std::string Describe() const override { return "resource DAT 136"; }
};

// A package file, mapped read-only.
class FileMappingPackageSource : public CPackageSource {
 public:
  explicit FileMappingPackageSource(std::string path) : m_path(std::move(path)) {}
  ~FileMappingPackageSource() override {
    if (m_view != nullptr) UnmapViewOfFile(m_view);
  }

  EFind Load(const uint8_t** data, uint64_t* size) override {
    if (!m_tried) Map();
    if (m_result == EFind::kLoaded) {
      *data = m_data;
      *size = m_size;
    }
    return m_result;
  }
  std::string Describe() const override { return m_path; }
  std::string LoadError() const override { return m_error; }

 private:
  // The system's words for `error`, without the path in front.
  void Fail(DWORD error) {
    m_error = WindowsError(m_path, error).message().substr(ShownPath(m_path).size() + 2);
  }

  void Map() {
    m_tried = true;
    CHandle file(CreateFileW(SystemPath(m_path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return Fail(GetLastError());
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file.Get(), &length)) return Fail(GetLastError());
    m_result = EFind::kNotLoadable;
    if (length.QuadPart == 0) {
      static const uint8_t kNothing = 0;
      m_data = &kNothing;
      m_size = 0;
      m_result = EFind::kLoaded;
      return;
    }
    CHandle mapping(CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.Valid()) return Fail(GetLastError());
    m_view = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
    if (m_view == nullptr) return Fail(GetLastError());
    m_data = static_cast<const uint8_t*>(m_view);
    m_size = static_cast<uint64_t>(length.QuadPart);
    m_result = EFind::kLoaded;
  }

  std::string m_path;
  bool m_tried = false;
  EFind m_result = EFind::kMissing;
  std::string m_error;
  void* m_view = nullptr;
  const uint8_t* m_data = nullptr;
  uint64_t m_size = 0;
};

}  // namespace

std::string TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::string();
  return Narrow(buffer, static_cast<int>(n));  // ends with a backslash
}

std::string SelfExecutablePath() {
  // A program in a folder of any length: the buffer grows until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) return Narrow(buffer.c_str(), static_cast<int>(n));
    if (buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

CSettings* DefaultSettings() {
  static Win32Settings settings;
  return &settings;
}

CThreads* DefaultThreads() {
  static Win32Threads threads;
  return &threads;
}

namespace {

std::string* g_interruptionMessage = nullptr;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  RemoveUnfinishedFiles();
  const std::string text = "\n" + *g_interruptionMessage + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
            &written, nullptr);
  // At once, without running destructors under the other threads; 130 as for SIGINT.
  EndProcessNow(128 + 2);
}

}  // namespace

void EndProcessNow(int exitCode) {
  // ExitProcess stops the other threads and then runs every library's detach code, which
  // may wait on whatever a thread stopped at an arbitrary point was holding: with the
  // patch worker stopped in the middle of a write, Quit under Wine ended the program
  // killed (no exit code) about once in five runs. Terminating skips that code.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  ExitProcess(static_cast<UINT>(exitCode));  // only if terminating was refused
}

void EndCleanlyOnInterruption(const std::string& message) {
  g_interruptionMessage = new std::string(message);  // read until the process ends
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

std::unique_ptr<CPackageSource> NewEmbeddedPackageSource() {
  return std::make_unique<ResourcePackageSource>();
}

std::unique_ptr<CPackageSource> NewFilePackageSource(const std::string& path) {
  return std::make_unique<FileMappingPackageSource>(path);
}
