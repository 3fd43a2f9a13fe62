#include "platform/win32/win32_text.h"

#include <shellapi.h>

#include <vector>

#include "base/utf8.h"
#include "platform/platform.h"

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

std::string Narrow(const wchar_t* text, int n) {
  if (text == nullptr || n == 0) return std::string();
  // With n == -1 the count includes the terminator, which is not kept.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, n, &utf8[0], bytes, nullptr, nullptr);
  if (n < 0 && !utf8.empty() && utf8.back() == '\0') utf8.pop_back();
  return utf8;
}

std::wstring SystemPath(const std::string& path) {
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  std::vector<wchar_t> full(wide.size() + MAX_PATH + 1);
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return wide;  // the call then fails with the system's reason
  const std::wstring absolute(full.data(), n);
  if (absolute.compare(0, 2, L"\\\\") == 0) {
    // "\\server\share\x" -> "\\?\UNC\server\share\x"; "\\.\" device paths stay as they are.
    if (absolute.compare(0, 4, L"\\\\.\\") == 0) return absolute;
    return L"\\\\?\\UNC\\" + absolute.substr(2);
  }
  return L"\\\\?\\" + absolute;
}

std::string ShownPath(const std::string& path) {
  std::string shown = path;
  for (char& c : shown) {
    if (c == '/') c = '\\';
  }
  if (shown.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + shown.substr(8);
  if (shown.compare(0, 4, "\\\\?\\") == 0) return shown.substr(4);
  return shown;
}

namespace {

bool IsAscii(const std::string& bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A name read in the ANSI code page: refused when a byte is no character of it, or when
// the text does not turn back into the very same bytes (a byte the code page maps
// loosely, a best-fit guess), so that every name stays the one its packer meant.
CResult FromAnsiCodePage(const std::string& bytes, std::string* utf8) {
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  std::wstring wide(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n <= 0 ||
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, &wide[0], n) != n) {
    return CResult::Error(EError::kInvalidArgument,
                          EscapedBytes(bytes) + ": the name is not text in this system's code page " +
                              std::to_string(GetACP()),
                          static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
  }
  // A C1 control character (U+0080..U+009F) is what a code page gives for a byte it has
  // no letter for (0x81 in 1252): the name was written in another code page, and reading
  // it here would make up a name nobody meant.
  for (wchar_t c : wide) {
    if (c >= 0x80 && c <= 0x9F) {
      return CResult::Error(EError::kInvalidArgument,
                            EscapedBytes(bytes) + ": the name is not text in this system's code page " +
                                std::to_string(GetACP()),
                            static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
  BOOL lossy = FALSE;
  const int back = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0,
                                       nullptr, &lossy);
  std::string again(back > 0 ? static_cast<size_t>(back) : 0, '\0');
  if (back > 0) {
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, &again[0], back, nullptr,
                        &lossy);
  }
  if (lossy || again != bytes) {
    return CResult::Error(EError::kInvalidArgument,
                          EscapedBytes(bytes) + ": the name cannot be read exactly in this system's "
                                                "code page " + std::to_string(GetACP()),
                          static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
  }
  *utf8 = Narrow(wide);
  return CResult::Ok();
}

}  // namespace

CResult NameFromPackage(const std::string& bytes, bool isUtf8, std::string* utf8) {
  std::string name;
  if (isUtf8 || IsAscii(bytes)) {
    if (!IsValidUtf8(bytes)) {
      return CResult::Error(EError::kInvalidArgument,
                            EscapedBytes(bytes) + ": the name is marked UTF-8 but is not UTF-8",
                            static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    }
    name = bytes;
  } else {
    CResult r = FromAnsiCodePage(bytes, &name);
    if (!r.ok()) return r;
  }
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  *utf8 = name;
  return CResult::Ok();
}

char NativeSeparator() { return '\\'; }

std::vector<std::string> ProgramArguments(int, char**) {
  // The console shows what the program writes, UTF-8, as text: names in any script.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}
