#pragma once

// What `mrpatch embed` needs from the operating system; the patcher itself is written by
// build/patcher_writer.h the same way everywhere.

#include <string>

#include "platform/platform.h"

// The program copied when none is named: the running mrpatch on Linux, MRManualPatch.exe
// beside mrpatch.exe on Windows. Empty when it cannot be found.
std::string DefaultEmbedProgram();

// Lets the finished patcher at `path` be run (POSIX permissions; nothing on Windows).
CResult MakeExecutable(const std::string& path);
