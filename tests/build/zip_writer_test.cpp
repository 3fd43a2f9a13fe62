/*
 * Checks the single-member zip writer by round trip and by its raw bytes. Each test writes content
 * through WriteSingleMemberZip into an in-memory file system, then either reads the archive back
 * with the zip reader or decodes its headers at fixed offsets. The path-based overload is driven
 * through Zip(). The stream overload is driven directly by a source that shrinks or fails to read
 * and a sink that fails once a chosen byte count is passed. Failure cases pin the error kind
 * returned, and one also checks that a failed write leaves no output file.
 */
#include "build/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/coding.h"
#include "support/fake_files.h"
#include "zip/zip_reader.h"

namespace {

// Bytes that deflate well (a repeating text with a counter in it).
std::string Compressible(size_t size) {
  std::string s;
  // Lines cycle through 1000 counter values. One cycle is about 16.9 KB (10 lines of 15 bytes, 90
  // of 16, 900 of 17), so each repeat lies within deflate's 32 KB window. resize then cuts the
  // last line so the result is exactly size bytes.
  for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i % 1000) + " of text\n";
  s.resize(size);
  return s;
}

// Bytes that do not deflate (a linear congruential sequence).
std::string Incompressible(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Only the top byte of each step is kept, because the low bits of a power-of-two-modulus
    // generator repeat with short periods and would give deflate patterns to find.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Writes content as the named member of out.zip through the path-based overload and returns the
// archive's bytes. A failed write is reported with its message but does not stop the caller.
std::string Zip(CMemoryFileSystem& files, const std::string& content, const std::string& name) {
  files.Put("source", content);
  const CResult r = WriteSingleMemberZip(files, "source", name, "out.zip");
  EXPECT_TRUE(r.ok()) << r.message();
  return files.Get("out.zip");
}

struct CZipCase {
  const char* what;
  std::string name;
  std::string content;
  bool shrinks;  // deflates to less than a quarter
};

TEST(ZipWriterTest, OurReaderGetsBackEveryContentDeflated) {
  // (5 << 20) / 2 + 7 is 2 621 447 bytes and 300 << 10 is 307 200. The name holding a backslash
  // and byte 0xE9 must be found unchanged by FindEntry.
  const CZipCase cases[] = {
      {"empty file", "empty.txt", "", false},
      {"one byte", "a", "x", false},
      {"text spanning several read chunks", "notes.txt", Compressible((5 << 20) / 2 + 7), true},
      {"incompressible data", "client.exe", Incompressible(300 << 10), false},
      {"name with a folder and a high byte", "bin\\r\xe9nder.dll", Compressible(70000), true},
  };
  for (const CZipCase& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryFileSystem files;
    const std::string zip = Zip(files, c.content, c.name);
    CZipFileReader reader(files);
    ASSERT_TRUE(reader.Open("out.zip")) << reader.Error();
    ASSERT_EQ(reader.Entries().size(), 1u);
    const ZipEntry* entry = reader.FindEntry(c.name);
    ASSERT_NE(entry, nullptr);
    // Method 8 is deflate in the zip format: even empty, one-byte and incompressible content is
    // stored deflated, not stored raw.
    EXPECT_EQ(entry->method, 8u);
    EXPECT_EQ(entry->uncompressedSize, static_cast<int32_t>(c.content.size()));
    ASSERT_TRUE(reader.OpenEntry(c.name)) << reader.Error();
    std::string back;
    char buffer[65536];
    int32_t n = 0;
    while ((n = reader.Read(buffer, sizeof buffer)) > 0) back.append(buffer, n);
    ASSERT_EQ(n, 0) << reader.Error();
    EXPECT_TRUE(reader.CloseEntry()) << reader.Error();
    EXPECT_TRUE(back == c.content);
    if (c.shrinks) {
      // The whole archive, headers included, must be under a quarter of the content; for the 2.5
      // MiB text that means below 655 361 bytes.
      EXPECT_LT(zip.size(), c.content.size() / 4);
    }
  }
}

TEST(ZipWriterTest, SameContentGivesSameBytesWithFixedTimeAndAttributes) {
  CMemoryFileSystem files;
  const std::string content = Compressible(200000);
  const std::string first = Zip(files, content, "data\\notes.txt");
  const std::string second = Zip(files, content, "data\\notes.txt");
  // Byte-identical output shows that nothing varying between runs, such as the current time,
  // reaches the archive.
  EXPECT_TRUE(first == second);
  // An edit anywhere changes the archive (the writer does not cache).
  std::string edited = content;
  // Flipping the lowest bit of byte 150000 changes one character deep inside the content.
  edited[150000] ^= 1;
  EXPECT_FALSE(Zip(files, edited, "data\\notes.txt") == first);

  const uint8_t* z = reinterpret_cast<const uint8_t*>(first.data());
  const size_t nameLength = std::strlen("data\\notes.txt");
  // The central record is 46 fixed bytes plus the 14-byte name, followed by the 22-byte end
  // record. The record therefore starts 82 bytes before the end, which holds only with no extra
  // field, no file comment and no archive comment.
  ASSERT_GT(first.size(), 22u + 46u + nameLength);
  const uint8_t* central = z + first.size() - 22 - 46 - nameLength;
  ASSERT_EQ(DecodeFixed32(central), 0x02014b50u);
  EXPECT_EQ(DecodeFixed16(central + 12), 0u);       // time 00:00:00
  EXPECT_EQ(DecodeFixed16(central + 14), 0x2821u);  // date 2000-01-01
  // The external attributes carry the Unix mode 0100644 (a regular file, rw-r--r--) in their upper
  // 16 bits.
  EXPECT_EQ(DecodeFixed32(central + 38), 0100644u << 16);
  EXPECT_EQ(DecodeFixed16(central + 30), 0u);  // no extra field
  // The local header says the sizes follow the data; the descriptor carries them.
  EXPECT_EQ(DecodeFixed16(z + 6), 0x0008u);
  // The descriptor is 16 bytes (signature, CRC, compressed and uncompressed size, each 32-bit). It
  // sits right before the central directory, that is, right after the compressed data.
  const uint8_t* descriptor = central - 16;
  EXPECT_EQ(DecodeFixed32(descriptor), 0x08074b50u);
  EXPECT_EQ(DecodeFixed32(descriptor + 4), DecodeFixed32(central + 16));   // CRC
  EXPECT_EQ(DecodeFixed32(descriptor + 8), DecodeFixed32(central + 20));   // compressed
  EXPECT_EQ(DecodeFixed32(descriptor + 12), content.size());
}

// A file that claims a size and delivers fewer bytes, or fails to read.
class CShortFile : public CReadableFile {
 public:
  CShortFile(int64_t claimed, int64_t delivered) : m_claimed(claimed), m_delivered(delivered) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
    // A negative delivered count makes every read fail, which the writer must report as an I/O
    // error.
    if (m_delivered < 0) return -1;
    const uint64_t end = static_cast<uint64_t>(m_delivered);
    // Past the delivered bytes the file reports end of data, so a claimed size above it looks like
    // a file that shrank while it was read.
    if (offset >= end) return 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, end - offset));
    std::memset(buffer, 'x', take);
    return static_cast<int64_t>(take);
  }
  int64_t Size() override { return m_claimed; }

 private:
  int64_t m_claimed;
  int64_t m_delivered;
};

class CNullOutput : public CWritableFile {
 public:
  CResult Append(const void*, size_t n) override {
    // written counts every append, the failing one included. With failAfter at 1000, the append
    // that takes the total past 1000 bytes fails with kNoSpace; UINT64_MAX never fails.
    written += n;
    return written > failAfter ? CResult::Error(EError::kNoSpace, "disk full") : CResult::Ok();
  }
  CResult Sync() override { return CResult::Ok(); }
  CResult Close() override { return CResult::Ok(); }
  uint64_t written = 0;
  uint64_t failAfter = UINT64_MAX;
};

TEST(ZipWriterTest, RefusesWhatItCannotWriteFaithfully) {
  struct {
    const char* what;
    int64_t claimed;
    int64_t delivered;
    std::string name;
    uint64_t failAfter;
    EError kind;
  } cases[] = {
      {"no member name", 10, 10, "", UINT64_MAX, EError::kInvalidArgument},
      {"too large for the patcher's reader", INT64_C(0x80000000), 0, "a", UINT64_MAX,
       EError::kTooLarge},
      {"size unknown", -1, 0, "a", UINT64_MAX, EError::kIo},
      {"file shrinks while read", 3 << 20, 1 << 20, "a", UINT64_MAX, EError::kIo},
      {"read error", 100, -1, "a", UINT64_MAX, EError::kIo},
      {"write error", 3 << 20, 3 << 20, "a", 1000, EError::kNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CShortFile source(c.claimed, c.delivered);
    CNullOutput out;
    out.failAfter = c.failAfter;
    const CResult r = WriteSingleMemberZip(source, c.name, out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), c.kind) << r.message();
  }
}

TEST(ZipWriterTest, AFailedWriteLeavesNoArchive) {
  CMemoryFileSystem memory;
  memory.Put("source", Incompressible(1 << 20));
  CFaultFileSystem files(memory);
  // FailAt makes one append fail partway through writing the 1 MiB incompressible source, after
  // earlier appends have succeeded.
  files.FailAt(CFaultFileSystem::kAppend, 3);
  const CResult r = WriteSingleMemberZip(files, "source", "a.txt", "out.zip");
  EXPECT_TRUE(r.IsNoSpace()) << r.message();
  // The check looks past the fault layer at the memory file system itself.
  EXPECT_FALSE(memory.Exists("out.zip"));
  // rfind with position 0 can only match at the start, so the message must begin with the source
  // path.
  EXPECT_EQ(r.message().rfind("source", 0), 0u) << r.message();  // names the file
}

}  // namespace
