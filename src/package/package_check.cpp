#include "package/package_check.h"

#include <cstring>
#include <map>

#include "base/coding.h"
#include "base/utf8.h"
#include "package/package_format.h"

namespace {

std::string ToText(uint64_t v) { return std::to_string(v); }

bool HasNul(const char* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

}  // namespace

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char FoldLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows opens a device, not a file, for these names in any folder, with any extension
// and in any letter case ("nul.txt", "Com1.pkg").
bool IsDeviceName(const std::string& component) {
  std::string stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = FoldLetter(c);
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Why one folder or file name within an entry name is unsafe, or "" when it is fine.
std::string ComponentProblem(const std::string& component) {
  if (component.empty()) return "name has an empty component (two separators in a row)";
  if (component == "..") return "name contains a '..' component";
  if (component == ".") return "name contains a '.' component";
  // Windows drops a trailing dot or space: "a.pkg." and "a.pkg" would be one file.
  if (component.back() == '.' || component.back() == ' ') {
    return "name component \"" + component + "\" ends in a dot or a space";
  }
  if (IsDeviceName(component)) {
    return "name component \"" + component + "\" is a Windows device name";
  }
  return std::string();
}

// Converts the entry's stored name into this system's spelling, or notes why it cannot be.
void DecodeEntryName(NameDecoder decode, bool namesUtf8, CPackageEntryInfo* e) {
  std::string converted;
  CResult r = decode(e->name, namesUtf8, &converted);
  std::string why;
  if (!r.ok()) {
    const std::string prefix = EscapedBytes(e->name) + ": ";
    why = r.message().compare(0, prefix.size(), prefix) == 0 ? r.message().substr(prefix.size())
                                                              : r.message();
  } else if (!IsSafeEntryName(converted, &why)) {
    why = "the name read on this system breaks a rule: " + why;
  }
  if (why.empty()) {
    e->name = converted;
  } else {
    e->nameProblem = why;
    e->name = EscapedBytes(e->name);
  }
}

}  // namespace

std::string CanonicalEntryName(const std::string& name) {
  std::string canonical;
  canonical.reserve(name.size());
  for (char c : name) {
    if (IsSeparator(c)) {
      if (!canonical.empty() && canonical.back() == '\\') continue;
      c = '\\';
    }
    canonical += FoldLetter(c);
  }
  return canonical;
}

bool IsSafeEntryName(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "name is empty";
    return false;
  }
  if (IsSeparator(name[0])) {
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
  if (IsSeparator(name.back())) {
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
  // Nor may it be the undo journal of an archive patched in place, in any letter case
  // (Windows would open the journal under it).
  std::string fileName = name.substr(fileStart);
  for (char& c : fileName) c = FoldLetter(c);
  if (fileName.compare(0, std::strlen(kJournalPrefix), kJournalPrefix) == 0) {
    *why = std::string("file name starts with \"") + kJournalPrefix + "\"";
    return false;
  }
  // Every name must have one spelling only: two entries that spell one file differently
  // would share its target and its temporary file.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string problem = ComponentProblem(name.substr(start, end - start));
    if (!problem.empty()) {
      *why = problem;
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

CPackageCheck ValidatePackage(const uint8_t* data, uint64_t size, NameDecoder decode) {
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
    const auto previous = seen.emplace(CanonicalEntryName(info.name), i);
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
    if (e.hasChecksums && e.checksums.namesUtf8) index.namesUtf8 = true;
  }
  for (CPackageEntryInfo& e : index.entries) DecodeEntryName(decode, index.namesUtf8, &e);
  check.ok = true;
  return check;
}
