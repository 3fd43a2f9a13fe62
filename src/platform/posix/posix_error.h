#pragma once

#include <string>

#include "platform/platform.h"

// The one conversion from errno to a result: "<context>: <system message>", with the
// portable kind of the error and errno kept as the OS code.
CResult PosixError(const std::string& context, int err);
EError PosixErrorKind(int err);
