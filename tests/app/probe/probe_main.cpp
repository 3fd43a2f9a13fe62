// mrprobe COMMAND ARGS...  (see usage below). Prints key=value lines; exit code 0 on
// success, 1 when what was awaited did not happen in time, 2 on bad arguments.

#include "probe.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Printed to stderr whenever the command is unknown or has the wrong number of arguments; the exit
// code then stays 2.
const char kUsage[] =
    "usage: mrprobe COMMAND ...\n"
    "  window CLASS TIMEOUT_MS         wait for a visible top-level window; print it and its "
    "children\n"
    "  dialogs OWNER_CLASS TIMEOUT_MS  wait for dialogs owned by a window of OWNER_CLASS; print "
    "them\n"
    "  press OWNER_CLASS BUTTON TIMEOUT_MS\n"
    "                                  press BUTTON (its text without '&', or #ID) on such a\n"
    "                                  dialog\n"
    "  post CLASS MESSAGE WPARAM        post a message to the window\n"
    "  freeze CLASS FILE SIZE TIMEOUT_MS\n"
    "                                  wait for the window and for FILE to hold SIZE bytes, then\n"
    "                                  suspend every thread of its process but the window's\n"
    "  thaw CLASS                       resume them\n"
    "  load LIBRARY                     load a library by name with the default search\n"
    "  hold FILE TRIGGER DELAY_MS TIMEOUT_MS\n"
    "                                  keep FILE open without sharing deletion until TRIGGER\n"
    "                                  exists plus DELAY_MS (TRIGGER -: for DELAY_MS)\n"
    "  resource EXE TYPE ID LANG FILE   replace a resource of EXE\n"
    "  render EXE OUT.bmp BAR_RIGHT PERCENT STATUS [flat]\n"
    "                                  paint the expected window picture\n"
    "  codepage                         print the ANSI and OEM code pages\n"
    "  open-write FILE                  open FILE for writing, sharing everything; print\n"
    "                                   opened or the error number\n";

// Pause between polls in the waits for windows and dialogs, so a timeout is checked about every 20
// ms.
constexpr DWORD kPollMs = 20;

// Formats a pointer-sized value as hexadecimal, so a null handle prints as 0x0.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Prints left,top,right,bottom in that order, joined by commas.
std::string RectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

// Carries the wanted class into the EnumWindows callback and carries the first match back out.
struct FindTop {
  std::string className;
  HWND found = nullptr;
};

// Returning FALSE stops the enumeration at the first visible window of the class; hidden windows
// of the class are passed over.
BOOL CALLBACK FindTopProc(HWND hwnd, LPARAM param) {
  auto* find = reinterpret_cast<FindTop*>(param);
  if (IsWindowVisible(hwnd) && ClassOf(hwnd) == find->className) {
    find->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// Null when no visible top-level window has the class; otherwise the first one EnumWindows
// reports.
HWND FindTopWindow(const std::string& className) {
  FindTop find{className};
  EnumWindows(&FindTopProc, reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// Polls until a window appears or the time runs out, then returns null. The unsigned difference of
// tick counts stays right across the counter's wrap, and a timeout of 0 still makes one check.
HWND WaitTopWindow(const std::string& className, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND hwnd = FindTopWindow(className);
    if (hwnd != nullptr || GetTickCount() - start >= timeoutMs) return hwnd;
    Sleep(kPollMs);
  }
}

// ownerProcesses is filled by the first enumeration and read by the second, which fills dialogs.
struct DialogSearch {
  std::string ownerClass;
  std::vector<DWORD> ownerProcesses;
  std::vector<HWND> dialogs;
};

// Hidden windows of the class count too, so a process may be listed more than once; the later
// std::find does not mind duplicates.
BOOL CALLBACK OwnerProcessProc(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  if (ClassOf(hwnd) != search->ownerClass) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  search->ownerProcesses.push_back(pid);
  return TRUE;
}

// A dialog counts as the program's when its owner is a window of the class, or when it
// belongs to the process of such a window (in case its owner link reads otherwise).
BOOL CALLBACK DialogProc(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  // "#32770" is the system dialog class; only visible dialogs are considered.
  if (!IsWindowVisible(hwnd) || ClassOf(hwnd) != "#32770") return TRUE;
  HWND owner = GetWindow(hwnd, GW_OWNER);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  const std::vector<DWORD>& processes = search->ownerProcesses;
  if ((owner != nullptr && ClassOf(owner) == search->ownerClass) ||
      std::find(processes.begin(), processes.end(), pid) != processes.end()) {
    search->dialogs.push_back(hwnd);
  }
  return TRUE;
}

// The two passes must run in this order, because DialogProc needs the full list of owner
// processes.
std::vector<HWND> OwnedDialogs(const std::string& ownerClass) {
  DialogSearch search{ownerClass, {}, {}};
  EnumWindows(&OwnerProcessProc, reinterpret_cast<LPARAM>(&search));
  EnumWindows(&DialogProc, reinterpret_cast<LPARAM>(&search));
  return search.dialogs;
}

// Every top-level window, for the report of a wait that timed out.
void PrintTopWindows() {
  // Unlike the searches, this lists hidden windows as well, with "-" as the owner class when there
  // is no owner.
  EnumWindows(
      [](HWND hwnd, LPARAM) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        HWND owner = GetWindow(hwnd, GW_OWNER);
        std::printf("top=%s class=%s visible=%d pid=%lu owner=%s owner_class=%s text=%s\n",
                    Hex(hwnd).c_str(), ClassOf(hwnd).c_str(), IsWindowVisible(hwnd) ? 1 : 0,
                    static_cast<unsigned long>(pid), Hex(owner).c_str(),
                    owner != nullptr ? ClassOf(owner).c_str() : "-",
                    Escape(WindowText(hwnd)).c_str());
        return TRUE;
      },
      0);
}

// EnumChildWindows reports descendants at every depth, so the list includes grandchildren.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(
      parent,
      [](HWND hwnd, LPARAM param) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

// Drops every '&', so "&Yes" becomes "Yes" and a doubled "&&" disappears as well.
std::string WithoutMnemonic(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '&') out += c;
  }
  return out;
}

void PrintChildren(HWND parent) {
  for (HWND child : Children(parent)) {
    // Keeps only direct children, so nested controls are not printed twice under the wrong parent.
    if (GetParent(child) != parent) continue;
    RECT r;
    GetWindowRect(child, &r);
    // The two POINTs of the RECT are mapped from screen coordinates to the parent's client
    // coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    std::printf("child id=%d class=%s visible=%d enabled=%d rect=%s text=%s\n",
                GetDlgCtrlID(child), ClassOf(child).c_str(), IsWindowVisible(child) ? 1 : 0,
                IsWindowEnabled(child) ? 1 : 0, RectText(r).c_str(),
                Escape(WindowText(child)).c_str());
  }
}

// Exits with 1 when no visible window of the class appears in time; otherwise prints its geometry,
// styles, title and direct children and exits with 0.
int CmdWindow(const std::string& className, DWORD timeoutMs) {
  HWND hwnd = WaitTopWindow(className, timeoutMs);
  if (hwnd == nullptr) {
    std::printf("timeout: no window of class %s\n", className.c_str());
    return 1;
  }
  DWORD pid = 0;
  const DWORD tid = GetWindowThreadProcessId(hwnd, &pid);
  RECT window, client;
  GetWindowRect(hwnd, &window);
  GetClientRect(hwnd, &client);
  // Moves the client rectangle into screen coordinates, so it can be compared with the window
  // rectangle printed beside it.
  MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&client), 2);
  std::printf("hwnd=%s pid=%lu tid=%lu\n", Hex(hwnd).c_str(), pid, tid);
  std::printf("window=%s\n", RectText(window).c_str());
  std::printf("client=%s\n", RectText(client).c_str());
  std::printf("style=0x%08lx exstyle=0x%08lx enabled=%d\n",
              static_cast<unsigned long>(GetWindowLongA(hwnd, GWL_STYLE)),
              static_cast<unsigned long>(GetWindowLongA(hwnd, GWL_EXSTYLE)),
              IsWindowEnabled(hwnd) ? 1 : 0);
  std::printf("title=%s\n", Escape(WindowText(hwnd)).c_str());
  PrintChildren(hwnd);
  return 0;
}

int CmdDialogs(const std::string& ownerClass, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  std::vector<HWND> dialogs;
  for (;;) {
    dialogs = OwnedDialogs(ownerClass);
    // Stops as soon as any dialog is found. With a timeout of 0 there is still exactly one search.
    if (!dialogs.empty() || GetTickCount() - start >= timeoutMs) break;
    Sleep(kPollMs);
  }
  if (dialogs.empty()) {
    std::printf("timeout: no dialog owned by %s\n", ownerClass.c_str());
    // On a timeout, the list of every top-level window shows what was on screen instead.
    PrintTopWindows();
    return 1;
  }
  for (HWND dialog : dialogs) {
    RECT r;
    GetWindowRect(dialog, &r);
    std::printf("dialog=%s rect=%s caption=%s\n", Hex(dialog).c_str(), RectText(r).c_str(),
                Escape(WindowText(dialog)).c_str());
    PrintChildren(dialog);
  }
  return 0;
}

int CmdPress(const std::string& ownerClass, const std::string& button, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    for (HWND dialog : OwnedDialogs(ownerClass)) {
      for (HWND child : Children(dialog)) {
        if (ClassOf(child) != "Button" || !IsWindowVisible(child)) continue;
        const int id = GetDlgCtrlID(child);
        // "#2" selects the button with ID 2. A lone "#" is too short to count as an ID, so it is
        // compared as button text.
        const bool byId = button.size() > 1 && button[0] == '#';
        // Text matching ignores mnemonic ampersands, so "Yes" presses "&Yes". A non-numeric ID
        // after '#' reads as 0.
        if (byId ? std::atoi(button.c_str() + 1) != id : WithoutMnemonic(WindowText(child)) != button) {
          continue;
        }
        std::printf("pressed=%s id=%d caption=%s\n", button.c_str(), id,
                    Escape(WindowText(dialog)).c_str());
        // Posting rather than sending keeps the probe from waiting on the dialog's handler. The
        // arguments have the shape of a click notification: the ID and BN_CLICKED in wParam, the
        // button's handle in lParam.
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(child));
        // Only the first matching button is pressed, searching dialogs in the order OwnedDialogs
        // returns them.
        return 0;
      }
    }
    if (GetTickCount() - start >= timeoutMs) break;
    Sleep(kPollMs);
  }
  std::printf("timeout: no button %s on a dialog owned by %s\n", button.c_str(),
              ownerClass.c_str());
  PrintTopWindows();
  return 1;
}

// Does not wait for the window. lParam is always 0, and the exit code is 1 when the window is
// missing or the post fails.
int CmdPost(const std::string& className, UINT message, WPARAM wParam) {
  HWND hwnd = FindTopWindow(className);
  if (hwnd == nullptr) {
    std::printf("no window of class %s\n", className.c_str());
    return 1;
  }
  return PostMessageA(hwnd, message, wParam, 0) ? 0 : 1;
}

// Threads of the window's process other than the window's own (the patch worker).
std::vector<DWORD> WorkerThreads(HWND hwnd) {
  DWORD pid = 0;
  const DWORD uiThread = GetWindowThreadProcessId(hwnd, &pid);
  std::vector<DWORD> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid && entry.th32ThreadID != uiThread) {
      threads.push_back(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  return threads;
}

// ResumeThread returns the previous suspend count, so looping until that count was at most 1
// undoes several suspensions, for example those left by repeated freezes.
void ResumeAll(const std::vector<DWORD>& threads) {
  for (DWORD id : threads) {
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    if (t == nullptr) continue;
    while (ResumeThread(t) > 1) {
    }
    CloseHandle(t);
  }
}

int CmdFreeze(const std::string& className, const std::string& file, ULONGLONG minSize,
              DWORD timeoutMs) {
  // Started before the program: first the window, then the file, polled tightly.
  const DWORD start = GetTickCount();
  // The window wait and the file wait share one start time, so TIMEOUT_MS bounds both together.
  HWND hwnd = WaitTopWindow(className, timeoutMs);
  if (hwnd == nullptr) {
    std::printf("timeout: no window of class %s\n", className.c_str());
    return 1;
  }
  // An empty FILE argument skips the size wait entirely.
  if (!file.empty()) {
    for (;;) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) &&
          ((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) >= minSize) {
        break;
      }
      if (GetTickCount() - start >= timeoutMs) {
        std::printf("timeout: %s did not reach %llu bytes\n", file.c_str(), minSize);
        return 1;
      }
      // Sleep(0) only yields instead of pausing 20 ms, so the threads are suspended very soon
      // after the file reaches SIZE.
      Sleep(0);
    }
  }
  // A thread stopped while it holds a lock that painting needs (the status lock, the
  // heap) would hang the window: make sure the window still paints, else try again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The snapshot is taken again on each attempt, so threads started since the last attempt are
    // included.
    const std::vector<DWORD> threads = WorkerThreads(hwnd);
    for (DWORD id : threads) {
      HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
      if (t == nullptr) continue;
      SuspendThread(t);
      CloseHandle(t);
    }
    DWORD_PTR result = 0;
    // The sent WM_TIMER returns only after the UI thread has handled it, within 1000 ms; success
    // proves the window still runs with the others suspended. The printed count includes listed
    // threads that could not be opened.
    if (SendMessageTimeoutA(hwnd, WM_TIMER, 1, 0, SMTO_BLOCK, 1000, &result)) {
      std::printf("frozen=%u\n", static_cast<unsigned>(threads.size()));
      return 0;
    }
    // On failure every listed thread is resumed and the freeze is retried after 3 ms, up to 50
    // times.
    ResumeAll(threads);
    Sleep(3);
  }
  std::printf("could not freeze the worker without blocking the window\n");
  return 1;
}

// Finds the window again and resumes the same set of threads: those of its process other than the
// UI thread.
int CmdThaw(const std::string& className) {
  HWND hwnd = FindTopWindow(className);
  if (hwnd == nullptr) {
    std::printf("no window of class %s\n", className.c_str());
    return 1;
  }
  ResumeAll(WorkerThreads(hwnd));
  return 0;
}

// Keeps FILE open the way another program might (reading, sharing reading and writing
// but not deletion, so it cannot be replaced meanwhile) until TRIGGER exists plus
// DELAY_MS, or for DELAY_MS when TRIGGER is "-".
int CmdHold(const std::string& file, const std::string& trigger, DWORD delayMs,
            DWORD timeoutMs) {
  // Leaving FILE_SHARE_DELETE out makes any attempt to delete or rename over the file fail while
  // the handle is open.
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: error %lu\n", file.c_str(), GetLastError());
    return 1;
  }
  std::printf("holding=%s\n", file.c_str());
  // Flushed so a caller reading the output sees "holding" before the wait begins.
  std::fflush(stdout);
  int rc = 0;
  if (trigger != "-") {
    const DWORD start = GetTickCount();
    // Polls every millisecond, so the release follows the trigger's appearance closely.
    while (GetFileAttributesA(trigger.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (GetTickCount() - start >= timeoutMs) {
        std::printf("timeout: %s did not appear\n", trigger.c_str());
        rc = 1;
        break;
      }
      Sleep(1);
    }
  }
  // DELAY_MS is also waited out after a timeout, before the file is released.
  Sleep(delayMs);
  CloseHandle(h);
  std::printf("released\n");
  return rc;
}

}  // namespace

// The buffer starts zeroed, so a failed lookup yields an empty string; names longer than 255
// characters are cut.
std::string ClassOf(HWND hwnd) {
  char name[256] = {};
  GetClassNameA(hwnd, name, sizeof name);
  return name;
}

std::string WindowText(HWND hwnd) {
  // WM_GETTEXT is carried across processes; the timeout keeps a hung window from hanging
  // the probe.
  char text[4096] = {};
  DWORD_PTR length = 0;
  if (SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, 2000, &length)) {
    // The copied length never exceeds the buffer minus its terminator.
    return std::string(text, length < sizeof text ? length : sizeof text - 1);
  }
  // Fallback for when the message fails or the window is hung.
  GetWindowTextA(hwnd, text, sizeof text);
  return text;
}

// Doubling the backslash keeps escapes unambiguous: a newline prints as \n, while a real backslash
// followed by n prints as \\n.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

int main(int argc, char** argv) {
  // Arguments after the program name; each command is chosen by its name and its exact argument
  // count.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0; text that is not a number
  // reads as 0.
  auto number = [](const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); };
  // Stays 2 unless a command matches.
  int rc = 2;
  if (args.size() == 3 && args[0] == "window") {
    rc = CmdWindow(args[1], number(args[2]));
  } else if (args.size() == 3 && args[0] == "dialogs") {
    rc = CmdDialogs(args[1], number(args[2]));
  } else if (args.size() == 4 && args[0] == "press") {
    rc = CmdPress(args[1], args[2], number(args[3]));
  } else if (args.size() == 4 && args[0] == "post") {
    rc = CmdPost(args[1], number(args[2]), number(args[3]));
  } else if (args.size() == 5 && args[0] == "freeze") {
    // SIZE is read with strtoull so that sizes beyond 32 bits survive.
    rc = CmdFreeze(args[1], args[2], std::strtoull(args[3].c_str(), nullptr, 0),
                   number(args[4]));
  } else if (args.size() == 5 && args[0] == "hold") {
    rc = CmdHold(args[1], args[2], number(args[3]), number(args[4]));
  } else if (args.size() == 2 && args[0] == "load") {
    // A program without any guard: the system's default search finds the library.
    HMODULE module = LoadLibraryA(args[1].c_str());
    // Reports whether the library loaded; the exit code is 0 either way.
    std::printf("loaded=%d\n", module != nullptr ? 1 : 0);
    rc = 0;
  } else if (args.size() == 2 && args[0] == "thaw") {
    rc = CmdThaw(args[1]);
  } else if (args.size() == 6 && args[0] == "resource") {
    // TYPE is passed through as text, while ID and LANG are parsed as numbers.
    rc = UpdateProgramResource(args[1], args[2], static_cast<int>(number(args[3])),
                               static_cast<int>(number(args[4])), args[5])
             ? 0
             : 1;
  } else if ((args.size() == 6 || args.size() == 7) && args[0] == "render") {
    // The seventh argument selects flat rendering only when it is exactly "flat".
    const bool flat = args.size() == 7 && args[6] == "flat";
    rc = RenderExpected(args[1], args[2], std::atoi(args[3].c_str()), args[4], args[5], flat)
             ? 0
             : 1;
  } else if (args.size() == 1 && args[0] == "codepage") {
    std::printf("acp=%u oemcp=%u\n", GetACP(), GetOEMCP());
    rc = 0;
  } else if (args.size() == 2 && args[0] == "open-write") {
    // Sharing everything means only a handle held without shared writing makes this open fail; the
    // error number is printed and the exit code is still 0.
    HANDLE h = CreateFileA(args[1].c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("error=%lu\n", GetLastError());
    } else {
      std::printf("opened\n");
      CloseHandle(h);
    }
    rc = 0;
  } else {
    std::fputs(kUsage, stderr);
  }
  // Flushed so every key=value line is written before the process exits.
  std::fflush(stdout);
  return rc;
}
