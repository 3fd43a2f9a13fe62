/*
 * Serves the single in-memory file of CMemoryFiles: OpenRead hands out a CMemoryFile that points
 * at the same bytes without copying them, so those bytes must outlive every reader opened from
 * them.
 */
#include "cli/memory_files.h"

#include <algorithm>
#include <cstring>

namespace {

class CMemoryFile : public CReadableFile {
 public:
  CMemoryFile(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset >= m_size) return 0;
    // Clamped to what is left, e.g. size 100, offset 90, n 32 copies 10 bytes; at or past the end
    // nothing is copied and 0 is returned.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
    std::memcpy(buffer, m_data + offset, count);
    return static_cast<int64_t>(count);
  }
  int64_t Size() override { return static_cast<int64_t>(m_size); }

 private:
  const uint8_t* m_data;
  uint64_t m_size;
};

}  // namespace

CResult CMemoryFiles::OpenRead(const std::string& path, std::unique_ptr<CReadableFile>* file) {
  if (path != m_path) return CResult::Error(EError::kNotFound, path + ": no such file");
  *file = std::make_unique<CMemoryFile>(m_data, m_size);
  return CResult::Ok();
}
