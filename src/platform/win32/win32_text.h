#pragma once

// Text at the seam with Windows: the program keeps every text in UTF-8, Windows takes
// UTF-16 through its wide (...W) functions. Every call into Windows that takes or gives
// text converts here, so no code page of the system ever touches a name.

#include <windows.h>

#include <string>

// UTF-8 -> UTF-16. Bytes that are not UTF-8 become U+FFFD: such a name names no file.
std::wstring Widen(const std::string& utf8);
// UTF-16 -> UTF-8 (`n` code units, or up to the terminator when n is -1).
std::string Narrow(const wchar_t* text, int n = -1);
inline std::string Narrow(const std::wstring& text) {
  return Narrow(text.c_str(), static_cast<int>(text.size()));
}

// The form in which a file-system call takes `path`: made absolute against the current
// folder (GetFullPathNameW), '/' turned into '\', and prefixed with "\\?\" ("\\?\UNC\" for
// a share), so that paths longer than MAX_PATH work. A path already in that form is kept.
std::wstring SystemPath(const std::string& path);

// `path` as the user reads it: '/' turned into '\', the "\\?\" or "\\?\UNC\" prefix left
// out.
std::string ShownPath(const std::string& path);
