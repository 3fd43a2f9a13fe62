/*
 * Carries out the terminal front end's questions and the hand-over of the run's result. AskYesNo
 * settles each mismatch from the fixed answer, from standard input, or as No when there is no
 * terminal; it pauses the progress display around its writes and records the outcome under the
 * lock. PostResult and WaitForResult pass one value to the waiting thread through the same lock
 * and condition variable.
 */
#include "cli/terminal_ui.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/progress_display.h"
#include "cli/terminal.h"

namespace {

std::string ReadAnswerLine() {
  std::string line;
  // End of input or a failed read gives an empty answer, which AskYesNo takes as No and
  // ChooseFolder returns as a cancel; trailing carriage returns and blanks are dropped, so "y\r"
  // still counts as yes.
  if (!std::getline(std::cin, line)) return std::string();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

const char kNothingWritten[] = "the patch stops; nothing was written";

}  // namespace

bool CTerminalUi::AskYesNo(WindowHandle, const std::string& text, const std::string& caption) {
  const std::string detail =
      m_describe ? m_describe(caption)
                 : caption + ": not the version the package was made for";
  bool yes = false;
  if (m_answer == EAnswer::kYes) {
    if (!m_quiet) {
      if (m_display != nullptr) m_display->Pause();
      std::cerr << "mrpatch: warning: " << detail << "; left out (--yes)\n" << std::flush;
      if (m_display != nullptr) m_display->Resume();
    }
    yes = true;
  } else if (m_answer == EAnswer::kNo || !StdinIsTerminal()) {
    if (m_display != nullptr) m_display->Pause();
    std::cerr << "mrpatch: " << detail << "; " << kNothingWritten
              << (m_answer == EAnswer::kNo ? " (--no)"
                                           : " (no terminal to ask; --yes leaves such archives out)")
              << "\n"
              << std::flush;
    if (m_display != nullptr) m_display->Resume();
  } else {
    if (m_display != nullptr) m_display->Pause();
    // The question keeps the program's own words; the report line above it says why.
    std::cerr << "mrpatch: " << detail << "\n" << caption << "\n" << text << " [y/N] " << std::flush;
    const std::string answer = ReadAnswerLine();
    yes = answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
    if (yes) {
      if (!m_quiet) std::cerr << "mrpatch: warning: " << caption << ": left out\n";
    } else {
      std::cerr << "mrpatch: " << caption << ": " << kNothingWritten << "\n";
    }
    std::cerr << std::flush;
    if (m_display != nullptr) m_display->Resume();
  }
  // Recorded under the lock that LeftOut and StoppedAtQuestion also take; each No sets the stop
  // flag and each Yes appends the caption, so a caption asked twice appears twice.
  std::lock_guard<std::mutex> hold(m_lock);
  if (yes) {
    m_leftOut.push_back(caption);
  } else {
    m_stopped = true;
  }
  return yes;
}

std::string CTerminalUi::ChooseFolder(WindowHandle, const std::string& title) {
  if (!StdinIsTerminal()) return std::string();
  if (m_display != nullptr) m_display->Pause();
  std::cerr << title << " (install folder, empty to cancel): " << std::flush;
  std::string folder = ReadAnswerLine();
  if (m_display != nullptr) m_display->Resume();
  return folder;
}

void CTerminalUi::PostResult(WindowHandle, uint32_t, uintptr_t wParam) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_posted = true;
  m_wParam = wParam;
  m_arrived.notify_all();
}

bool CTerminalUi::WaitForResult(int milliseconds, uintptr_t* wParam) {
  std::unique_lock<std::mutex> hold(m_lock);
  // The predicate also covers a result posted before the wait began and spurious wake-ups;
  // m_posted is never reset, so later waits return at once with the same value.
  m_arrived.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return m_posted; });
  if (m_posted) *wParam = m_wParam;
  return m_posted;
}

std::vector<std::string> CTerminalUi::LeftOut() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_leftOut;
}

bool CTerminalUi::StoppedAtQuestion() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_stopped;
}
