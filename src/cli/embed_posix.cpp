/*
 * The POSIX side of embed: the running mrpatch is the default program, and the written patcher
 * gets mode 0755.
 */
#include <sys/stat.h>

#include "cli/embed.h"
#include "platform/posix/posix_error.h"

std::string DefaultEmbedProgram() { return SelfExecutablePath(); }

CResult MakeExecutable(const std::string& path) {
  if (chmod(path.c_str(), 0755) != 0) return PosixError(path + ": cannot make it executable", errno);
  return CResult::Ok();
}
