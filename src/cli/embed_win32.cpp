/*
 * The Windows side of embed: the default program is MRManualPatch.exe in the running program's
 * folder, or the bare name when the path has no separator. Nothing needs to be made executable.
 */
#include "cli/embed.h"

std::string DefaultEmbedProgram() {
  const std::string self = SelfExecutablePath();
  if (self.empty()) return std::string();
  const size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) +
         "MRManualPatch.exe";
}

CResult MakeExecutable(const std::string&) { return CResult::Ok(); }
