#include "verify/file_hash.h"

#include <memory>
#include <vector>

CResult HashReadableFile(CReadableFile& file, uint64_t* size, CContentHash* hash) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> buffer(kChunk);
  CContentHasher hasher;
  for (;;) {
    const int64_t got = file.ReadAt(hasher.size(), buffer.data(), buffer.size());
    if (got < 0) return CResult::Error(EError::kIo, "read error");
    if (got == 0) break;
    hasher.Update(buffer.data(), static_cast<size_t>(got));
  }
  *size = hasher.size();
  *hash = hasher.Digest();
  return CResult::Ok();
}

CResult HashFileAt(CFileSystem& files, const std::string& path, uint64_t* size,
                   CContentHash* hash) {
  std::unique_ptr<CReadableFile> file;
  CResult r = files.OpenRead(path, &file);  // its message names the path
  if (!r.ok()) return r;
  r = HashReadableFile(*file, size, hash);
  return r.ok() ? r : r.WithContext(path);
}

std::string CompareFileContent(CFileSystem& files, const std::string& path, uint64_t size,
                               const CContentHash& hash) {
  uint64_t actualSize = 0;
  CContentHash actual;
  CResult r = HashFileAt(files, path, &actualSize, &actual);
  if (!r.ok()) return "it cannot be read: " + r.message();
  if (actualSize != size) {
    return "it has " + std::to_string(actualSize) + " bytes, the package says " +
           std::to_string(size);
  }
  if (actual != hash) {
    return "its content hash is " + actual.Hex() + ", the package says " + hash.Hex();
  }
  return std::string();
}
