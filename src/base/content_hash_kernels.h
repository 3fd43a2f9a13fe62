#pragma once

// The hash's bulk loops, compiled once for every instruction set the build can target.
// content_hash.cpp uses the fastest one the processor runs; every kernel gives the same
// values, only faster or slower. This header includes nothing from C++'s library, so that
// a kernel's file, compiled for an instruction set the processor may lack, emits no code
// but its own.

#include <stddef.h>
#include <stdint.h>

struct CHashKernel {
  const char* name;
  // Adds bytes to an XXH3 state made by content_hash.cpp.
  void (*update128)(void* state, const void* data, size_t size);
  // XXH3-128 of one run of bytes.
  void (*hash128)(const void* data, size_t size, uint64_t* low, uint64_t* high);
  // XXH3-64 of one run of bytes.
  uint64_t (*hash64)(const void* data, size_t size);
};

// Every kernel this processor runs, the portable one first and the one in use last.
// `count` receives how many there are.
const CHashKernel* const* UsableHashKernels(size_t* count);

#if defined(MRPATCH_HASH_AVX2)
// content_hash_avx2.cpp: the same code compiled for AVX2 (x86-64 processors since 2013).
extern const CHashKernel kHashKernelAvx2;
#endif
