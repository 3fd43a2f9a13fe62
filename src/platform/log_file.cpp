#include "platform/log_file.h"

CLogFileTrace::~CLogFileTrace() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_file != nullptr) std::fclose(m_file);
}

bool CLogFileTrace::Open(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_file != nullptr) std::fclose(m_file);
  // Text mode: lines end the way the system's editors expect ("\r\n" on Windows).
  m_file = CreateLogFile(path);
  m_path = m_file != nullptr ? path : std::string();
  return m_file != nullptr;
}

bool CLogFileTrace::IsOpen() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_file != nullptr;
}

std::string CLogFileTrace::Path() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_path;
}

void CLogFileTrace::Line(const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    WriteLocked(text);
  }
  m_next.Line(text);
}

void CLogFileTrace::Note(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  WriteLocked(text);
}

void CLogFileTrace::WriteLocked(const std::string& text) {
  if (m_file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), m_file);
  std::fputc('\n', m_file);
  // A failed write (a full disk) is not worth failing the run for: the log stays short.
  std::fflush(m_file);
}
