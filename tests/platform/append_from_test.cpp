// The portable AppendFrom (what Windows uses): an archive is assembled from thousands of
// stretches of the installed file, and copying them must not allocate a buffer for each.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"

namespace {

// Allocations made by this thread while counting is on.
thread_local bool g_counting = false;
std::atomic<int> g_allocations{0};

class CBytesFile : public CReadableFile {
 public:
  explicit CBytesFile(const std::string& bytes) : m_bytes(bytes) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset >= m_bytes.size()) return 0;
    const size_t take = std::min<size_t>(n, m_bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, m_bytes.data() + offset, take);
    return static_cast<int64_t>(take);
  }
  int64_t Size() override { return static_cast<int64_t>(m_bytes.size()); }

 private:
  const std::string& m_bytes;
};

// Keeps a running checksum instead of the bytes, so that appending allocates nothing.
class CSummingFile : public CWritableFile {
 public:
  CResult Append(const void* data, size_t n) override {
    for (size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<const uint8_t*>(data)[i];
    size += n;
    return CResult::Ok();
  }
  CResult Sync() override { return CResult::Ok(); }
  CResult Close() override { return CResult::Ok(); }
  uint64_t sum = 0;
  uint64_t size = 0;
};

}  // namespace

void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  if (g_counting) ++g_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

TEST(AppendFrom, CopiesThousandsOfStretchesWithoutAllocatingForEach) {
  std::string source(3 << 20, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + i / 4096);
  CBytesFile in(source);
  CSummingFile out;
  CSummingFile expected;
  uint64_t copied = 0;
  ASSERT_TRUE(out.AppendFrom(in, 0, 10, &copied).ok());  // the first copy may set up
  expected.Append(source.data(), 10);

  g_counting = true;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t offset = static_cast<uint64_t>(i) * 1543 % source.size();
    const uint64_t size = i % 100 == 0 ? (uint64_t{5} << 19) : 777;  // some over 1 MiB
    if (!out.AppendFrom(in, offset, size, &copied).ok()) break;
    const uint64_t available = std::min<uint64_t>(size, source.size() - offset);
    if (copied != available) break;
    expected.Append(source.data() + offset, static_cast<size_t>(available));
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(out.size, expected.size);
  EXPECT_EQ(out.sum, expected.sum);
}
