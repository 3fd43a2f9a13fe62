#pragma once

// The installed client's ".pkg" archive layout, generated for tests and benchmarks:
//
//   [header, 32 bytes: u32 index offset at byte 20; the other bytes are the writer's own]
//   [member data, back to back]
//   [index: u32 0, u32 record count, u32 index length (these 12 bytes included);
//           then per record a u32 length and that many bytes]
//
// The index ends at the archive's last byte. The archive index digest is the MD5 of the
// index; the header and the members do not enter it. Every integer is little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kGameArchiveHeaderSize = 32;
constexpr size_t kGameArchiveIndexOffsetAt = 20;

// Four bytes, little-endian.
std::string U32Bytes(uint32_t value);

// MD5 text of `bytes`: 32 lower-case hexadecimal digits.
std::string Md5Of(const std::string& bytes);

// A header: `lead` from byte 0 (at most 20 bytes), the index offset at byte 20 and `fill`
// in every other byte.
std::string GameArchiveHeader(uint32_t indexOffset, const std::string& lead = "",
                              char fill = '\0');

// The index over `records`: the 12-byte head, then each record with its length in front.
std::string GameArchiveIndex(const std::vector<std::string>& records);

struct CTestArchive {
  std::string bytes;
  std::string index;  // head and records: the bytes the index digest covers
  uint32_t indexOffset = 0;
};

// A whole archive: the header (`lead`, then `fill`), `members`, the index over `records`.
// By default the header's unread bytes are noise (0x5a), which the digest must skip.
CTestArchive BuildTestArchive(const std::vector<std::string>& records,
                              const std::string& members = "member bytes that the digest skips",
                              const std::string& lead = "", char fill = '\x5a');
