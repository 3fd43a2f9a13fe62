#pragma once

// The console view of a long operation (a patch run, a package build): a one-line
// progress bar on standard error (percentage, files and bytes done and to do, speed,
// time remaining and the current status text), redrawn in place, and the report's lines
// on standard output. Report lines and questions clear the bar first, so that nothing is
// written over it; the bar comes back on the next update.
//
// The bar is drawn only on a terminal. On a terminal that takes no escape codes
// (TERM=dumb, the Windows console) it is redrawn with a carriage return and blanks.
//
// Threads: Line() runs on the worker thread, Update() and Finish() on the main thread,
// Pause() and Resume() around a question on the worker thread; one lock orders them.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

// "512 B", "1.5 KiB", "12.3 MiB", "2.00 GiB".
std::string FormatBytes(uint64_t bytes);
// "0:07", "12:34", "1:02:03".
std::string FormatDuration(double seconds);

// What one frame of the bar shows.
struct CProgressFigures {
  uint64_t done = 0;
  uint64_t total = 0;     // 0: nothing to measure yet (shows 0 %)
  double seconds = 0.0;   // since the measured work began
  uint64_t baseline = 0;  // of done, counted before the measured work began
  int64_t filesDone = -1; // -1: no file count shown
  int64_t filesTotal = 0;
  std::string status;     // only its first line is shown
};

// The speed is (done - baseline) / seconds. It (and from it the time remaining) is shown
// only after this long: the first frames measure start-up, not throughput.
constexpr double kSpeedAfterSeconds = 1.0;

// One bar line, at most `width` columns.
std::string FormatProgressLine(const CProgressFigures& figures, size_t width);

class CProgressDisplay : public CTrace {
 public:
  // `bar` null: no bar is drawn. `report` null: report lines are kept (LastLine,
  // Lines) but not printed. `escapes`: the terminal understands "erase line".
  CProgressDisplay(FILE* bar, FILE* report, size_t width, bool escapes = true)
      : m_bar(bar), m_report(report), m_width(width), m_escapes(escapes) {}

  void Line(const std::string& text) override;
  void Update(const CProgressFigures& figures);
  // Leaves the last bar on its own line.
  void Finish();
  void Pause();
  void Resume();
  // The last report line written, for the closing error message.
  std::string LastLine();
  // Every report line so far.
  std::vector<std::string> Lines();

 private:
  void EraseLocked();

  FILE* m_bar;
  FILE* m_report;
  size_t m_width;
  bool m_escapes;
  std::mutex m_lock;
  bool m_shown = false;
  bool m_paused = false;
  std::string m_last;
  std::vector<std::string> m_lines;
};
