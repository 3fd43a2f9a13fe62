#pragma once

#include <string>

// The install folder, ending in a path separator: every local path is this text followed
// by a name relative to it. Written once by the install folder lookup, on the worker
// thread, before anything reads it.
extern std::string g_installFolder;
