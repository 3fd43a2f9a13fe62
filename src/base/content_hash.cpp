#include "base/content_hash.h"

#include <cstring>

#include "base/content_hash_kernels.h"

// The hash is compiled into this file from the header alone: no library to link, on any
// platform the project builds for. This file holds the portable kernel (SSE2 on x86-64);
// faster ones are compiled in files of their own and chosen here at run time.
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

void PortableUpdate128(void* state, const void* data, size_t size) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

void PortableHash128(const void* data, size_t size, uint64_t* low, uint64_t* high) {
  const XXH128_hash_t h = XXH3_128bits(data, size);
  *low = h.low64;
  *high = h.high64;
}

uint64_t PortableHash64(const void* data, size_t size) { return XXH3_64bits(data, size); }

const CHashKernel kPortable = {"portable", PortableUpdate128, PortableHash128, PortableHash64};

struct CKernels {
  const CHashKernel* list[2] = {};
  size_t count = 0;

  CKernels() {
    list[count++] = &kPortable;
#if defined(MRPATCH_HASH_AVX2)
    // The processor's own answer, which also says whether the system saves the AVX
    // registers; an old processor or system keeps the portable kernel.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) list[count++] = &kHashKernelAvx2;
#endif
  }
};

const CKernels& Kernels() {
  static const CKernels kernels;
  return kernels;
}

const CHashKernel& Fastest() {
  static const CHashKernel* const fastest = Kernels().list[Kernels().count - 1];
  return *fastest;
}

}  // namespace

const CHashKernel* const* UsableHashKernels(size_t* count) {
  *count = Kernels().count;
  return Kernels().list;
}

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
  Fastest().update128(m_state->xxh, data, size);
  m_size += size;
}

CContentHash CContentHasher::Digest() const { return FromXxh(XXH3_128bits_digest(m_state->xxh)); }

CContentHash HashBytes(const void* data, size_t size) {
  XXH128_hash_t h;
  Fastest().hash128(data, size, &h.low64, &h.high64);
  return FromXxh(h);
}

uint64_t Hash64(const void* data, size_t size) { return Fastest().hash64(data, size); }

unsigned ContentHashLibraryVersion() { return XXH_versionNumber(); }
