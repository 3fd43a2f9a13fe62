// The main window's messages: repaint timer, painting, dragging by any point, Quit, the
// run's result and clean-up.

#include "app/mr_client_startup.h"
#include "app/resource_ids.h"

namespace {

constexpr UINT_PTR kRepaintTimer = 1;
constexpr UINT kRepaintPeriodMs = 333;
constexpr wchar_t kResultCaption[] = L"MRPatch";
constexpr char kCompletedText[] = " Patch is completed.";
constexpr char kFailedText[] = " Patch is failed.";
constexpr wchar_t kCompletedBox[] = L" Patch is completed.";
constexpr wchar_t kFailedBox[] = L" Patch is failed.";

}  // namespace

LRESULT CALLBACK CMRClientStartup::WindowProc(HWND hwnd, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  return GetInstance().OnMessage(hwnd, message, wParam, lParam);
}

LRESULT CMRClientStartup::OnMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      SetTimer(hwnd, kRepaintTimer, kRepaintPeriodMs, nullptr);
      return 0;

    case WM_PAINT:
      OnPaintRequest(hwnd);
      return 0;

    case WM_TIMER: {
      // Nothing invalidates the window when the status changes: the timer repaints it.
      HDC dc = GetDC(hwnd);
      if (dc != nullptr) {
        Paint(dc);
        ReleaseDC(hwnd, dc);
      }
      return 0;
    }

    case WM_NCHITTEST: {
      // A press anywhere on the surface counts as a press on a caption, so the window is
      // dragged by any point. The Quit button is a child and answers its own hit tests.
      const LRESULT hit = DefWindowProcW(hwnd, message, wParam, lParam);
      return hit == HTCLIENT ? HTCAPTION : hit;
    }

    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_QUIT) OnQuit(hwnd);
      return 0;

    case WM_CLOSE:
      // The system's close command ends the program like Quit.
      OnQuit(hwnd);
      return 0;

    case WM_DESTROY:
      OnDestroy(hwnd);
      return 0;

    case kResultMessage:
      OnResult(hwnd, wParam);
      return DefWindowProcW(hwnd, message, wParam, lParam);

    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void CMRClientStartup::OnPaintRequest(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (dc == nullptr) return;
  if (m_hSkinBitmap != nullptr && m_hMemDC == nullptr) {
    HDC memory = CreateCompatibleDC(dc);
    if (memory != nullptr) {
      m_hOldBitmap = SelectObject(memory, m_hSkinBitmap);
      m_hMemDC = memory;
    }
  }
  Paint(dc);
  EndPaint(hwnd, &ps);
}

void CMRClientStartup::OnDestroy(HWND hwnd) {
  KillTimer(hwnd, kRepaintTimer);
  if (m_hMemDC != nullptr) {
    SelectObject(m_hMemDC, m_hOldBitmap);
    DeleteDC(m_hMemDC);
    m_hMemDC = nullptr;
    m_hOldBitmap = nullptr;
  }
  if (m_hSkinBitmap != nullptr) {
    DeleteObject(m_hSkinBitmap);
    m_hSkinBitmap = nullptr;
  }
  PostQuitMessage(0);
}

void CMRClientStartup::OnResult(HWND hwnd, WPARAM wParam) {
  // After a quit the worker still posts its result as it stops; nobody waits for a box.
  if (m_quitting) return;
  // The timer keeps repainting while the box is open: with m_completed set first, the
  // window behind the box already shows the full bar and "Patch Complete."; after a
  // failure the status line shows the run's reason, which it left as its status text.
  if (wParam == kResultCompleted) {
    m_completed = true;
    ProgramLog().Note("Install folder: " + g_installFolder);
    ProgramLog().Note(std::string("Result:") + kCompletedText);
    MessageBoxW(hwnd, kCompletedBox, kResultCaption, MB_OK);
    DestroyWindow(hwnd);
  } else if (wParam == kResultFailed) {
    ProgramLog().Note("Install folder: " + g_installFolder);
    ProgramLog().Note(std::string("Result:") + kFailedText + " " + m_run.Status().GetText());
    MessageBoxW(hwnd, kFailedBox, kResultCaption, MB_OK);
    DestroyWindow(hwnd);
  }
  // Any other value is not a result: ignored, the window stays.
}

void CMRClientStartup::OnQuit(HWND hwnd) {
  // First the run: a flag, so from this instant the worker starts no file and replaces
  // nothing more.
  const bool running = !m_run.ResultPosted();
  if (running) m_run.RequestStop();
  m_quitting = true;
  // Then the window leaves the screen at once: it keeps an empty region, so it shows
  // nothing and takes no input. Hiding, destroying or moving it out of every screen may
  // wait for a window manager's answer (two seconds under Wine without one); the system
  // destroys it with the process instead, which ends as soon as the run has stopped
  // (CPatchRun::FinishOrExit).
  SetWindowRgn(hwnd, CreateRectRgn(0, 0, 0, 0), TRUE);  // the window owns the region
  if (running) ProgramLog().Note("Quit during the run: stopping it.");
  KillTimer(hwnd, kRepaintTimer);
  PostQuitMessage(0);
}
