#pragma once

// The command-line front end's side of the user interface: questions on the terminal,
// and the result hand-over to the waiting main thread.
//
// The mismatch question is answered by --yes / --no when given; otherwise it is asked on
// the terminal, and with no terminal on standard input the answer is No. Each mismatch
// is reported on standard error with what is known about it (the file, the digest found,
// the digest expected) and what happens next (left out, or the patch stops before
// anything is written). The folder question is asked only on a terminal.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

class CProgressDisplay;

class CTerminalUi : public CUserInterface {
 public:
  enum class EAnswer { kAsk, kYes, kNo };
  // Describes the archive `name` that differs, in one line ("char1.pkg: installed index
  // digest ..., the package expects ...").
  using CDescribe = std::function<std::string(const std::string& name)>;

  // `display`, when given, is paused while a question is on the terminal. `quiet` drops
  // the warnings (errors are still written).
  explicit CTerminalUi(EAnswer answer, CProgressDisplay* display = nullptr,
                       CDescribe describe = CDescribe(), bool quiet = false)
      : m_answer(answer), m_display(display), m_describe(std::move(describe)), m_quiet(quiet) {}

  bool AskYesNo(WindowHandle owner, const std::string& text, const std::string& caption) override;
  std::string ChooseFolder(WindowHandle owner, const std::string& title) override;
  void PostResult(WindowHandle window, uint32_t message, uintptr_t wParam) override;

  // Waits up to `milliseconds` for the result; true when it has arrived.
  bool WaitForResult(int milliseconds, uintptr_t* wParam);

  // After the run: the archives left out at the question, in the order asked, and
  // whether the run stopped at one.
  std::vector<std::string> LeftOut() const;
  bool StoppedAtQuestion() const;

 private:
  EAnswer m_answer;
  CProgressDisplay* m_display;
  CDescribe m_describe;
  bool m_quiet;
  mutable std::mutex m_lock;
  std::condition_variable m_arrived;
  bool m_posted = false;
  uintptr_t m_wParam = 0;
  std::vector<std::string> m_leftOut;
  bool m_stopped = false;
};
