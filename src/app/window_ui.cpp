/*
 * Implements the platform's user-interface calls on Win32: a yes/no message box, a folder browser
 * for the worker thread, and a result posted to the main window.
 */
#include "app/window_ui.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/win32/win32_text.h"

// True only when the user picks Yes.
bool CWindowUi::AskYesNo(WindowHandle owner, const std::string& text, const std::string& caption) {
  return MessageBoxW(static_cast<HWND>(owner), Widen(text).c_str(), Widen(caption).c_str(),
                     MB_YESNO) == IDYES;
}

std::string CWindowUi::ChooseFolder(WindowHandle owner, const std::string& title) {
  // The browser needs COM on the calling (worker) thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  wchar_t displayName[MAX_PATH] = {};
  const std::wstring wideTitle = Widen(title);
  BROWSEINFOW info = {};
  info.hwndOwner = static_cast<HWND>(owner);
  info.pszDisplayName = displayName;
  info.lpszTitle = wideTitle.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  std::string folder;
  // Null when the user cancels, which leaves the returned folder empty.
  LPITEMIDLIST item = SHBrowseForFolderW(&info);
  if (item != nullptr) {
    // A folder deeper than MAX_PATH characters needs the longer buffer.
    std::wstring path(32768, L'\0');
    if (SHGetPathFromIDListEx(item, &path[0], static_cast<DWORD>(path.size()), GPFIDL_DEFAULT)) {
      folder = Narrow(path.c_str());
    }
    CoTaskMemFree(item);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return folder;
}

void CWindowUi::PostResult(WindowHandle window, uint32_t message, uintptr_t wParam) {
  // Queues the message and returns without waiting, so the worker never blocks on the interface
  // thread.
  PostMessageW(static_cast<HWND>(window), message, wParam, 0);
}
