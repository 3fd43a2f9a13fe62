/*
 * Builds test archives in the layout of game_archive.h: a header carrying the index offset, then
 * the member bytes, then the length-prefixed index, with every field little-endian.
 */
#include "support/game_archive.h"

#include "base/coding.h"
#include "verify/md5.h"

std::string U32Bytes(uint32_t value) {
  uint8_t b[4];
  EncodeFixed32(b, value);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string Md5Of(const std::string& bytes) { return DigestBytes(bytes.data(), bytes.size()); }

std::string GameArchiveHeader(uint32_t indexOffset, const std::string& lead, char fill) {
  std::string header(kGameArchiveHeaderSize, fill);
  header.replace(0, lead.size(), lead);
  // The offset is written after `lead`, so bytes 20 to 23 hold it whatever `lead` holds.
  header.replace(kGameArchiveIndexOffsetAt, 4, U32Bytes(indexOffset));
  return header;
}

std::string GameArchiveIndex(const std::vector<std::string>& records) {
  std::string body;
  for (const std::string& r : records) body += U32Bytes(static_cast<uint32_t>(r.size())) + r;
  // The third head field counts the 12 head bytes as well: records "ab" and "c" give a body of
  // 4+2+4+1 = 11 bytes and a length of 23.
  return U32Bytes(0) + U32Bytes(static_cast<uint32_t>(records.size())) +
         U32Bytes(static_cast<uint32_t>(12 + body.size())) + body;
}

CTestArchive BuildTestArchive(const std::vector<std::string>& records, const std::string& members,
                              const std::string& lead, char fill) {
  CTestArchive a;
  a.index = GameArchiveIndex(records);
  // The index follows the header and members directly: the 34 default member bytes give an offset
  // of 32+34 = 66.
  a.indexOffset = static_cast<uint32_t>(kGameArchiveHeaderSize + members.size());
  a.bytes = GameArchiveHeader(a.indexOffset, lead, fill) + members + a.index;
  return a;
}
