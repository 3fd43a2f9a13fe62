/*
 * Lays out test patch packages byte by byte: an entry count, then per entry its record, block
 * table and data area, noting where each starts so tests can damage or sign them afterwards.
 * BuildTestPackage encodes TestBlock lists through the package format's encoders, and
 * AddEntryChecksums fills one entry's checksums into a finished package.
 */
#include "support/test_package.h"

#include "base/coding.h"
#include "package/entry_checksums.h"
#include "package/package_format.h"

TestBlock TestBlock::Package(std::string content) {
  TestBlock b;
  b.fromPackage = true;
  b.size = static_cast<uint32_t>(content.size());
  b.bytes = std::move(content);
  return b;
}

// A local block carries no bytes: it names a range of the installed file and adds nothing to the
// data area.
TestBlock TestBlock::Local(uint32_t offset, uint32_t size) {
  TestBlock b;
  b.fromPackage = false;
  b.offset = offset;
  b.size = size;
  return b;
}

CTestPackage BuildTestPackage(const std::vector<TestEntry>& entries) {
  CTestPackage p;
  p.bytes.resize(kEntryCountSize);
  EncodeFixed32(p.bytes.data(), static_cast<uint32_t>(entries.size()));
  for (const TestEntry& e : entries) {
    std::string data;
    for (const TestBlock& b : e.blocks) {
      if (b.fromPackage) data += b.bytes;
    }
    const uint64_t record = p.bytes.size();
    const uint64_t table = record + kEntryRecordSize;
    // The first entry's record sits at kEntryCountSize; with two blocks its data starts
    // kEntryRecordSize + 2 * kBlockSize bytes later.
    const uint64_t dataStart = table + kBlockSize * e.blocks.size();
    p.recordOffsets.push_back(record);
    p.tableOffsets.push_back(table);
    p.dataOffsets.push_back(dataStart);

    // The buffer grows first because the record and block headers are encoded in place through
    // data().
    p.bytes.resize(dataStart + data.size());
    EncodeEntryRecord(p.bytes.data() + record, e.name, e.oldDigest, e.newDigest,
                      static_cast<uint32_t>(data.size()), static_cast<uint32_t>(e.blocks.size()));
    uint64_t cursor = dataStart;
    for (size_t i = 0; i < e.blocks.size(); ++i) {
      const TestBlock& b = e.blocks[i];
      uint8_t* header = p.bytes.data() + table + kBlockSize * i;
      if (b.fromPackage) {
        // The offset is absolute within the package, from a cursor advanced by each package
        // block's size, so package blocks tile the data area without gaps.
        EncodeBlock(header, true, static_cast<uint32_t>(cursor), b.size);
        cursor += b.size;
      } else {
        EncodeBlock(header, false, b.offset, b.size);
      }
    }
    std::copy(data.begin(), data.end(), p.bytes.begin() + static_cast<ptrdiff_t>(dataStart));
  }
  return p;
}

TestEntry WholeFileEntry(const std::string& name, const std::string& zipBytes,
                         const std::string& oldDigest) {
  TestEntry e;
  e.name = name;
  e.oldDigest = oldDigest;
  e.blocks.push_back(TestBlock::Package(zipBytes));
  return e;
}

void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  EncodeFixed32(bytes.data() + offset, value);
}

uint32_t GetU32(const std::vector<uint8_t>& bytes, uint64_t offset) {
  return DecodeFixed32(bytes.data() + offset);
}

void AddEntryChecksums(CTestPackage& p, size_t i, const std::string& newFile) {
  // An entry ends where the next record starts, or at the package's end for the last entry.
  const uint64_t end =
      i + 1 < p.recordOffsets.size() ? p.recordOffsets[i + 1] : p.bytes.size();
  CEntryChecksums sums;
  // Hashes from the block table to the entry's end, so any later change to those bytes leaves the
  // stored hash stale.
  sums.entryHash = EntryHashOf(p.bytes.data() + p.tableOffsets[i], end - p.tableOffsets[i]);
  sums.hasNewFile = true;
  sums.newFileSize = newFile.size();
  sums.contentHash = HashBytes(newFile.data(), newFile.size());
  WriteEntryChecksums(p.bytes.data() + p.recordOffsets[i], sums);
}
