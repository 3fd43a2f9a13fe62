// MRManualPatch.exe: the program entry. The command line and show command are ignored.

#include <windows.h>

#include <string>

#include "app/mr_client_startup.h"

namespace {

// Libraries that the folder browser, the shell behind it and the window's theming load
// on demand; none of them is on the system's list of known DLLs.
const wchar_t* const kOnDemandLibraries[] = {
    L"comctl32.dll", L"uxtheme.dll", L"dwmapi.dll",  L"propsys.dll", L"oleacc.dll",
    L"cryptbase.dll", L"clbcatq.dll",  L"linkinfo.dll", L"ntshrui.dll", L"cscapi.dll",
    L"profapi.dll", L"userenv.dll",
};

// A patcher is run from wherever it was downloaded to, often with raised rights, and
// anyone may have left a DLL there named like a library that Windows loads on demand.
// So, before anything else: libraries loaded from now on come from the system folder
// only (the program's own imports are all known system DLLs, bound before this runs),
// and the on-demand libraries are loaded from there at once, so that a later load by
// name finds them in the process. The second step also covers Windows 7 without the
// update that brought SetDefaultDllDirectories, and loaders that do not follow the
// search defaults; a library the system does not have is skipped.
void LoadLibrariesFromTheSystemFolderOnly() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC proc = kernel != nullptr ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
  if (proc != nullptr) {
    reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(proc))(
        LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  SetDllDirectoryW(L"");  // the current folder leaves the search as well
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  for (const wchar_t* name : kOnDemandLibraries) {
    const std::wstring path = std::wstring(system, n) + L"\\" + name;
    // With a full path, the library's own dependencies are looked for beside it too.
    LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
  LoadLibrariesFromTheSystemFolderOnly();
  return CMRClientStartup::GetInstance().Run(instance);
}
