/*
 * Hashes a whole file with the platform's HashFrom and checks it against a recorded size and
 * content hash. HashFileAt opens a path and hands the file to HashReadableFile, and
 * CompareFileContent turns the result into an empty text on a match or a short reason otherwise.
 */
#include "verify/file_hash.h"

#include <memory>

CResult HashReadableFile(CReadableFile& file, uint64_t* size, CContentHash* hash) {
  CContentHasher hasher;
  CResult r = file.HashFrom(0, &hasher, size);
  if (!r.ok()) return r;
  *hash = hasher.Digest();
  return CResult::Ok();
}

CResult HashFileAt(CFileSystem& files, const std::string& path, uint64_t* size,
                   CContentHash* hash) {
  std::unique_ptr<CReadableFile> file;
  CResult r = files.OpenRead(path, &file);  // its message names the path
  if (!r.ok()) return r;
  r = HashReadableFile(*file, size, hash);
  // An open error already names the path, so only a hashing error gets the path added.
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
