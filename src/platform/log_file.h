#pragma once

// CLogFileTrace: trace lines kept in a log file as well as passed on. A windowed program's
// standard output goes nowhere, so this file is what support asks a player for. Opening
// replaces the file (it holds one run), and every line is flushed at once, so a process
// that ends abruptly still leaves every line written before.
//
// Thread-safe.

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

// Creates a new, empty log file at `path` for writing in text mode, or null. Windows: a
// leftover under the name (a link planted there included) is removed first and the file
// is created exclusively, never through a reparse point, and must be a regular file with
// one name. Elsewhere the file is created or truncated. Implemented once per system.
std::FILE* CreateLogFile(const std::string& path);

class CLogFileTrace : public CTrace {
 public:
  // Lines go on to `next` (not owned; it outlives this object) in any case.
  explicit CLogFileTrace(CTrace& next) : m_next(next) {}
  ~CLogFileTrace() override;
  CLogFileTrace(const CLogFileTrace&) = delete;
  CLogFileTrace& operator=(const CLogFileTrace&) = delete;

  // Makes a new file at `path` (CreateLogFile). False when it cannot be written; lines then
  // go on to `next` only.
  bool Open(const std::string& path);
  bool IsOpen() const;
  // The file's path; empty when none is open.
  std::string Path() const;

  // A trace line: to the file and to `next`.
  void Line(const std::string& text) override;
  // A line for the file only (when it was opened, what it ended with), not a trace line.
  void Note(const std::string& text);

 private:
  void WriteLocked(const std::string& text);

  CTrace& m_next;
  mutable std::mutex m_lock;  // guards the file and the path
  std::FILE* m_file = nullptr;
  std::string m_path;
};
