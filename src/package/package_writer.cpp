/*
 * Streams a package to disk in the order Open, one Add per announced entry, then Close. Add checks
 * an entry's spec and builds its record and block table in one buffer, taking package offsets from
 * the running byte count m_size. It hashes the table and the source data into the entry's
 * checksums, then appends the buffer and copies the data blocks from the source. Close flushes the
 * file and checks the entry count.
 */
#include "package/package_writer.h"

#include <algorithm>

#include "base/coding.h"
#include "base/utf8.h"
#include "package/entry_checksums.h"
#include "package/package_check.h"
#include "package/package_format.h"

// Every validation failure is kInvalidArgument with the package path in front; I/O failures come
// back as the callee reports them.
CResult CPackageWriter::Fail(const std::string& message) {
  return CResult::Error(EError::kInvalidArgument, m_path + ": " + message);
}

CResult CPackageWriter::Open(const std::string& path, uint32_t entryCount) {
  m_path = path;
  m_announced = entryCount;
  m_added = 0;
  m_size = 0;
  CResult r = m_files.OpenWrite(path, &m_file);
  if (!r.ok()) return r;
  uint8_t count[kEntryCountSize];
  EncodeFixed32(count, entryCount);
  r = m_file->Append(count, sizeof count);
  if (!r.ok()) return r;
  m_size = kEntryCountSize;
  return CResult::Ok();
}

CResult CPackageWriter::Add(const CPackageEntrySpec& entry, CReadableFile& source) {
  if (!m_file) return Fail("the package is not open");
  if (m_added == m_announced)
    return Fail("more entries than the " + std::to_string(m_announced) + " announced");
  std::string why;
  if (entry.name.size() >= kNameSize) return Fail(entry.name + ": name is longer than 1023 bytes");
  if (!IsSafeEntryName(entry.name, &why)) return Fail(entry.name + ": " + why);
  if (entry.namesUtf8 && !IsValidUtf8(entry.name)) {
    return Fail(EscapedBytes(entry.name) + ": the name is not UTF-8");
  }
  for (const std::string* digest : {&entry.oldDigest, &entry.newDigest}) {
    if (!digest->empty() && !IsDigestText(*digest)) {
      return Fail(entry.name + ": digest \"" + *digest + "\" is not 32 lower-case hex digits");
    }
  }
  if (entry.blocks.empty() || !entry.blocks[0].fromPackage) {
    return Fail(entry.name + ": block 0 must be a package block");
  }
  // Dividing the room left by kBlockSize, instead of multiplying the block count, cannot overflow,
  // and it bounds tableSize below.
  if (entry.blocks.size() > (kMaxPackageSize - m_size) / kBlockSize) {
    return Fail(entry.name + ": too many blocks");
  }
  // Only package blocks take room in the data area; local blocks add nothing to dataSize, and
  // their offsets must fit the 32 bits EncodeBlock stores.
  uint64_t dataSize = 0;
  for (const CDeltaBlock& b : entry.blocks) {
    if (b.fromPackage) dataSize += b.size;
    if (!b.fromPackage && b.offset > 0xFFFFFFFFull) {
      return Fail(entry.name + ": a local block starts past 4 GiB");
    }
  }
  const uint64_t tableSize = uint64_t{kBlockSize} * entry.blocks.size();
  const uint64_t end = m_size + kEntryRecordSize + tableSize + dataSize;
  // Passing this check keeps dataSize and every package offset within kMaxPackageSize, so the
  // 32-bit casts below lose nothing.
  if (end > kMaxPackageSize) {
    return Fail(entry.name + ": the package would exceed " + std::to_string(kMaxPackageSize) +
                " bytes");
  }

  std::vector<uint8_t> head(kEntryRecordSize + tableSize);
  EncodeEntryRecord(head.data(), entry.name, entry.oldDigest, entry.newDigest,
                    static_cast<uint32_t>(dataSize), static_cast<uint32_t>(entry.blocks.size()));
  // Package blocks get consecutive offsets from the start of the data area in table order: if the
  // entry started at 4 and kEntryRecordSize plus tableSize were 100, package blocks of 10 and 20
  // bytes would get offsets 104 and 114.
  uint64_t dataAt = m_size + kEntryRecordSize + tableSize;
  uint8_t* out = head.data() + kEntryRecordSize;
  for (const CDeltaBlock& b : entry.blocks) {
    const uint64_t offset = b.fromPackage ? dataAt : b.offset;
    EncodeBlock(out, b.fromPackage, static_cast<uint32_t>(offset), b.size);
    if (b.fromPackage) dataAt += b.size;
    out += kBlockSize;
  }
  // Only the table and the data are hashed, so writing the checksums into the record afterwards
  // does not change the hash.
  if (entry.name.size() <= kMaxNameLengthWithChecksums) {
    CContentHasher hasher;
    hasher.Update(head.data() + kEntryRecordSize, static_cast<size_t>(tableSize));
    CResult r = HashData(entry, source, &hasher);
    if (!r.ok()) return r;
    CEntryChecksums sums;
    sums.entryHash = hasher.Digest();
    sums.hasNewFile = entry.hasNewFile;
    sums.newFileSize = entry.newFileSize;
    sums.contentHash = entry.contentHash;
    sums.namesUtf8 = entry.namesUtf8;
    WriteEntryChecksums(head.data(), sums);
  }
  CResult r = m_file->Append(head.data(), head.size());
  if (!r.ok()) return r;
  m_size += head.size();

  for (const CDeltaBlock& b : entry.blocks) {
    if (!b.fromPackage || b.size == 0) continue;
    uint64_t copied = 0;
    r = m_file->AppendFrom(source, b.offset, b.size, &copied);
    if (!r.ok()) return r;
    m_size += copied;
    // A failure here leaves a partial entry and m_added unchanged, so Close will also report the
    // count mismatch.
    if (copied != b.size) {
      return Fail(entry.name + ": the source file ended before offset " +
                  std::to_string(b.offset + b.size));
    }
  }
  ++m_added;
  return CResult::Ok();
}

CResult CPackageWriter::HashData(const CPackageEntrySpec& entry, CReadableFile& source,
                                 CContentHasher* hasher) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> buffer;
  for (const CDeltaBlock& b : entry.blocks) {
    if (!b.fromPackage) continue;
    // The buffer is allocated only when some package block has bytes to read.
    if (buffer.empty() && b.size > 0) buffer.resize(kChunk);
    for (uint64_t at = 0; at < b.size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, b.size - at));
      const int64_t got = source.ReadAt(b.offset + at, buffer.data(), want);
      if (got < 0) {
        return CResult::Error(EError::kIo, m_path + ": " + entry.name + ": cannot read its source file");
      }
      // A zero read means the source is shorter than the block; a short positive read just
      // continues at the next offset.
      if (got == 0) {
        return Fail(entry.name + ": the source file ended before offset " +
                    std::to_string(b.offset + b.size));
      }
      hasher->Update(buffer.data(), static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
  }
  return CResult::Ok();
}

CResult CPackageWriter::Close() {
  if (!m_file) return Fail("the package is not open");
  // Both steps run and the file is released before any result is reported, a Sync error taking
  // precedence; later calls then fail as not open.
  CResult r = m_file->Sync();
  CResult c = m_file->Close();
  m_file.reset();
  if (!r.ok()) return r;
  if (!c.ok()) return c;
  // Checked after closing, so the file is closed even when entries are missing.
  if (m_added != m_announced) {
    return Fail(std::to_string(m_added) + " entries written, " + std::to_string(m_announced) +
                " announced");
  }
  return CResult::Ok();
}
