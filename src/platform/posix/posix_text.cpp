// Names and arguments on POSIX systems, where file names are bytes and UTF-8 is the norm.

#include <unistd.h>

#include "base/utf8.h"
#include "platform/log_file.h"
#include "platform/platform.h"
#include "platform/unfinished_files.h"

CResult NameFromPackage(const std::string& bytes, bool isUtf8, std::string* utf8) {
  // The bytes are kept unchanged; they are checked only when the package marks the name as UTF-8.
  if (isUtf8 && !IsValidUtf8(bytes)) {
    return CResult::Error(EError::kInvalidArgument,
                          EscapedBytes(bytes) + ": the name is marked UTF-8 but is not UTF-8");
  }
  *utf8 = bytes;
  return CResult::Ok();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // argv[0], the program's name, is skipped; with argc 0 the list is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

char NativeSeparator() { return '/'; }

bool RemoveFileNow(const std::string& path) { return unlink(path.c_str()) == 0; }

// Mode "w" truncates a file that already exists.
std::FILE* CreateLogFile(const std::string& path) { return std::fopen(path.c_str(), "w"); }
