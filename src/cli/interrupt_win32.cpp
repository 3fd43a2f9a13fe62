#include <windows.h>

#include <cstdio>
#include <string>

#include "cli/interrupt.h"
#include "platform/platform.h"

namespace {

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
  const std::string text = std::string("\nmrpatch: ") + kInterruptedText + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // At once, without running destructors under the other threads; 130 as for SIGINT.
  TerminateProcess(GetCurrentProcess(), 128 + 2);
  return TRUE;
}

}  // namespace

void HandleInterruptions() { SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }
