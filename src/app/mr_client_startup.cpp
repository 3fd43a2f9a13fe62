#include "app/mr_client_startup.h"

#include <ctime>
#include <memory>

#include "app/resource_ids.h"
#include "app/window_ui.h"
#include "platform/log_file.h"
#include "platform/platform.h"

namespace {

constexpr wchar_t kClassName[] = L"MR_ManualPatch";
constexpr int kWindowLeft = 100;
constexpr int kWindowTop = 100;
constexpr int kQuitWidth = 18;
constexpr int kQuitHeight = 16;
constexpr int kExitNoWindow = 3;

// The run's platform: Win32 files, registry, threads, message boxes and the folder
// browser owned by the main window, the package resource, and trace lines that go to
// standard output and to the log file. Built before the application object, so it is
// destroyed after it.
const CPlatform& ProgramPlatform() {
  static CWindowUi ui;
  static std::unique_ptr<CPackageSource> package = NewEmbeddedPackageSource();
  static const CPlatform platform{DefaultFileSystem(), DefaultSettings(), &ui,
                                  package.get(),       DefaultThreads(),  &ProgramLog()};
  return platform;
}

}  // namespace

CLogFileTrace& ProgramLog() {
  static CLogFileTrace log(*DefaultTrace());
  return log;
}

void OpenProgramLog() {
  const std::string folder = TemporaryFolder();
  if (folder.empty() || !ProgramLog().Open(folder + kLogFileName)) return;
  char when[64] = "";
  const std::time_t now = std::time(nullptr);
  if (const std::tm* local = std::localtime(&now)) {
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local);
  }
  ProgramLog().Note(std::string("MRManualPatch ") + MRPATCH_VERSION_TEXT + ", run started " +
                    when);
  ProgramLog().Note("Program: " + SelfExecutablePath());
}

CMRClientStartup& CMRClientStartup::GetInstance() {
  // Built on the first call (thread-safe), destroyed at process exit.
  static CMRClientStartup instance;
  return instance;
}

CMRClientStartup::CMRClientStartup() : m_run(ProgramPlatform()) {}

CMRClientStartup::~CMRClientStartup() {
  if (m_hSkinBitmap != nullptr) {
    DeleteObject(m_hSkinBitmap);
    m_hSkinBitmap = nullptr;
  }
  // m_run is destroyed next; the run has ended by now (see FinishOrExit in Run).
}

int CMRClientStartup::Run(HINSTANCE instance) {
  m_hInstance = instance;
  OpenProgramLog();

  // Without the skin the window still works, painted in flat colours.
  if (m_hSkinBitmap == nullptr) {
    m_hSkinBitmap = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(IDB_SKIN));
    m_hMemDC = nullptr;
    m_hOldBitmap = nullptr;
  }

  WNDCLASSW windowClass = {};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &CMRClientStartup::WindowProc;
  windowClass.hInstance = m_hInstance;
  windowClass.hIcon = LoadIconW(m_hInstance, MAKEINTRESOURCEW(IDI_PROGRAM));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kClassName;
  RegisterClassW(&windowClass);  // a failure shows as the window not being created

  m_hWnd = CreateWindowExW(0, kClassName, kClassName,
                           WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | WS_SYSMENU, kWindowLeft,
                           kWindowTop, m_width, m_height, nullptr, nullptr, m_hInstance,
                           nullptr);
  if (m_hWnd == nullptr) return kExitNoWindow;

  HWND quit = CreateWindowExW(0, L"BUTTON", L"Quit", WS_CHILD | WS_VISIBLE | BS_FLAT | BS_BITMAP,
                              m_width - 20, 2, kQuitWidth, kQuitHeight, m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_QUIT)),
                              m_hInstance, nullptr);
  // The button's face stays loaded until the process ends.
  HBITMAP face = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(IDB_QUIT_BUTTON));
  if (quit != nullptr && face != nullptr) {
    SendMessageW(quit, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(face));
  }

  ShowWindow(m_hWnd, SW_SHOW);
  UpdateWindow(m_hWnd);  // first paint now: creates the memory context with the skin

  if (!m_run.Start(m_hWnd, kResultMessage)) return kExitNoWindow;

  MSG message = {};
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) {
      message.wParam = 0;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // The window is gone. A worker that has not posted its result is still running: end
  // the process here without destructors (see the header).
  m_run.FinishOrExit(0);
  return static_cast<int>(message.wParam);
}
