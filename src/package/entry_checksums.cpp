/*
 * Reads, writes and verifies the 64-byte checksum area at the end of a record's name field. The
 * writer fills the area and seals the whole record with a hash of itself; the reader decides
 * whether the area is ours, checks that seal, then decodes. CheckEntryChecksums adds the hash of
 * the entry's block table and data, and CheckPackageChecksums runs it over every entry, then
 * demands checksums of any entry whose name leaves room for them.
 */
#include "package/entry_checksums.h"

#include <cstring>

#include "base/coding.h"
#include "package/package_format.h"

namespace {

// Offsets inside the 64-byte area.
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kFlagsAt = 5;
constexpr size_t kNewFileSizeAt = 8;
constexpr size_t kEntryHashAt = 16;
constexpr size_t kContentHashAt = 32;
constexpr size_t kRecordCheckAt = 48;
// 48 + 8 + 8 = 64: the record check and 8 reserved bytes end the area.
static_assert(kRecordCheckAt + 8 + 8 == kChecksumAreaSize, "area layout");
static_assert(kChecksumAreaOffset + kChecksumAreaSize == kNameSize, "the area ends the name");

uint64_t RecordCheckOf(const uint8_t* record) {
  // The hash covers a copy with the stored check zeroed, so the writer (before storing it) and the
  // reader (against it) compute the same value.
  uint8_t copy[kEntryRecordSize];
  std::memcpy(copy, record, sizeof copy);
  std::memset(copy + kChecksumAreaOffset + kRecordCheckAt, 0, 8);
  return Hash64(copy, sizeof copy);
}

// Whether the area was written by this format: at least 4 of its 5 magic and version
// bytes match, so that one damaged byte among them is still recognised while the bytes
// another packer left behind practically never are.
bool LooksOurs(const uint8_t* area) {
  int matching = 0;
  for (size_t i = 0; i < sizeof kChecksumMagic; ++i) {
    if (area[kMagicAt + i] == kChecksumMagic[i]) ++matching;
  }
  if (area[kVersionAt] == kChecksumVersion) ++matching;
  // Example: 3 magic bytes right and the version right give 4, ours; 3 magic bytes right and the
  // version wrong give 3, absent.
  return matching >= 4;
}

}  // namespace

EChecksumState ReadEntryChecksums(const uint8_t* record, CEntryChecksums* sums) {
  const char* name = reinterpret_cast<const char*>(record);
  // A name with no NUL in its first 960 bytes runs into the area, so the area holds name bytes,
  // not checksums.
  if (strnlen(name, kChecksumAreaOffset) >= kChecksumAreaOffset) return EChecksumState::kAbsent;
  const uint8_t* area = record + kChecksumAreaOffset;
  if (!LooksOurs(area)) return EChecksumState::kAbsent;
  // The seal is checked before the version, so a later version with an intact record is
  // kUnknownVersion, while a flipped version byte breaks the seal and gives kDamaged.
  if (DecodeFixed64(area + kRecordCheckAt) != RecordCheckOf(record)) {
    return EChecksumState::kDamaged;
  }
  // Every version keeps the magic, the version and the record check where they are.
  if (area[kVersionAt] != kChecksumVersion) return EChecksumState::kUnknownVersion;
  CEntryChecksums read;
  std::memcpy(read.entryHash.bytes, area + kEntryHashAt, CContentHash::kSize);
  read.hasNewFile = (area[kFlagsAt] & kChecksumFlagNewFile) != 0;
  read.namesUtf8 = (area[kFlagsAt] & kChecksumFlagNamesUtf8) != 0;
  if (read.hasNewFile) {
    read.newFileSize = DecodeFixed64(area + kNewFileSizeAt);
    std::memcpy(read.contentHash.bytes, area + kContentHashAt, CContentHash::kSize);
  }
  if (sums != nullptr) *sums = read;
  return EChecksumState::kPresent;
}

bool WriteEntryChecksums(uint8_t* record, const CEntryChecksums& sums) {
  const size_t nameLength = strnlen(reinterpret_cast<const char*>(record), kNameSize);
  // Example: a 958-byte name is accepted, a 959-byte one refused; both refusals return before any
  // byte is written.
  if (nameLength > kMaxNameLengthWithChecksums) return false;
  for (size_t i = nameLength; i < kChecksumAreaOffset; ++i) {
    if (record[i] != 0) return false;
  }
  uint8_t* area = record + kChecksumAreaOffset;
  std::memset(area, 0, kChecksumAreaSize);
  std::memcpy(area + kMagicAt, kChecksumMagic, sizeof kChecksumMagic);
  area[kVersionAt] = kChecksumVersion;
  std::memcpy(area + kEntryHashAt, sums.entryHash.bytes, CContentHash::kSize);
  if (sums.hasNewFile) {
    area[kFlagsAt] |= kChecksumFlagNewFile;
    EncodeFixed64(area + kNewFileSizeAt, sums.newFileSize);
    std::memcpy(area + kContentHashAt, sums.contentHash.bytes, CContentHash::kSize);
  }
  if (sums.namesUtf8) area[kFlagsAt] |= kChecksumFlagNamesUtf8;
  // Sealed last, so the check covers the flags and hashes just written.
  EncodeFixed64(area + kRecordCheckAt, RecordCheckOf(record));
  return true;
}

CContentHash EntryHashOf(const uint8_t* tableStart, uint64_t size) {
  // Hashed in pieces: a size_t may be narrower than the entry on a 32-bit build.
  CContentHasher hasher;
  // Pieces of 1 GiB: 2.5 GiB is hashed as 1, 1 and 0.5 GiB; a size of 0 hashes nothing.
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  for (uint64_t at = 0; at < size; at += kPiece) {
    const uint64_t n = size - at < kPiece ? size - at : kPiece;
    hasher.Update(tableStart + at, static_cast<size_t>(n));
  }
  return hasher.Digest();
}

std::string CheckEntryChecksums(const uint8_t* record, uint64_t size, EChecksumState* state,
                                CEntryChecksums* sums) {
  CEntryChecksums read;
  const EChecksumState found = ReadEntryChecksums(record, &read);
  if (state != nullptr) *state = found;
  if (found == EChecksumState::kDamaged) {
    return "its record is damaged (the record checksum does not match)";
  }
  // Absent and unknown-version areas are no error: nothing more is checked.
  if (found != EChecksumState::kPresent) return std::string();
  if (sums != nullptr) *sums = read;
  if (EntryHashOf(record + kEntryRecordSize, size) != read.entryHash) {
    return "its block table or data is damaged (the entry checksum does not match)";
  }
  return std::string();
}

CPackageChecksums CheckPackageChecksums(const uint8_t* package,
                                        const std::vector<CEntryBytes>& entries) {
  CPackageChecksums result;
  const size_t kNone = entries.size();
  size_t firstCarrying = kNone;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* record = package + entries[i].recordOffset;
    const uint64_t rest = entries[i].endOffset - entries[i].recordOffset - kEntryRecordSize;
    EChecksumState state = EChecksumState::kAbsent;
    const std::string problem = CheckEntryChecksums(record, rest, &state, nullptr);
    result.states.push_back(state);
    // Only the first problem is kept, but the loop goes on so that states and withChecksums cover
    // every entry.
    if (!problem.empty() && result.ok) {
      result.ok = false;
      result.entryIndex = i;
      result.problem = problem;
    }
    if (state == EChecksumState::kPresent) ++result.withChecksums;
    // Any area that is not absent counts as carrying, damaged and unknown-version ones included.
    if (state != EChecksumState::kAbsent && firstCarrying == kNone) firstCarrying = i;
  }
  if (!result.ok || firstCarrying == kNone) return result;
  for (size_t i = 0; i < entries.size(); ++i) {
    const char* name = reinterpret_cast<const char*>(package + entries[i].recordOffset);
    if (result.states[i] == EChecksumState::kAbsent &&
        strnlen(name, kNameSize) <= kMaxNameLengthWithChecksums) {
      result.ok = false;
      result.entryIndex = i;
      result.problem = "its record is damaged: it carries no checksums while entry " +
                       std::to_string(firstCarrying) + " does";
      break;
    }
  }
  return result;
}
