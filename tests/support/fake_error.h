#pragma once

// The failures the fake file systems give: a portable kind, no system error number, and
// the words a system uses for that kind ("<path>: No space left on device"), so that a
// trace line made from a fake's failure reads as one made on a real disk.

#include <string>

#include "base/result.h"

CResult FakeError(const std::string& path, EError kind);
// With words of its own, for a reason that shares its kind with others ("Directory not
// empty" is kExists, as "File exists" is).
CResult FakeError(const std::string& path, EError kind, const char* words);
