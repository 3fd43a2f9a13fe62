#pragma once

// The output of `mrpatch build` and `mrpatch embed`: a file, or standard output for "-".
//
// A command never replaces anything but a regular file, and replaces an existing one only
// when asked to (--force): a typing slip cannot turn a device, a link or a folder into a
// package. For "-" the command writes into a private temporary folder, and Finish copies
// the result to standard output.

#include <string>

#include "platform/platform.h"

class COutputFile {
 public:
  COutputFile(CFileSystem& files, std::string output, bool force);
  // Removes the private temporary folder, if any.
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  // Checks the output before anything is written; for "-", makes the temporary folder.
  CResult Prepare();
  // Where the command writes its result (the output itself, or a file in the temporary
  // folder for "-"). Valid after Prepare.
  const std::string& WritePath() const { return m_writePath; }
  bool ToStandardOutput() const { return m_output == "-"; }
  // What to call the output in messages: its path, or "standard output".
  std::string Name() const { return ToStandardOutput() ? "standard output" : m_output; }
  // After the command wrote WritePath: for "-", copies it to standard output.
  CResult Finish();

 private:
  CFileSystem& m_files;
  std::string m_output;
  bool m_force;
  std::string m_temporaryFolder;
  std::string m_writePath;
};
