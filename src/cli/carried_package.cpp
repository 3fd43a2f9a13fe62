/*
 * Locates a package carried inside a program file, working from the file's bytes alone. Files
 * starting with "MZ" are searched for the package resource by reading their PE resources through
 * an in-memory file. ELF files are measured with ElfImageEnd; any bytes past the image must end in
 * an embedded trailer whose offset equals the image end. Any other file is reported as
 * kNotAProgram. The result is kNone, kCarried with an offset and size, or kDamaged with a problem
 * text.
 */
#include "cli/carried_package.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/coding.h"
#include "build/pe_resources.h"
#include "cli/memory_files.h"
#include "platform/embedded_package.h"

namespace {

// Sections of this type have an offset and size that cover no file bytes, so they are skipped when
// measuring the image.
constexpr uint32_t kSectionWithoutBytes = 8;  // SHT_NOBITS: .bss occupies no file bytes

// Reads an 8-byte field for 64-bit ELF and a 4-byte field for 32-bit ELF.
uint64_t Field(const uint8_t* p, bool wide) { return wide ? DecodeFixed64(p) : DecodeFixed32(p); }

// The package resource (DAT 136, any language) of a Windows program.
CCarriedPackage FindResourcePackage(const uint8_t* file, uint64_t size) {
  CCarriedPackage c;
  // Wraps the bytes as a file named "program" so ReadPeResources can read them like any other
  // file.
  CMemoryFiles files("program", file, size);
  std::unique_ptr<CReadableFile> program;
  std::vector<CPeResource> resources;
  CResult r = files.OpenRead("program", &program);
  if (r.ok()) r = ReadPeResources(*program, &resources);
  if (!r.ok()) {
    c.state = CCarriedPackage::EState::kDamaged;
    c.problem = "its resources cannot be read: " + r.message();
    return c;
  }
  // Readable resources with no match mean kNone. When several resources match, the last one found
  // is used.
  c.state = CCarriedPackage::EState::kNone;
  for (const CPeResource& res : resources) {
    if (res.type == PackageResourceType() &&
        res.name == CResourceKey::Id(kPackageResourceNumber)) {
      c.state = CCarriedPackage::EState::kCarried;
      c.offset = res.offset;
      c.size = res.size;
    }
  }
  return c;
}

// For example, 1 gives "1 byte" and 2 gives "2 bytes".
std::string Count(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

// Header fields sit at 32-bit offsets (class 1, 52-byte header) or 64-bit offsets (class 2,
// 64-byte header). covers() refuses a range that leaves the file and otherwise raises `end` to
// that range's last byte.
uint64_t ElfImageEnd(const uint8_t* f, uint64_t size) {
  if (size < 52 || std::memcmp(f, "\x7f" "ELF", 4) != 0) return 0;
  const bool wide = f[4] == 2;
  if ((f[4] != 1 && f[4] != 2) || f[5] != 1) return 0;  // little-endian only
  if (wide && size < 64) return 0;
  const uint64_t phoff = Field(f + (wide ? 32 : 28), wide);
  const uint64_t shoff = Field(f + (wide ? 40 : 32), wide);
  const uint16_t phentsize = DecodeFixed16(f + (wide ? 54 : 42));
  const uint16_t phnum = DecodeFixed16(f + (wide ? 56 : 44));
  const uint16_t shentsize = DecodeFixed16(f + (wide ? 58 : 46));
  const uint16_t shnum = DecodeFixed16(f + (wide ? 60 : 48));
  uint64_t end = wide ? 64 : 52;
  auto covers = [&](uint64_t offset, uint64_t length) -> bool {
    // Written as a subtraction so that offset + length cannot overflow.
    if (offset > size || length > size - offset) return false;
    end = std::max(end, offset + length);
    return true;
  };
  // The section header table comes last in a linked program: a file cut short loses it
  // first. Its claimed end then tells how long the program should be.
  const uint64_t sectionTableEnd = shoff + uint64_t{shentsize} * shnum;
  // The 2^48 limit keeps a garbage offset from passing as truncation. For example, shoff 9000 with
  // 30 entries of 64 bytes in a 10000-byte file claims 10920 bytes, so 10920 is returned and the
  // caller reports a truncated file.
  if (shnum > 0 && sectionTableEnd > size && shoff < (uint64_t{1} << 48)) return sectionTableEnd;
  // Both tables are bounds-checked before the loops read entries from them.
  if (phnum > 0 && !covers(phoff, uint64_t{phentsize} * phnum)) return 0;
  if (shnum > 0 && !covers(shoff, uint64_t{shentsize} * shnum)) return 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* p = f + phoff + uint64_t{phentsize} * i;
    // Entries must be long enough to hold the offset and file-size fields: 20 or 40 bytes for
    // program headers, 24 or 40 for section headers.
    if (phentsize < (wide ? 40 : 20)) return 0;
    if (!covers(Field(p + (wide ? 8 : 4), wide), Field(p + (wide ? 32 : 16), wide))) return 0;
  }
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint8_t* s = f + shoff + uint64_t{shentsize} * i;
    if (shentsize < (wide ? 40 : 24)) return 0;
    if (DecodeFixed32(s + 4) == kSectionWithoutBytes) continue;
    if (!covers(Field(s + (wide ? 24 : 16), wide), Field(s + (wide ? 32 : 20), wide))) return 0;
  }
  return end;
}

CCarriedPackage FindCarriedPackage(const uint8_t* file, uint64_t size) {
  CCarriedPackage c;
  // A PE program starts with "MZ"; this check runs before the ELF one.
  if (size >= 2 && file[0] == 'M' && file[1] == 'Z') return FindResourcePackage(file, size);
  if (size < 4 || std::memcmp(file, "\x7f" "ELF", 4) != 0) return c;
  const uint64_t image = ElfImageEnd(file, size);
  if (image == 0) {
    c.state = CCarriedPackage::EState::kDamaged;
    c.problem = "the program's headers are damaged";
    return c;
  }
  if (image > size) {
    c.state = CCarriedPackage::EState::kDamaged;
    c.problem = "the file is truncated: the program alone takes " + Count(image) +
                ", the file holds " + Count(size);
    return c;
  }
  if (image == size) {
    c.state = CCarriedPackage::EState::kNone;
    return c;
  }
  // The bytes after the image must be exactly the package followed by its trailer.
  const uint64_t after = size - image;
  c.state = CCarriedPackage::EState::kDamaged;
  uint64_t offset = 0;
  uint64_t packageSize = 0;
  if (after < kEmbeddedTrailerSize ||
      !DecodeEmbeddedTrailer(file + size - kEmbeddedTrailerSize, size, &offset, &packageSize)) {
    c.problem = Count(after) +
                " follow the program without the end marker of a package: the file is "
                "truncated or damaged";
    return c;
  }
  // For example, with an image ending at 1000 and a trailer that gives offset 1100, the two do not
  // meet, and the message counts the gap.
  if (offset != image) {
    c.problem = "the end marker gives the package " + Count(packageSize) + ", but " +
                Count(after - kEmbeddedTrailerSize) +
                " lie between the program and the marker: the file is damaged";
    return c;
  }
  c.state = CCarriedPackage::EState::kCarried;
  c.offset = offset;
  c.size = packageSize;
  return c;
}
