#pragma once

// Content checksums: XXH3, a non-cryptographic hash fast enough to run over every byte
// a patch reads or writes (several GiB/s, against MD5's few hundred MiB/s). It detects
// damage (a flipped bit, a torn write, a rotten sector), never tampering: anyone who
// changes a file can also change its checksum.
//
// CContentHash is the 128-bit value in XXH128's canonical byte order, the order in which
// it is stored in a package and in which `xxh128sum` prints it. CContentHasher takes
// bytes in any number of pieces and gives the same value as hashing them in one run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct CContentHash {
  static constexpr size_t kSize = 16;
  uint8_t bytes[kSize] = {};

  bool operator==(const CContentHash& o) const;
  bool operator!=(const CContentHash& o) const { return !(*this == o); }
  // 32 lower-case hexadecimal digits.
  std::string Hex() const;
};

class CContentHasher {
 public:
  CContentHasher();
  ~CContentHasher();
  CContentHasher(const CContentHasher&) = delete;
  CContentHasher& operator=(const CContentHasher&) = delete;

  void Update(const void* data, size_t size);
  // The hash of every byte given so far; the hasher may go on taking bytes.
  CContentHash Digest() const;
  // Bytes given so far.
  uint64_t size() const { return m_size; }
  // Starts over, as if newly made.
  void Reset();

 private:
  struct CState;
  std::unique_ptr<CState> m_state;
  uint64_t m_size = 0;
};

// The 128-bit hash of one run of bytes.
CContentHash HashBytes(const void* data, size_t size);
// The 64-bit hash (XXH3-64) of one run of bytes.
uint64_t Hash64(const void* data, size_t size);
// The xxHash release compiled in, as XXH_versionNumber() gives it: major * 10000 +
// minor * 100 + release (802 for 0.8.2).
unsigned ContentHashLibraryVersion();
