// The hash compiled for AVX2 (the build gives this file -mavx2). Only content_hash.cpp
// calls it, and only on a processor that runs AVX2; nothing else may be compiled here.

#include "base/content_hash_kernels.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#if XXH_VECTOR != XXH_AVX2
#error "content_hash_avx2.cpp must be compiled for AVX2"
#endif

namespace {

void Update128(void* state, const void* data, size_t size) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

void Hash128(const void* data, size_t size, uint64_t* low, uint64_t* high) {
  const XXH128_hash_t h = XXH3_128bits(data, size);
  *low = h.low64;
  *high = h.high64;
}

uint64_t Hash64(const void* data, size_t size) { return XXH3_64bits(data, size); }

}  // namespace

extern const CHashKernel kHashKernelAvx2 = {"avx2", Update128, Hash128, Hash64};
