#pragma once

#include <string>

#include "platform/platform.h"

// The one conversion from errno to a result: "<context>: <system message>", with the
// portable kind of the error and errno kept as the OS code.
CResult PosixError(const std::string& context, int err);
EError PosixErrorKind(int err);

// Renames `from` to `to` unless `to` exists (errno EEXIST then). With `kernelCheck` the
// kernel checks and renames in one step (renameat2 RENAME_NOREPLACE) where the file system
// can; without it, or where it cannot, a check and a plain rename. Returns 0 or -1.
int PosixRenameNoReplace(const char* from, const char* to, bool kernelCheck);
