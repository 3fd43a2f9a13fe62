#pragma once

// Move-only owners of POSIX resources: a file descriptor and a memory mapping. No
// copyable object holds a raw descriptor, so none is closed twice or leaked.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

class CFileDescriptor {
 public:
  CFileDescriptor() = default;
  explicit CFileDescriptor(int fd) : m_fd(fd) {}
  ~CFileDescriptor() { Reset(); }
  CFileDescriptor(CFileDescriptor&& other) noexcept : m_fd(other.Release()) {}
  CFileDescriptor& operator=(CFileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  CFileDescriptor(const CFileDescriptor&) = delete;
  CFileDescriptor& operator=(const CFileDescriptor&) = delete;

  bool Valid() const { return m_fd >= 0; }
  int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Closes the descriptor and returns close()'s result (errno set on -1), for callers
  // that report a failure of the final flush.
  int Close() { return ::close(Release()); }

 private:
  int m_fd = -1;
};

class CMemoryMap {
 public:
  CMemoryMap() = default;
  CMemoryMap(void* address, size_t size) : m_address(address), m_size(size) {}
  ~CMemoryMap() { Reset(); }
  CMemoryMap(CMemoryMap&& other) noexcept : m_address(other.m_address), m_size(other.m_size) {
    other.m_address = nullptr;
    other.m_size = 0;
  }
  CMemoryMap& operator=(CMemoryMap&& other) noexcept {
    if (this != &other) {
      Reset();
      m_address = other.m_address;
      m_size = other.m_size;
      other.m_address = nullptr;
      other.m_size = 0;
    }
    return *this;
  }
  CMemoryMap(const CMemoryMap&) = delete;
  CMemoryMap& operator=(const CMemoryMap&) = delete;

  const void* Get() const { return m_address; }
  void Reset() {
    if (m_address != nullptr) ::munmap(m_address, m_size);
    m_address = nullptr;
    m_size = 0;
  }

 private:
  void* m_address = nullptr;
  size_t m_size = 0;
};
