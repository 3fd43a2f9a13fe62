/*
 * Turns std::filesystem calls that report failure through an error code into functions that return
 * success as a bool, and sets the Linux immutable attribute with the FS_IOC_GETFLAGS and
 * FS_IOC_SETFLAGS ioctls. MakeImmutable keeps the descriptor open and hands it, with the flags
 * read before the change, to an object whose destructor writes those flags back and closes it. The
 * attribute therefore lasts as long as that object.
 */
#include "support/disk_tricks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool PlantSymlink(const std::string& target, const std::string& at) {
  std::error_code ec;
  fs::create_symlink(target, at, ec);
  return !ec;
}

bool PlantHardLink(const std::string& existing, const std::string& at) {
  std::error_code ec;
  fs::create_hard_link(existing, at, ec);
  return !ec;
}

bool IsSymlink(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself instead of following it, so a link to a missing target
  // still counts. When the path cannot be examined, the status it yields is not a symlink, and the
  // result is false.
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool MakeReadOnly(const std::string& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, ec);
  return !ec;
}

bool RenameOnDisk(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

namespace {

class CLinuxImmutableFile : public CImmutableFile {
 public:
  CLinuxImmutableFile(int fd, int originalFlags) : m_fd(fd), m_flags(originalFlags) {}
  ~CLinuxImmutableFile() override {
    ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags);
    ::close(m_fd);
  }

 private:
  int m_fd;
  int m_flags;
};

}  // namespace

std::unique_ptr<CImmutableFile> MakeImmutable(const std::string& path, bool* supported,
                                              std::string* why) {
  *supported = true;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *why = path + " cannot be opened";
    return nullptr;
  }
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    *supported = false;
    *why = "file attributes are not supported here";
    return nullptr;
  }
  // The whole flag word from before the change is kept, so the destructor restores every bit as it
  // was instead of only clearing FS_IMMUTABLE_FL.
  const int original = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    ::close(fd);
    *supported = false;
    *why = "cannot set the immutable attribute here";
    return nullptr;
  }
  return std::make_unique<CLinuxImmutableFile>(fd, original);
}
