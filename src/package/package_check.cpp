#include "package/package_check.h"

#include <cstring>
#include <map>

#include "base/coding.h"
#include "package/package_format.h"

namespace {

std::string ToText(uint64_t v) { return std::to_string(v); }

// Two names that the install folder cannot tell apart: Windows file names ignore case,
// and both separators mean the same.
std::string FoldName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool HasNul(const char* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

}  // namespace

bool IsSafeEntryName(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "name is empty";
    return false;
  }
  if (name[0] == '\\' || name[0] == '/') {
    *why = "name is an absolute path";
    return false;
  }
  if (name.size() >= 2 && name[1] == ':') {
    *why = "name has a drive prefix";
    return false;
  }
  if (name.find(':') != std::string::npos) {
    *why = "name contains ':'";
    return false;
  }
  if (name.back() == '\\' || name.back() == '/') {
    *why = "name ends with a separator";
    return false;
  }
  // Temporary files lie beside their targets under this prefix: a name carrying it could
  // be another entry's temporary file.
  const size_t fileStart = name.find_last_of("\\/") + 1;
  if (name.compare(fileStart, std::strlen(kTempPrefix), kTempPrefix) == 0) {
    *why = std::string("file name starts with \"") + kTempPrefix + "\"";
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '\\' && name[end] != '/') ++end;
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
      *why = "name contains a '..' component";
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string CPackageCheck::Describe() const {
  if (ok) return "package is valid";
  std::string text = "invalid package: ";
  if (entryIndex != kNoEntry) {
    text += "entry " + std::to_string(entryIndex);
    if (!entryName.empty()) text += " \"" + entryName + "\"";
    text += ": ";
  }
  return text + rule;
}

namespace {

// A broken rule found while checking one entry; `name` is the entry's name when it was
// read by then.
struct CBrokenRule {
  std::string name;
  std::string rule;
};

// Reads the record at `pos` (which lies inside the package) into `info` and checks its
// texts: NUL-terminated fields and a name that is a safe relative path.
bool CheckRecord(const uint8_t* data, uint64_t pos, CPackageEntryInfo* info,
                 CBrokenRule* broken) {
  PatchEntryRecord record;
  std::memcpy(&record, data + pos, sizeof record);
  if (!HasNul(record.name, kNameSize)) {
    broken->rule = "name has no terminating NUL within 1024 bytes";
    return false;
  }
  info->recordOffset = pos;
  info->name = RecordName(record);
  broken->name = info->name;
  if (!IsSafeEntryName(info->name, &broken->rule)) return false;
  if (!HasNul(record.oldDigest, kDigestFieldSize)) {
    broken->rule = "oldDigest has no terminating NUL";
    return false;
  }
  if (!HasNul(record.newDigest, kDigestFieldSize)) {
    broken->rule = "newDigest has no terminating NUL";
    return false;
  }
  info->oldDigest = RecordOldDigest(record);
  info->newDigest = RecordNewDigest(record);
  info->dataSize = record.dataSize;
  info->blockCount = record.blockCount;
  info->kind = EntryKindOf(info->name, info->blockCount);
  return true;
}

// Checks that the entry's block table and data area lie inside the package and that its
// package blocks tile the data area in table order, block 0 first. Counts the blocks and
// the new file's size into `info`.
bool CheckBlocks(const uint8_t* data, uint64_t size, CPackageEntryInfo* info,
                 std::string* rule) {
  if (info->blockCount == 0) {
    *rule = "blockCount is 0";
    return false;
  }
  const uint64_t tableStart = info->recordOffset + kEntryRecordSize;
  const uint64_t tableEnd = tableStart + uint64_t{kBlockSize} * info->blockCount;
  if (tableEnd > size) {
    *rule = "block table runs past the end of the package";
    return false;
  }
  const uint64_t dataStart = tableEnd;
  const uint64_t dataEnd = dataStart + info->dataSize;
  if (dataEnd > size) {
    *rule = "data area runs past the end of the package";
    return false;
  }
  info->dataOffset = dataStart;

  uint64_t cursor = dataStart;
  for (uint32_t b = 0; b < info->blockCount; ++b) {
    PatchBlock block;
    std::memcpy(&block, data + tableStart + uint64_t{kBlockSize} * b, sizeof block);
    info->newFileSize += block.size;
    if (block.fromPackage == 0) {
      if (b == 0) {
        *rule = "block 0 is not a package block";
        return false;
      }
      ++info->localBlocks;
      continue;
    }
    ++info->packageBlocks;
    if (block.offset != cursor) {
      *rule = b == 0 ? "block 0 starts at " + ToText(block.offset) +
                           ", not at the entry's data area (" + ToText(dataStart) + ")"
                     : "package block " + ToText(b) + " starts at " + ToText(block.offset) +
                           ", not where the previous package block ends (" + ToText(cursor) +
                           ")";
      return false;
    }
    cursor += block.size;
    if (cursor > dataEnd) {
      *rule = "package block " + ToText(b) + " runs past the entry's data area";
      return false;
    }
  }
  if (cursor != dataEnd) {
    *rule = "package blocks cover " + ToText(cursor - dataStart) + " of the " +
            ToText(info->dataSize) + " bytes of the data area";
    return false;
  }
  return true;
}

}  // namespace

CPackageCheck ValidatePackage(const uint8_t* data, uint64_t size) {
  CPackageCheck check;
  auto fail = [&check](int64_t index, std::string name, std::string rule) {
    check.ok = false;
    check.entryIndex = index;
    check.entryName = std::move(name);
    check.rule = std::move(rule);
    return check;
  };

  if (data == nullptr || size < kEntryCountSize) {
    return fail(CPackageCheck::kNoEntry, "", "package is shorter than its 4-byte entry count");
  }
  if (size > kMaxPackageSize) {
    return fail(CPackageCheck::kNoEntry, "",
                "package is larger than " + ToText(kMaxPackageSize) + " bytes");
  }
  CPackageIndex& index = check.index;
  index.entryCount = DecodeFixed32(data);

  // Folded name -> index of the entry that carries it.
  std::map<std::string, uint32_t> seen;
  uint64_t pos = kEntryCountSize;
  for (uint32_t i = 0; i < index.entryCount; ++i) {
    if (pos == size) {
      return fail(CPackageCheck::kNoEntry, "",
                  "entryCount is " + ToText(index.entryCount) + " but the package holds " +
                      ToText(i) + " entries");
    }
    if (pos + kEntryRecordSize > size) {
      return fail(i, "", "entry record runs past the end of the package");
    }
    CPackageEntryInfo info;
    CBrokenRule broken;
    if (!CheckRecord(data, pos, &info, &broken)) {
      return fail(i, broken.name, broken.rule);
    }
    const auto previous = seen.emplace(FoldName(info.name), i);
    if (!previous.second) {
      return fail(i, info.name,
                  "name repeats the name of entry " + ToText(previous.first->second));
    }
    if (!CheckBlocks(data, size, &info, &broken.rule)) return fail(i, info.name, broken.rule);
    pos = info.dataOffset + info.dataSize;
    index.entries.push_back(std::move(info));
  }
  if (pos != size) {
    return fail(CPackageCheck::kNoEntry, "",
                ToText(size - pos) + " bytes follow the last of the " +
                    ToText(index.entryCount) + " entries");
  }

  // The bytes themselves, wherever the packer left checksums: the whole package is
  // checked before any of it is used.
  std::vector<CEntryBytes> spans;
  for (const CPackageEntryInfo& e : index.entries) {
    spans.push_back(CEntryBytes{e.recordOffset, e.dataOffset + e.dataSize});
  }
  const CPackageChecksums sums = CheckPackageChecksums(data, spans);
  if (!sums.ok) {
    const CPackageEntryInfo& damaged = index.entries[sums.entryIndex];
    return fail(static_cast<int64_t>(sums.entryIndex), damaged.name, sums.problem);
  }
  for (CPackageEntryInfo& e : index.entries) {
    e.hasChecksums = ReadEntryChecksums(data + e.recordOffset, &e.checksums) ==
                     EChecksumState::kPresent;
  }
  check.ok = true;
  return check;
}
