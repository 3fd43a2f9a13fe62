#pragma once

// CMRClientStartup: the Windows program. The one process-wide object that owns the main
// window's resources (skin bitmap, memory device context) and the patch run, built by
// WinMain, driven by the window procedure and drawn by Paint. User-interface thread only;
// the worker thread receives the run object's address, never this object.
//
// Ending the program. The result box destroys the window when it is closed, and its
// WM_DESTROY posts the quit message. The Quit button and the system's close command
// (OnQuit) first ask the run to stop, then take the window off the screen at once (an
// empty window region: hiding or destroying it may wait for a window manager's answer,
// for two seconds under Wine without one) and post the quit message themselves; the
// system destroys the window with the process. When the message loop has ended, Run
// calls m_run.FinishOrExit(0):
//  - when the worker has posted its result, the run is over: FinishOrExit waits for the
//    worker thread (it only releases its locals by then) and the program returns 0
//    normally, destructors included;
//  - when it has not (the user quit mid-run), the worker stops at its next safe point
//    (between bounded writes, before a replacement), starting no new file and replacing
//    nothing more, and removes its temporary files; FinishOrExit gives it a short grace
//    for that, waits for a replacement already under way, and ends the process with exit
//    code 0 without running any destructor, so nothing is destroyed under a worker that
//    did not get there (the files it was still writing are removed first, when that is
//    quick). Files in the install folder are each either old or new; a ".temp_" file left
//    behind is removed or rewritten by the next run.
//
// The run's trace lines also go to the log file kLogFileName in the user's temporary
// folder (%TEMP%), replaced by every run, with what the run ended with.

#include <windows.h>

#include "app/window_layout.h"
#include "platform/log_file.h"
#include "run/patch_run.h"

// The log file's name, in the user's temporary folder.
constexpr char kLogFileName[] = "MRPatch.log";

// The program's log: the run's trace lines, to standard output and to the log file.
CLogFileTrace& ProgramLog();
// Opens the log file (replacing the last run's) and notes the program and the time.
void OpenProgramLog();

class CMRClientStartup {
 public:
  // The single instance, built on the first call with the Win32 platform.
  static CMRClientStartup& GetInstance();
  virtual ~CMRClientStartup();
  CMRClientStartup(const CMRClientStartup&) = delete;
  CMRClientStartup& operator=(const CMRClientStartup&) = delete;

  // The body of WinMain: loads the skin, registers the window class, creates the window
  // and its Quit button, starts the run and runs the message loop. Returns the process
  // exit code: 0 after the window was destroyed, 3 when the window or the worker thread
  // could not be created.
  int Run(HINSTANCE instance);

  // Window procedure of the class "MR_ManualPatch".
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  // Paints the whole client area on `dc`: skin (or flat colours), bar, percentage and the
  // first status line. The font selected in `dc` before the call is selected again.
  void Paint(HDC dc);

 private:
  CMRClientStartup();
  LRESULT OnMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnPaintRequest(HWND hwnd);
  void OnDestroy(HWND hwnd);
  void OnResult(HWND hwnd, WPARAM wParam);
  // Quit button or the system's close command: hide the window, stop the run, destroy.
  void OnQuit(HWND hwnd);

  // Fields, in their fixed order.
  HINSTANCE m_hInstance = nullptr;
  HWND m_hWnd = nullptr;
  int m_width = kWindowWidth;
  int m_height = kWindowHeight;
  HBITMAP m_hSkinBitmap = nullptr;
  HDC m_hMemDC = nullptr;        // created at the first paint request; holds the skin
  HGDIOBJ m_hOldBitmap = nullptr;  // what the skin displaced from m_hMemDC
  bool m_completed = false;      // the run reported completion: paint "Patch Complete."
  CPatchRun m_run;

  // Additions of this implementation.
  bool m_quitting = false;  // Quit was clicked: the program is ending, results are ignored
};
