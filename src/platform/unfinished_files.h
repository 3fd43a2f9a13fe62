#pragma once

// The files this process created with CFileSystem::OpenWrite and has not yet put in place
// or deleted, kept by the platform implementations so that RemoveUnfinishedFiles (see
// platform.h) can delete them when the user interrupts a tool. Paths are as the system
// call takes them (native separators). Thread-safe.

#include <functional>
#include <string>

#include "base/result.h"

// Removes one noted file; true when it is gone. A file made inside a confined folder is
// removed from that folder's held descriptor, never through a link, so that a folder
// swapped for a link after the file was made cannot turn the removal elsewhere. Without
// one, the file is removed by its path (RemoveFileNow).
using UnfinishedRemover = std::function<bool()>;

// Runs `create` (which creates the file at `path`) and, when it succeeds, notes `path`.
// Both happen under the bookkeeping lock, so an interruption sees either no file or a
// noted one.
CResult CreateUnfinished(const std::string& path, const std::function<CResult()>& create,
                         UnfinishedRemover remove = nullptr);
// The file at `from` now lies at `to` (a move that keeps it unfinished).
void MovedUnfinished(const std::string& from, const std::string& to,
                     UnfinishedRemover remove = nullptr);
// The file at `path` was put in place or deleted: it is no longer this process's to remove.
void ForgetUnfinished(const std::string& path);
// Deletes the file at `path` (UTF-8) now, as the system names it; true when it is gone.
// Implemented once per system.
bool RemoveFileNow(const std::string& path);
