#pragma once

// Entry checksums: what a package carries so that damage to it, or to a file it builds,
// is found before anything is installed. They live in the last 64 bytes of a record's
// 1024-byte name field (record bytes 960 to 1023), which a reader of the format never
// looks at: it stops at the name's NUL. The builder writes them when the name is at most
// 958 bytes long, so that at least one zero byte separates the NUL from the area and a
// damaged NUL still leaves a name shorter than 960 bytes; readers look for them whenever
// the name is shorter than 960 bytes. An entry with a longer name carries none.
//
//   area  width  field
//   0     4      magic 89 4D 52 48 ("\x89MRH")
//   4     1      version, 1
//   5     1      flags: bit 0 = newFileSize and contentHash are set; bit 1 = the
//                package's names are UTF-8 (readers that do not know it ignore it)
//   6     2      reserved, 0
//   8     8      newFileSize (u64 LE): size of the file the entry builds
//   16    16     entryHash: XXH3-128 of the block table followed by the data area
//   32    16     contentHash: XXH3-128 of the whole file the entry builds
//   48    8      recordCheck (u64 LE): XXH3-64 of the 1100-byte record with these 8
//                bytes zero
//   56    8      reserved, 0
//
// The hashes are stored in XXH128's canonical (big-endian) byte order. Bytes that other
// packers leave after the NUL are never taken for checksums: the area counts as ours
// only when at least 4 of its 5 magic and version bytes match, and then its recordCheck
// must match too, or the record is damaged. One flipped byte anywhere in the record,
// magic and version included, is therefore found.
//
// Checksums detect damage, not tampering: they are no signature.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/content_hash.h"

constexpr size_t kChecksumAreaOffset = 960;
constexpr size_t kChecksumAreaSize = 64;
// The longest name the writer gives checksums (its NUL at byte 958 at the latest).
constexpr size_t kMaxNameLengthWithChecksums = kChecksumAreaOffset - 2;
constexpr uint8_t kChecksumMagic[4] = {0x89, 'M', 'R', 'H'};
constexpr uint8_t kChecksumVersion = 1;
constexpr uint8_t kChecksumFlagNewFile = 0x01;
constexpr uint8_t kChecksumFlagNamesUtf8 = 0x02;

struct CEntryChecksums {
  // The entry's own bytes: its block table followed by its data area.
  CContentHash entryHash;
  // The file the entry builds (for a whole-file entry: the extracted file). Known to the
  // builder, which has the new files; an entry may carry checksums without it.
  bool hasNewFile = false;
  uint64_t newFileSize = 0;
  CContentHash contentHash;
  // The packer wrote the names as UTF-8 (mrpatch build does); without the mark a name is
  // in the code page of the system that made the package.
  bool namesUtf8 = false;
};

enum class EChecksumState {
  kAbsent,          // no checksums: another packer, an old package, or a long name
  kPresent,         // checksums of this version, the record check matches
  kUnknownVersion,  // checksums of a later version (record check matches): not read
  kDamaged,         // the area is ours but the record check does not match
};

// Reads the checksum area of a 1100-byte record. `*sums` is set only for kPresent.
EChecksumState ReadEntryChecksums(const uint8_t* record, CEntryChecksums* sums);

// Fills the checksum area of a 1100-byte record whose other bytes are final, and seals
// the record with its record check. False, with the record unchanged, when the name is
// longer than kMaxNameLengthWithChecksums or a byte between its NUL and the area is not
// zero.
bool WriteEntryChecksums(uint8_t* record, const CEntryChecksums& sums);

// The entryHash of an entry: the bytes from the end of its record to the end of its
// data area (block table and data area lie back to back).
CContentHash EntryHashOf(const uint8_t* tableStart, uint64_t size);

// Checks one entry of a package laid out in memory: its record at `record`, its block
// table and data area in the `size` bytes that follow. Returns an empty text when the
// entry carries no checksums or they all match; otherwise what is damaged.
// `*state` (optional) receives the state of its checksum area, `*sums` (optional) the
// checksums when present.
std::string CheckEntryChecksums(const uint8_t* record, uint64_t size, EChecksumState* state,
                                CEntryChecksums* sums);

// Where one entry lies in its package: its record's offset and the offset just past its
// data area.
struct CEntryBytes {
  uint64_t recordOffset = 0;
  uint64_t endOffset = 0;
};

struct CPackageChecksums {
  bool ok = true;
  // The first damaged entry (when !ok) and what is damaged.
  size_t entryIndex = 0;
  std::string problem;
  // Entries whose checksums are present (and, when ok, match).
  size_t withChecksums = 0;
  std::vector<EChecksumState> states;  // per entry
};

// Checks every entry of a package that passed the structural validation. Besides each
// entry's own checksums: when any entry carries checksums, every entry whose name leaves
// room for them must carry them too (the writer gives them to all), so that damage to an
// area's magic bytes cannot pass the entry off as one without checksums.
CPackageChecksums CheckPackageChecksums(const uint8_t* package,
                                        const std::vector<CEntryBytes>& entries);
