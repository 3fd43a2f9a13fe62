/*
 * Formats and draws a one-line progress bar on a stream, with report lines printed above it.
 * FormatProgressLine builds each frame from CProgressFigures, and CProgressDisplay redraws it in
 * place after a carriage return. It erases with an ANSI erase-line escape when m_escapes is set
 * and by writing spaces otherwise. Members that write or read the lines hold m_lock, so lines and
 * frames from different threads do not interleave; EraseLocked expects it held. Line records every
 * report line for LastLine and Lines, even when nothing is printed. Pause hides the bar and drops
 * frames until Resume.
 */
#include "cli/progress_display.h"

#include <algorithm>
#include <cmath>

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Below 1 KiB the exact count is shown; otherwise the value is divided down to the largest unit
  // up to TiB with about three digits: 1536 gives "1.50 KiB", 150000 gives "146 KiB".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text,
                value < 10.0    ? "%.2f %s"
                : value < 100.0 ? "%.1f %s"
                                : "%.0f %s",
                value, kUnits[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  // Rounded up, so 0.2 s shows 0:01 and zero or less shows 0:00; 3725 s gives "1:02:05".
  const uint64_t s = seconds <= 0.0 ? 0 : static_cast<uint64_t>(std::ceil(seconds));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

std::string FormatProgressLine(const CProgressFigures& f, size_t width) {
  // A zero total gives an empty bar at 0%; done beyond the total is clamped to 100%.
  const double ratio =
      f.total == 0 ? 0.0 : std::min(1.0, static_cast<double>(f.done) / static_cast<double>(f.total));
  const int percent = static_cast<int>(std::floor(ratio * 100.0));
  constexpr int kBarCells = 24;
  // Floored: 50 of 200 done gives 25% and 6 of the 24 cells.
  const int filled = static_cast<int>(std::floor(ratio * kBarCells));
  std::string line = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '.') + "]";
  char number[64];
  std::snprintf(number, sizeof number, " %3d%%", percent);
  line += number;
  // A negative filesDone leaves the file count out.
  if (f.filesDone >= 0) {
    std::snprintf(number, sizeof number, "  %lld/%lld files", static_cast<long long>(f.filesDone),
                  static_cast<long long>(f.filesTotal));
    line += number;
  }
  line += "  " + FormatBytes(f.done) + " / " + FormatBytes(f.total);
  // Speed counts only bytes since the baseline and appears after kSpeedAfterSeconds; time left is
  // bytes left over speed, e.g. 100 MiB at 10 MiB/s gives 0:10.
  if (f.seconds >= kSpeedAfterSeconds && f.done > f.baseline) {
    const double speed = static_cast<double>(f.done - f.baseline) / f.seconds;
    line += "  " + FormatBytes(static_cast<uint64_t>(speed)) + "/s";
    if (f.total > f.done) {
      line += "  " + FormatDuration(static_cast<double>(f.total - f.done) / speed) + " left";
    }
  }
  std::string text = f.status;
  // Only the status's first line is kept, with trailing spaces trimmed.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty()) line += "  " + text;
  if (line.size() > width) line.resize(width);
  return line;
}

void CProgressDisplay::EraseLocked() {
  if (!m_shown) return;
  if (m_escapes) {
    std::fputs("\r\033[K", m_bar);
  } else {
    std::fputc('\r', m_bar);
    // Without escapes, the last frame is blanked by its own length in spaces.
    std::fputs(std::string(m_last.size(), ' ').c_str(), m_bar);
    std::fputc('\r', m_bar);
  }
  std::fflush(m_bar);
  m_shown = false;
}

void CProgressDisplay::Line(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_lines.push_back(text);
  // With no report stream, lines are only recorded.
  if (m_report == nullptr) return;
  // The bar is erased first so the line starts in the first column; the next Update draws the bar
  // again below it.
  if (m_bar != nullptr) EraseLocked();
  std::fwrite(text.data(), 1, text.size(), m_report);
  std::fputc('\n', m_report);
  std::fflush(m_report);
}

void CProgressDisplay::Update(const CProgressFigures& figures) {
  if (m_bar == nullptr) return;
  std::lock_guard<std::mutex> hold(m_lock);
  // While paused, frames are dropped.
  if (m_paused) return;
  // Leave the last column free: a full line would wrap on some terminals.
  const std::string line = FormatProgressLine(figures, m_width > 1 ? m_width - 1 : m_width);
  if (m_escapes) {
    std::fputs("\r\033[K", m_bar);
    std::fputs(line.c_str(), m_bar);
    m_last = line;
  } else {
    // Blanks over whatever the longer previous frame left.
    std::string padded = line;
    // Padding is needed only while a frame shows; after an erase the line is already blank.
    if (m_shown && padded.size() < m_last.size()) padded.resize(m_last.size(), ' ');
    std::fputc('\r', m_bar);
    std::fputs(padded.c_str(), m_bar);
    m_last = padded;
  }
  std::fflush(m_bar);
  m_shown = true;
}

void CProgressDisplay::Finish() {
  if (m_bar == nullptr) return;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_shown) {
    // The newline leaves the last frame on screen and moves output below it.
    std::fputc('\n', m_bar);
    std::fflush(m_bar);
    m_shown = false;
  }
}

void CProgressDisplay::Pause() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_bar != nullptr) EraseLocked();
  m_paused = true;
}

void CProgressDisplay::Resume() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Nothing is redrawn here; the next Update draws the bar again.
  m_paused = false;
}

std::string CProgressDisplay::LastLine() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lines.empty() ? std::string() : m_lines.back();
}

std::vector<std::string> CProgressDisplay::Lines() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lines;
}
