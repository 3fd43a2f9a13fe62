#pragma once

// What a test plants on a real disk that the platform interface never makes: links, a
// read-only file, the immutable attribute. Each returns whether it was done. The system
// calls behind them live here, so that the tests of the portable core include no system
// header.

#include <memory>
#include <string>

// A symbolic link at `at` that leads to `target` (a file or a folder; it need not exist).
bool PlantSymlink(const std::string& target, const std::string& at);
// A second name `at` for the file `existing`.
bool PlantHardLink(const std::string& existing, const std::string& at);
// Whether `path` itself is a symbolic link.
bool IsSymlink(const std::string& path);
// Takes every write permission away from the file.
bool MakeReadOnly(const std::string& path);
// Renames `from` to `to` behind the code under test's back.
bool RenameOnDisk(const std::string& from, const std::string& to);

// The immutable attribute (not even root may change, rename or remove the file): set
// while the object lives.
class CImmutableFile {
 public:
  virtual ~CImmutableFile() = default;
};
// Null, with the reason in `*why`, when it cannot be set: `*supported` false when the file
// system or the rights do not allow it, true when the file itself cannot be opened.
std::unique_ptr<CImmutableFile> MakeImmutable(const std::string& path, bool* supported,
                                              std::string* why);
