#include "base/content_hash.h"

#include <cstring>

// The hash is compiled into this file from the header alone: no library to link, on any
// platform the project builds for.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

CContentHash FromXxh(XXH128_hash_t h) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, h);
  CContentHash out;
  static_assert(sizeof canonical.digest == CContentHash::kSize, "XXH128 is 16 bytes");
  std::memcpy(out.bytes, canonical.digest, CContentHash::kSize);
  return out;
}

}  // namespace

struct CContentHasher::CState {
  XXH3_state_t* xxh = nullptr;
};

bool CContentHash::operator==(const CContentHash& o) const {
  return std::memcmp(bytes, o.bytes, kSize) == 0;
}

std::string CContentHash::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

CContentHasher::CContentHasher() : m_state(new CState) {
  // The state is aligned for the vector code; the library allocates it so.
  m_state->xxh = XXH3_createState();
  Reset();
}

CContentHasher::~CContentHasher() { XXH3_freeState(m_state->xxh); }

void CContentHasher::Reset() {
  XXH3_128bits_reset(m_state->xxh);
  m_size = 0;
}

void CContentHasher::Update(const void* data, size_t size) {
  if (size == 0) return;
  XXH3_128bits_update(m_state->xxh, data, size);
  m_size += size;
}

CContentHash CContentHasher::Digest() const { return FromXxh(XXH3_128bits_digest(m_state->xxh)); }

CContentHash HashBytes(const void* data, size_t size) { return FromXxh(XXH3_128bits(data, size)); }

uint64_t Hash64(const void* data, size_t size) { return XXH3_64bits(data, size); }
