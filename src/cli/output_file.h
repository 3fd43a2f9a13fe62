#pragma once

// The output of `mrpatch build` and `mrpatch embed`: a file, or standard output for "-".
//
// A command never replaces anything but a regular file, and replaces an existing one only
// when asked to (--force): a typing slip cannot turn a device, a link or a folder into a
// package. Nor is an output ever one of the command's inputs (the same file, by any name,
// or a place inside an input folder), --force or not: the command would destroy what it
// reads. For "-" the command writes into a private temporary folder, and Finish copies
// the result to standard output, which must not be a terminal: the output is binary.

#include <string>
#include <vector>

#include "platform/platform.h"

class COutputFile {
 public:
  COutputFile(CFileSystem& files, std::string output, bool force);
  // Removes the private temporary folder, if any.
  ~COutputFile();
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  // The command reads `path`, a file: the output must not be it.
  void AddInputFile(const std::string& path) { m_inputFiles.push_back(path); }
  // The command reads the folder `path`: the output must not be it or lie inside it.
  void AddInputFolder(const std::string& path) { m_inputFolders.push_back(path); }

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
  std::vector<std::string> m_inputFiles;
  std::vector<std::string> m_inputFolders;
};
