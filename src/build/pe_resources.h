#pragma once

// The resources of a Windows program (a PE image, 32- or 64-bit), read and rewritten from
// its bytes alone, without the Windows resource functions: Linux and Windows make the same
// patcher from the same program and package.
//
// Rewriting keeps every byte of the program outside its resource section and rebuilds that
// section as the program's last one, the way a resource compiler lays it out (directory
// tables depth-first, names, data entries, then the data, each item 8-byte aligned):
//   * a section that only holds base relocations and follows the resources (the linker's
//     usual order) moves to where the resources were, so the resources end the image and
//     a later rewrite only touches the file's tail;
//   * a program without resources gets a new section when its headers have room for one;
//   * the section table, the data directories (resources, relocations), SizeOfImage,
//     SizeOfInitializedData and the header checksum are brought up to date;
//   * bytes after the last section (an overlay) stay after the new last section.
// A program that carries an Authenticode signature is refused: changing any byte breaks
// the signature, so it must be signed after its resources are final. Anything that is not
// a well-formed image, or that would have to move in ways code may depend on (another
// section after the resources, debug data or a symbol table after them), is refused with
// the reason.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// The type or the name of a resource: an integer identifier or a string name.
struct CResourceKey {
  bool named = false;
  uint32_t id = 0;
  std::u16string name;

  static CResourceKey Id(uint32_t id);
  // A name of ASCII letters, as a resource compiler stores it.
  static CResourceKey Name(const std::string& ascii);
  // "DAT", "#136".
  std::string Describe() const;

  // The order of a resource directory: names first, by UTF-16 code units (the loader's
  // binary search compares them so), then identifiers in ascending order.
  bool operator<(const CResourceKey& other) const;
  bool operator==(const CResourceKey& other) const;
};

// One resource: where its bytes are, and under which type, name and language.
struct CPeResource {
  CResourceKey type;
  CResourceKey name;
  uint32_t language = 0;
  uint32_t codePage = 0;
  CReadableFile* file = nullptr;  // not owned; must outlive every use of the resource
  uint64_t offset = 0;            // of the first byte in `file`
  uint32_t size = 0;
};

// The resource that carries the patch package: type "DAT", identifier 136, language 1042.
CResourceKey PackageResourceType();
constexpr uint32_t kPackageResourceNumber = 136;
constexpr uint32_t kPackageResourceLanguage = 1042;

// Whether a file that starts with `head` (n bytes) is a Windows program: the "MZ" of its
// DOS header. ReadPeResources tells whether it is a well-formed one.
bool LooksLikePeProgram(const uint8_t* head, size_t n);

// The resources of the program in `file`, in directory order; each points into `file`.
CResult ReadPeResources(CReadableFile& file, std::vector<CPeResource>* resources);

// Writes to `out` the program in `program` carrying exactly `resources` (their bytes are
// read from their own files). See the top of this file for what changes.
CResult WritePeWithResources(CReadableFile& program, const std::vector<CPeResource>& resources,
                             CWritableFile& out);

// Writes to `out` the program in `program` with the whole of `package` as its package
// resource. Every resource DAT 136 it carried, under any language, is dropped; every
// other resource is kept as it was.
CResult WritePeWithPackage(CReadableFile& program, CReadableFile& package, CWritableFile& out);

// The header checksum of an image file (the field itself counted as zero), as the
// Windows image tools compute it: 16-bit one's-complement-style sum plus the length.
class CPeChecksum {
 public:
  void Add(const uint8_t* data, size_t n);
  uint32_t Finish() const;

 private:
  uint64_t m_sum = 0;
  uint64_t m_length = 0;
  bool m_odd = false;
  uint8_t m_oddByte = 0;
};
