// Prints the content hash's throughput (XXH3-128) for every kernel this processor runs,
// on bytes that come from memory (a buffer of 1 GiB, or the MiB given as the first
// argument) and on bytes already in the cache (one 1 MiB buffer hashed over and over, as
// the copy buffer of a file being written is).
//
//   cmake --preset linux-release && cmake --build --preset linux-release --target hash_bench
//   build/linux-release/bench/hash/hash_bench [MiB]
//
// Every 1 MiB piece is hashed on its own, which runs the same loops as a file's 1 MiB
// updates; the best of several alternating rounds is reported.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/content_hash_kernels.h"

namespace {

constexpr size_t kUpdate = size_t{1} << 20;
constexpr int kRounds = 5;

// One pass over `total` bytes of `data` (wrapping around when data is shorter); seconds.
double Pass(const CHashKernel& kernel, const std::vector<uint8_t>& data, size_t total,
            uint64_t* sink) {
  uint64_t low = 0, high = 0;
  kernel.hash128(nullptr, 0, &low, &high);  // warms the code
  const auto start = std::chrono::steady_clock::now();
  uint64_t mixed = 0;
  for (size_t done = 0; done < total; done += kUpdate) {
    const size_t at = done % data.size();
    kernel.hash128(data.data() + at, std::min(kUpdate, data.size() - at), &low, &high);
    mixed ^= low;
  }
  *sink ^= mixed;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 1024;
  if (mib == 0) {
    std::fprintf(stderr, "usage: hash_bench [MiB]\n");
    return 2;
  }
  std::vector<uint8_t> big(mib * kUpdate);
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (uint8_t& b : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  const std::vector<uint8_t> small(big.begin(), big.begin() + kUpdate);
  size_t count = 0;
  const CHashKernel* const* kernels = UsableHashKernels(&count);
  uint64_t sink = 0;
  std::printf("XXH3-128 over %zu MiB in 1 MiB pieces, best of %d rounds\n", mib, kRounds);
  for (size_t k = 0; k < count; ++k) {
    double fromMemory = 1e9, fromCache = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      fromMemory = std::min(fromMemory, Pass(*kernels[k], big, big.size(), &sink));
      fromCache = std::min(fromCache, Pass(*kernels[k], small, big.size(), &sink));
    }
    std::printf("%-9s from memory %6.2f GB/s   from cache %6.2f GB/s%s\n", kernels[k]->name,
                static_cast<double>(big.size()) / fromMemory / 1e9,
                static_cast<double>(big.size()) / fromCache / 1e9,
                k + 1 == count ? "   (in use)" : "");
  }
  return sink == 42 ? 1 : 0;  // keeps the hashing from being optimised away
}
