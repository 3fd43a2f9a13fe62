#include "build/pe_resources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/coding.h"

namespace {

constexpr uint32_t kDirectoryResources = 2;
constexpr uint32_t kDirectorySecurity = 4;
constexpr uint32_t kDirectoryRelocations = 5;
constexpr uint32_t kDirectoryDebug = 6;

constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxHeaderSize = 1 << 20;
// Bounds a malformed tree whose directories share subdirectories.
constexpr size_t kMaxResources = 1 << 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kNewSectionFlags = 0x40000040;  // initialized data, readable

CResult Corrupt(const std::string& why) {
  return CResult::Error(EError::kCorrupt, "not a well-formed Windows program: " + why);
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct CDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct CSection {
  uint8_t header[kSectionHeaderSize] = {};

  std::string Name() const {
    const char* p = reinterpret_cast<const char*>(header);
    return std::string(p, strnlen(p, 8));
  }
  uint32_t virtualSize() const { return DecodeFixed32(header + 8); }
  uint32_t va() const { return DecodeFixed32(header + 12); }
  uint32_t rawSize() const { return DecodeFixed32(header + 16); }
  uint32_t rawPointer() const { return DecodeFixed32(header + 20); }
  uint32_t flags() const { return DecodeFixed32(header + 36); }
  // Bytes of address space the section covers (before alignment).
  uint32_t span() const { return virtualSize() != 0 ? virtualSize() : rawSize(); }
  uint64_t rawEnd() const { return uint64_t{rawPointer()} + rawSize(); }
  // Whether [rva, rva + size) lies in the section's address range (for size 0: rva does).
  bool Holds(uint32_t rva, uint32_t size) const {
    return rva >= va() && uint64_t{rva} + std::max<uint32_t>(size, 1) <= uint64_t{va()} + span();
  }

  void SetVirtualSize(uint32_t v) { EncodeFixed32(header + 8, v); }
  void SetVa(uint32_t v) { EncodeFixed32(header + 12, v); }
  void SetRawSize(uint32_t v) { EncodeFixed32(header + 16, v); }
  void SetRawPointer(uint32_t v) { EncodeFixed32(header + 20, v); }
};

// The layout of a PE image as far as rewriting its resources needs it.
class CPeImage {
 public:
  CResult Parse(CReadableFile& file);

  CDirectory Directory(uint32_t index) const {
    CDirectory d;
    if (index >= m_directoryCount) return d;
    const uint8_t* p = m_headers.data() + m_directories + 8 * index;
    d.rva = DecodeFixed32(p);
    d.size = DecodeFixed32(p + 4);
    return d;
  }
  // Sets a data directory entry in `headers`, a copy of m_headers.
  void SetDirectory(std::vector<uint8_t>& headers, uint32_t index, CDirectory d) const {
    uint8_t* p = headers.data() + m_directories + 8 * index;
    EncodeFixed32(p, d.rva);
    EncodeFixed32(p + 4, d.size);
  }
  // The section whose address range holds [rva, rva + size), or -1.
  int SectionHolding(uint32_t rva, uint32_t size) const {
    for (size_t i = 0; i < m_sections.size(); ++i) {
      if (m_sections[i].Holds(rva, size)) return static_cast<int>(i);
    }
    return -1;
  }
  // The file offset of [rva, rva + size) when it lies in one section's file data.
  bool FileOffset(uint32_t rva, uint32_t size, uint64_t* offset) const {
    for (const CSection& s : m_sections) {
      if (rva >= s.va() && uint64_t{rva} + size <= uint64_t{s.va()} + s.rawSize()) {
        *offset = uint64_t{s.rawPointer()} + (rva - s.va());
        return true;
      }
    }
    return false;
  }

  uint64_t m_fileSize = 0;
  std::vector<uint8_t> m_headers;  // the first SizeOfHeaders bytes
  uint32_t m_coff = 0;             // offset of the COFF file header
  uint32_t m_optional = 0;         // offset of the optional header
  uint32_t m_sectionTable = 0;
  uint32_t m_directories = 0;
  uint32_t m_directoryCount = 0;
  uint32_t m_fileAlignment = 0;
  uint32_t m_sectionAlignment = 0;
  uint32_t m_sizeOfHeaders = 0;
  std::vector<CSection> m_sections;
};

bool ReadExactly(CReadableFile& file, uint64_t offset, void* buffer, size_t n) {
  return file.ReadAt(offset, buffer, n) == static_cast<int64_t>(n);
}

CResult CPeImage::Parse(CReadableFile& file) {
  const int64_t size = file.Size();
  if (size < 0) return CResult::Error(EError::kIo, "cannot tell its size");
  m_fileSize = static_cast<uint64_t>(size);
  uint8_t dos[64];
  if (m_fileSize < sizeof dos || !ReadExactly(file, 0, dos, sizeof dos)) {
    return Corrupt("shorter than a DOS header");
  }
  if (!LooksLikePeProgram(dos, sizeof dos)) return Corrupt("no MZ header");
  m_coff = DecodeFixed32(dos + 0x3C) + 4;
  uint8_t fixed[4 + 20 + 2];
  if (m_coff < 4 + sizeof dos || m_coff > kMaxHeaderSize ||
      !ReadExactly(file, m_coff - 4, fixed, sizeof fixed)) {
    return Corrupt("the PE header lies outside the file");
  }
  if (std::memcmp(fixed, "PE\0\0", 4) != 0) return Corrupt("no PE signature");
  const uint32_t sectionCount = DecodeFixed16(fixed + 4 + 2);
  const uint32_t optionalSize = DecodeFixed16(fixed + 4 + 16);
  const uint16_t magic = DecodeFixed16(fixed + 4 + 20);
  if (magic != 0x10B && magic != 0x20B) return Corrupt("unknown optional header kind");
  const bool plus = magic == 0x20B;
  const uint32_t directoriesAt = plus ? 112 : 96;
  m_optional = m_coff + 20;
  m_sectionTable = m_optional + optionalSize;
  if (sectionCount > kMaxSections) return Corrupt("too many sections");
  const uint32_t tableEnd = m_sectionTable + kSectionHeaderSize * sectionCount;
  if (optionalSize < directoriesAt || tableEnd > kMaxHeaderSize) {
    return Corrupt("the optional header is cut short");
  }
  std::vector<uint8_t> head(tableEnd);
  if (!ReadExactly(file, 0, head.data(), head.size())) return Corrupt("the headers are cut short");
  m_sectionAlignment = DecodeFixed32(head.data() + m_optional + 32);
  m_fileAlignment = DecodeFixed32(head.data() + m_optional + 36);
  m_sizeOfHeaders = DecodeFixed32(head.data() + m_optional + 60);
  m_directoryCount = DecodeFixed32(head.data() + m_optional + directoriesAt - 4);
  m_directories = m_optional + directoriesAt;
  if (!IsPowerOfTwo(m_fileAlignment) || !IsPowerOfTwo(m_sectionAlignment) ||
      m_fileAlignment > 0x10000 || m_fileAlignment > m_sectionAlignment) {
    return Corrupt("impossible alignments");
  }
  if (m_sectionAlignment < 0x1000) {
    return CResult::Error(EError::kUnsupported,
                          "images whose sections are aligned to less than a page are not "
                          "supported");
  }
  m_directoryCount = std::min<uint32_t>(m_directoryCount, 16);
  if (m_directories + 8 * m_directoryCount > m_sectionTable) {
    return Corrupt("the data directories do not fit the optional header");
  }
  if (m_directoryCount <= kDirectoryResources) {
    return CResult::Error(EError::kUnsupported, "the image has no resource directory entry");
  }
  if (m_sizeOfHeaders < tableEnd || m_sizeOfHeaders > kMaxHeaderSize) {
    return Corrupt("SizeOfHeaders does not cover the section table");
  }
  if (m_sizeOfHeaders > m_fileSize) return Corrupt("the headers are cut short");
  m_headers.resize(m_sizeOfHeaders);
  if (!ReadExactly(file, 0, m_headers.data(), m_headers.size())) {
    return Corrupt("the headers are cut short");
  }
  m_sections.resize(sectionCount);
  uint64_t nextVa = 0;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    CSection& s = m_sections[i];
    std::memcpy(s.header, m_headers.data() + m_sectionTable + kSectionHeaderSize * i,
                kSectionHeaderSize);
    if (s.va() < nextVa || s.va() % m_sectionAlignment != 0) {
      return Corrupt("section " + s.Name() + " is out of order or misaligned");
    }
    nextVa = AlignUp(uint64_t{s.va()} + s.span(), m_sectionAlignment);
    if (s.rawSize() != 0 && (s.rawPointer() < m_sizeOfHeaders || s.rawEnd() > m_fileSize)) {
      return Corrupt("section " + s.Name() + " ends past the end of the file (cut short?)");
    }
  }
  return CResult::Ok();
}

// ----- reading the resource tree -----

class CTreeReader {
 public:
  CTreeReader(CReadableFile& file, const CPeImage& image, const CSection& section,
              std::vector<CPeResource>* out)
      : m_file(file), m_image(image), m_section(section), m_out(out) {}

  CResult Read() { return Directory(0, 0, CResourceKey(), CResourceKey()); }

 private:
  bool ReadIn(uint32_t at, void* buffer, size_t n) {
    if (uint64_t{at} + n > m_section.rawSize()) return false;
    return ReadExactly(m_file, uint64_t{m_section.rawPointer()} + at, buffer, n);
  }

  CResult Key(uint32_t field, CResourceKey* key) {
    if ((field & kHighBit) == 0) {
      *key = CResourceKey::Id(field);
      return CResult::Ok();
    }
    const uint32_t at = field & ~kHighBit;
    uint8_t length[2];
    if (!ReadIn(at, length, 2)) return Corrupt("a resource name lies outside its section");
    const uint16_t units = DecodeFixed16(length);
    std::vector<uint8_t> raw(2u * units);
    if (!raw.empty() && !ReadIn(at + 2, raw.data(), raw.size())) {
      return Corrupt("a resource name lies outside its section");
    }
    key->named = true;
    key->id = 0;
    key->name.resize(units);
    for (uint16_t i = 0; i < units; ++i) key->name[i] = DecodeFixed16(raw.data() + 2 * i);
    return CResult::Ok();
  }

  CResult Directory(uint32_t at, int level, const CResourceKey& type, const CResourceKey& name) {
    uint8_t head[16];
    if (!ReadIn(at, head, sizeof head)) return Corrupt("a resource directory lies outside");
    const uint32_t count = uint32_t{DecodeFixed16(head + 12)} + DecodeFixed16(head + 14);
    std::vector<uint8_t> entries(8u * count);
    if (!entries.empty() && !ReadIn(at + 16, entries.data(), entries.size())) {
      return Corrupt("a resource directory lies outside its section");
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t nameField = DecodeFixed32(entries.data() + 8 * i);
      const uint32_t target = DecodeFixed32(entries.data() + 8 * i + 4);
      CResourceKey key;
      CResult r = Key(nameField, &key);
      if (!r.ok()) return r;
      const bool isDirectory = (target & kHighBit) != 0;
      if (isDirectory != (level < 2)) return Corrupt("the resource tree is not three levels deep");
      if (level == 0) r = Directory(target & ~kHighBit, 1, key, CResourceKey());
      if (level == 1) r = Directory(target & ~kHighBit, 2, type, key);
      if (level == 2) {
        if (key.named) return Corrupt("a resource language is a name");
        r = Leaf(target, type, name, key.id);
      }
      if (!r.ok()) return r;
    }
    return CResult::Ok();
  }

  CResult Leaf(uint32_t at, const CResourceKey& type, const CResourceKey& name,
               uint32_t language) {
    if (m_out->size() >= kMaxResources) return Corrupt("too many resources");
    uint8_t entry[16];
    if (!ReadIn(at, entry, sizeof entry)) return Corrupt("a resource data entry lies outside");
    CPeResource r;
    r.type = type;
    r.name = name;
    r.language = language;
    r.size = DecodeFixed32(entry + 4);
    r.codePage = DecodeFixed32(entry + 8);
    r.file = &m_file;
    if (!m_image.FileOffset(DecodeFixed32(entry), r.size, &r.offset)) {
      return Corrupt("the data of resource " + type.Describe() + " " + name.Describe() +
                     " lies outside the file's sections");
    }
    m_out->push_back(std::move(r));
    return CResult::Ok();
  }

  CReadableFile& m_file;
  const CPeImage& m_image;
  const CSection& m_section;
  std::vector<CPeResource>* m_out;
};

CResult ReadResources(CReadableFile& file, const CPeImage& image, int* section,
                      std::vector<CPeResource>* resources) {
  resources->clear();
  *section = -1;
  const CDirectory d = image.Directory(kDirectoryResources);
  if (d.rva == 0 && d.size == 0) return CResult::Ok();
  *section = image.SectionHolding(d.rva, 0);
  if (*section < 0 || image.m_sections[*section].va() != d.rva) {
    return CResult::Error(EError::kUnsupported,
                          "the resources do not begin a section of their own");
  }
  if (image.m_sections[*section].rawSize() == 0) return Corrupt("the resource section is empty");
  return CTreeReader(file, image, image.m_sections[*section], resources).Read();
}

// ----- writing -----

// What the output is made of, in order: bytes held here, stretches of input files, zeros.
class CWritePlan {
 public:
  void Bytes(std::vector<uint8_t> bytes) {
    m_size += bytes.size();
    m_pieces.push_back(CPiece{std::move(bytes), nullptr, 0, 0});
  }
  void Copy(CReadableFile& file, uint64_t offset, uint64_t size) {
    if (size == 0) return;
    m_size += size;
    m_pieces.push_back(CPiece{{}, &file, offset, size});
  }
  void ZerosTo(uint64_t end) {
    if (end > m_size) Bytes(std::vector<uint8_t>(static_cast<size_t>(end - m_size)));
  }
  uint64_t size() const { return m_size; }
  std::vector<uint8_t>& First() { return m_pieces.front().bytes; }

  CResult Checksum(uint32_t* sum) const {
    CPeChecksum checksum;
    std::vector<uint8_t> buffer;
    for (const CPiece& p : m_pieces) {
      if (p.file == nullptr) {
        checksum.Add(p.bytes.data(), p.bytes.size());
        continue;
      }
      buffer.resize(static_cast<size_t>(std::min<uint64_t>(p.size, 1 << 20)));
      for (uint64_t done = 0; done < p.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size - done, buffer.size()));
        if (!ReadExactly(*p.file, p.offset + done, buffer.data(), n)) {
          return CResult::Error(EError::kIo, "read error");
        }
        checksum.Add(buffer.data(), n);
        done += n;
      }
    }
    *sum = checksum.Finish();
    return CResult::Ok();
  }

  CResult Write(CWritableFile& out) const {
    for (const CPiece& p : m_pieces) {
      if (p.file == nullptr) {
        CResult r = out.Append(p.bytes.data(), p.bytes.size());
        if (!r.ok()) return r;
        continue;
      }
      uint64_t copied = 0;
      CResult r = out.AppendFrom(*p.file, p.offset, p.size, &copied);
      if (!r.ok()) return r;
      if (copied != p.size) return CResult::Error(EError::kIo, "a file ended early");
    }
    return CResult::Ok();
  }

 private:
  struct CPiece {
    std::vector<uint8_t> bytes;
    CReadableFile* file;
    uint64_t offset;
    uint64_t size;
  };
  std::vector<CPiece> m_pieces;
  uint64_t m_size = 0;
};

using CLanguages = std::map<uint32_t, const CPeResource*>;
using CNames = std::map<CResourceKey, CLanguages>;
using CTypes = std::map<CResourceKey, CNames>;

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) { EncodeFixed16(out.data() + at, v); }
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { EncodeFixed32(out.data() + at, v); }

// The resource section for `types` at address `va`: its first bytes (directories, names,
// data entries) and where each resource's data goes, in section offsets.
struct CResourceSection {
  std::vector<uint8_t> tree;
  std::vector<std::pair<const CPeResource*, uint32_t>> data;
  uint32_t size = 0;  // of the whole section content
};

CResult LayOutResources(const CTypes& types, uint32_t va, CResourceSection* section) {
  // Pass 1: sizes. Directories depth-first, then names, then data entries.
  bool tooWide = types.size() > 0xFFFF;
  for (const auto& type : types) {
    tooWide = tooWide || type.second.size() > 0xFFFF;
    for (const auto& name : type.second) tooWide = tooWide || name.second.size() > 0xFFFF;
  }
  if (tooWide) return CResult::Error(EError::kTooLarge, "too many resources in one directory");
  uint64_t directories = 16 + 8 * uint64_t{types.size()};
  uint64_t names = 0;
  uint64_t leaves = 0;
  auto nameSize = [](const CResourceKey& k) { return k.named ? 2 + 2 * uint64_t{k.name.size()} : 0; };
  for (const auto& type : types) {
    names += nameSize(type.first);
    directories += 16 + 8 * uint64_t{type.second.size()};
    for (const auto& name : type.second) {
      names += nameSize(name.first);
      directories += 16 + 8 * uint64_t{name.second.size()};
      leaves += name.second.size();
    }
  }
  const uint64_t namesAt = directories;
  const uint64_t leavesAt = AlignUp(namesAt + names, 8);
  const uint64_t dataAt = AlignUp(leavesAt + 16 * leaves, 8);
  uint64_t end = dataAt;
  for (const auto& type : types) {
    for (const auto& name : type.second) {
      for (const auto& language : name.second) {
        end = AlignUp(end, 8) + language.second->size;
      }
    }
  }
  if (uint64_t{va} + end > 0x7FFFFFFF) {
    return CResult::Error(EError::kTooLarge, "the resources would not fit a 2 GiB image");
  }

  // Pass 2: fill in.
  std::vector<uint8_t>& tree = section->tree;
  tree.assign(static_cast<size_t>(dataAt), 0);
  size_t nextDirectory = 0;
  size_t nextName = static_cast<size_t>(namesAt);
  size_t nextLeaf = static_cast<size_t>(leavesAt);
  uint64_t nextData = dataAt;
  auto directory = [&](size_t named, size_t numbered) {
    const size_t at = nextDirectory;
    Put16(tree, at + 12, static_cast<uint16_t>(named));
    Put16(tree, at + 14, static_cast<uint16_t>(numbered));
    nextDirectory += 16 + 8 * (named + numbered);
    return at + 16;  // the first entry
  };
  auto nameField = [&](const CResourceKey& k) -> uint32_t {
    if (!k.named) return k.id;
    const size_t at = nextName;
    Put16(tree, at, static_cast<uint16_t>(k.name.size()));
    for (size_t i = 0; i < k.name.size(); ++i) Put16(tree, at + 2 + 2 * i, k.name[i]);
    nextName += 2 + 2 * k.name.size();
    return kHighBit | static_cast<uint32_t>(at);
  };
  auto countNamed = [](const auto& map) {
    return static_cast<size_t>(
        std::count_if(map.begin(), map.end(), [](const auto& e) { return e.first.named; }));
  };

  size_t typeEntry = directory(countNamed(types), types.size() - countNamed(types));
  for (const auto& type : types) {
    Put32(tree, typeEntry, nameField(type.first));
    Put32(tree, typeEntry + 4, kHighBit | static_cast<uint32_t>(nextDirectory));
    typeEntry += 8;
    const CNames& namesOfType = type.second;
    size_t nameEntry = directory(countNamed(namesOfType), namesOfType.size() - countNamed(namesOfType));
    for (const auto& name : namesOfType) {
      Put32(tree, nameEntry, nameField(name.first));
      Put32(tree, nameEntry + 4, kHighBit | static_cast<uint32_t>(nextDirectory));
      nameEntry += 8;
      size_t languageEntry = directory(0, name.second.size());
      for (const auto& language : name.second) {
        const CPeResource& r = *language.second;
        Put32(tree, languageEntry, language.first);
        Put32(tree, languageEntry + 4, static_cast<uint32_t>(nextLeaf));
        languageEntry += 8;
        nextData = AlignUp(nextData, 8);
        Put32(tree, nextLeaf, va + static_cast<uint32_t>(nextData));
        Put32(tree, nextLeaf + 4, r.size);
        Put32(tree, nextLeaf + 8, r.codePage);
        nextLeaf += 16;
        section->data.emplace_back(&r, static_cast<uint32_t>(nextData));
        nextData += r.size;
      }
    }
  }
  section->size = static_cast<uint32_t>(end);
  return CResult::Ok();
}

// Refuses images in which something that records file offsets lies where the rewrite
// moves bytes (at or after `from`).
CResult CheckNothingRecordsOffsetsFrom(CReadableFile& file, const CPeImage& image,
                                       uint64_t from) {
  const uint32_t symbols = DecodeFixed32(image.m_headers.data() + image.m_coff + 8);
  if (symbols != 0 && symbols >= from) {
    return CResult::Error(EError::kUnsupported,
                          "the program carries a symbol table after its resources; strip it "
                          "first");
  }
  const CDirectory debug = image.Directory(kDirectoryDebug);
  if (debug.size == 0) return CResult::Ok();
  uint64_t at = 0;
  if (debug.size % 28 != 0 || debug.size > (1 << 16) ||
      !image.FileOffset(debug.rva, debug.size, &at)) {
    return Corrupt("the debug directory lies outside the file's sections");
  }
  std::vector<uint8_t> entries(debug.size);
  if (!ReadExactly(file, at, entries.data(), entries.size())) return Corrupt("cut short");
  for (size_t i = 0; i < entries.size(); i += 28) {
    const uint32_t size = DecodeFixed32(entries.data() + i + 16);
    const uint32_t pointer = DecodeFixed32(entries.data() + i + 24);
    if (size != 0 && pointer >= from) {
      return CResult::Error(EError::kUnsupported,
                            "the program's debug data lies after its resources; strip it "
                            "first");
    }
  }
  return CResult::Ok();
}

CResult WriteImage(CReadableFile& program, const CPeImage& image, int resourceSection,
                   const std::vector<CPeResource>& resources, CWritableFile& out) {
  const CDirectory signature = image.Directory(kDirectorySecurity);
  if (signature.size != 0) {
    return CResult::Error(EError::kInvalidArgument,
                          "the program is signed (it carries an Authenticode signature), and "
                          "changing its resources would break the signature; embed into the "
                          "unsigned program, then sign the result");
  }
  const std::vector<CSection>& sections = image.m_sections;
  const CDirectory relocations = image.Directory(kDirectoryRelocations);

  // Which sections stay where they are, which one moves, where the file's tail starts.
  uint64_t overlayStart = image.m_sizeOfHeaders;
  for (const CSection& s : sections) {
    if (s.rawSize() != 0) overlayStart = std::max(overlayStart, s.rawEnd());
  }
  size_t keep = sections.size();  // sections [0, keep) keep their place
  int moved = -1;
  if (resourceSection >= 0) {
    keep = static_cast<size_t>(resourceSection);
    for (size_t i = keep + 1; i < sections.size(); ++i) {
      const bool onlyRelocations =
          moved < 0 && relocations.size != 0 && sections[i].Holds(relocations.rva, relocations.size);
      for (uint32_t d = 0; onlyRelocations && d < image.m_directoryCount; ++d) {
        const CDirectory other = image.Directory(d);
        // The signature's entry holds a file offset, not an address (and is refused above).
        if (d == kDirectoryRelocations || d == kDirectorySecurity || other.size == 0) continue;
        if (sections[i].Holds(other.rva, 0)) {
          return CResult::Error(EError::kUnsupported,
                                "section " + sections[i].Name() +
                                    " after the resources holds more than relocations");
        }
      }
      if (!onlyRelocations) {
        return CResult::Error(EError::kUnsupported,
                              "section " + sections[i].Name() +
                                  " follows the resource section and cannot be moved");
      }
      moved = static_cast<int>(i);
    }
  }
  const uint64_t keptEnd =
      resourceSection >= 0 ? uint64_t{sections[resourceSection].rawPointer()} : overlayStart;
  for (size_t i = 0; i < keep; ++i) {
    if (sections[i].rawSize() != 0 && sections[i].rawEnd() > keptEnd) {
      return CResult::Error(EError::kUnsupported,
                            "section " + sections[i].Name() +
                                " lies after the resources in the file");
    }
  }
  CResult r = CheckNothingRecordsOffsetsFrom(program, image, keptEnd);
  if (!r.ok()) return r;

  // The new section table: kept sections, the moved one, then the resources.
  std::vector<CSection> table(sections.begin(), sections.begin() + keep);
  uint64_t va = resourceSection >= 0
                    ? sections[resourceSection].va()
                    : AlignUp(uint64_t{sections.empty() ? image.m_sizeOfHeaders
                                                        : sections.back().va() +
                                                              sections.back().span()},
                              image.m_sectionAlignment);
  uint64_t raw = AlignUp(keptEnd, image.m_fileAlignment);
  CWritePlan plan;
  plan.Bytes(image.m_headers);  // brought up to date at the end
  CDirectory newRelocations = relocations;
  plan.Copy(program, image.m_sizeOfHeaders, keptEnd - image.m_sizeOfHeaders);
  plan.ZerosTo(raw);
  if (moved >= 0) {
    CSection s = sections[moved];
    const uint32_t oldVa = s.va();
    s.SetVa(static_cast<uint32_t>(va));
    if (s.rawSize() != 0) {
      plan.Copy(program, s.rawPointer(), s.rawSize());
      s.SetRawPointer(static_cast<uint32_t>(raw));
      raw = AlignUp(raw + s.rawSize(), image.m_fileAlignment);
      plan.ZerosTo(raw);
    }
    newRelocations.rva = relocations.rva - oldVa + s.va();
    va = AlignUp(va + s.span(), image.m_sectionAlignment);
    table.push_back(s);
  }

  CTypes types;
  for (const CPeResource& resource : resources) {
    types[resource.type][resource.name][resource.language] = &resource;
  }
  CResourceSection content;
  r = LayOutResources(types, static_cast<uint32_t>(va), &content);
  if (!r.ok()) return r;
  CSection rsrc;
  uint32_t oldResourceRaw = 0;
  if (resourceSection >= 0) {
    rsrc = sections[resourceSection];
    oldResourceRaw = rsrc.rawSize();
  } else {
    std::memcpy(rsrc.header, ".rsrc", 5);
    EncodeFixed32(rsrc.header + 36, kNewSectionFlags);
  }
  const uint64_t rawSize = AlignUp(content.size, image.m_fileAlignment);
  const uint64_t imageSize = AlignUp(va + content.size, image.m_sectionAlignment);
  if (imageSize > 0x80000000ull || raw + rawSize > 0xFFFFFFFFull) {
    return CResult::Error(EError::kTooLarge, "the program would grow beyond 2 GiB");
  }
  rsrc.SetVa(static_cast<uint32_t>(va));
  rsrc.SetVirtualSize(content.size);
  rsrc.SetRawPointer(static_cast<uint32_t>(raw));
  rsrc.SetRawSize(static_cast<uint32_t>(rawSize));
  table.push_back(rsrc);
  const uint64_t resourceStart = plan.size();
  plan.Bytes(std::move(content.tree));
  for (const auto& item : content.data) {
    plan.ZerosTo(resourceStart + item.second);
    plan.Copy(*item.first->file, item.first->offset, item.first->size);
  }
  plan.ZerosTo(resourceStart + rawSize);
  plan.Copy(program, overlayStart, image.m_fileSize - overlayStart);

  // The headers, brought up to date.
  std::vector<uint8_t>& headers = plan.First();
  const size_t tableEnd = image.m_sectionTable + kSectionHeaderSize * table.size();
  if (table.size() > sections.size()) {
    uint64_t firstRaw = image.m_sizeOfHeaders;
    for (const CSection& s : sections) {
      if (s.rawSize() != 0) firstRaw = std::min<uint64_t>(firstRaw, s.rawPointer());
    }
    const auto spare = headers.begin() + static_cast<ptrdiff_t>(tableEnd - kSectionHeaderSize);
    if (tableEnd > firstRaw ||
        std::any_of(spare, headers.begin() + static_cast<ptrdiff_t>(tableEnd),
                    [](uint8_t b) { return b != 0; })) {
      return CResult::Error(EError::kUnsupported,
                            "the program's headers have no room for a resource section");
    }
  }
  for (size_t i = 0; i < table.size(); ++i) {
    std::memcpy(headers.data() + image.m_sectionTable + kSectionHeaderSize * i,
                table[i].header, kSectionHeaderSize);
  }
  EncodeFixed16(headers.data() + image.m_coff + 2, static_cast<uint16_t>(table.size()));
  uint8_t* optional = headers.data() + image.m_optional;
  if ((rsrc.flags() & kScnInitializedData) != 0) {
    EncodeFixed32(optional + 8, static_cast<uint32_t>(DecodeFixed32(optional + 8) - oldResourceRaw +
                                                      rawSize));
  }
  EncodeFixed32(optional + 56, static_cast<uint32_t>(imageSize));
  image.SetDirectory(headers, kDirectoryResources, CDirectory{rsrc.va(), content.size});
  if (moved >= 0) image.SetDirectory(headers, kDirectoryRelocations, newRelocations);
  EncodeFixed32(optional + 64, 0);
  uint32_t checksum = 0;
  r = plan.Checksum(&checksum);
  if (!r.ok()) return r;
  EncodeFixed32(optional + 64, checksum);
  return plan.Write(out);
}

}  // namespace

CResourceKey CResourceKey::Id(uint32_t id) {
  CResourceKey k;
  k.id = id;
  return k;
}

CResourceKey CResourceKey::Name(const std::string& ascii) {
  CResourceKey k;
  k.named = true;
  k.name.assign(ascii.begin(), ascii.end());
  return k;
}

std::string CResourceKey::Describe() const {
  if (!named) return "#" + std::to_string(id);
  std::string s;
  for (char16_t c : name) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

bool CResourceKey::operator<(const CResourceKey& other) const {
  if (named != other.named) return named;
  return named ? name < other.name : id < other.id;
}

bool CResourceKey::operator==(const CResourceKey& other) const {
  return named == other.named && id == other.id && name == other.name;
}

CResourceKey PackageResourceType() { return CResourceKey::Name("DAT"); }

bool LooksLikePeProgram(const uint8_t* head, size_t n) {
  return n >= 2 && head[0] == 'M' && head[1] == 'Z';
}

CResult ReadPeResources(CReadableFile& file, std::vector<CPeResource>* resources) {
  CPeImage image;
  CResult r = image.Parse(file);
  if (!r.ok()) return r;
  int section = -1;
  return ReadResources(file, image, &section, resources);
}

CResult WritePeWithResources(CReadableFile& program, const std::vector<CPeResource>& resources,
                             CWritableFile& out) {
  CPeImage image;
  CResult r = image.Parse(program);
  if (!r.ok()) return r;
  int section = -1;
  std::vector<CPeResource> existing;
  r = ReadResources(program, image, &section, &existing);
  if (!r.ok()) return r;
  return WriteImage(program, image, section, resources, out);
}

CResult WritePeWithPackage(CReadableFile& program, CReadableFile& package, CWritableFile& out) {
  CPeImage image;
  CResult r = image.Parse(program);
  if (!r.ok()) return r;
  int section = -1;
  std::vector<CPeResource> resources;
  r = ReadResources(program, image, &section, &resources);
  if (!r.ok()) return r;
  const int64_t packageSize = package.Size();
  if (packageSize < 0) return CResult::Error(EError::kIo, "cannot tell the package's size");
  if (packageSize > 0x7FFFFFFF) {
    return CResult::Error(EError::kTooLarge, "a package is at most 2147483647 bytes");
  }
  resources.erase(std::remove_if(resources.begin(), resources.end(),
                                 [](const CPeResource& e) {
                                   return e.type == PackageResourceType() &&
                                          e.name == CResourceKey::Id(kPackageResourceNumber);
                                 }),
                  resources.end());
  CPeResource carried;
  carried.type = PackageResourceType();
  carried.name = CResourceKey::Id(kPackageResourceNumber);
  carried.language = kPackageResourceLanguage;
  carried.file = &package;
  carried.size = static_cast<uint32_t>(packageSize);
  resources.push_back(carried);
  return WriteImage(program, image, section, resources, out);
}

void CPeChecksum::Add(const uint8_t* data, size_t n) {
  m_length += n;
  size_t i = 0;
  if (m_odd && n > 0) {
    m_sum += uint32_t{m_oddByte} | (uint32_t{data[0]} << 8);
    m_odd = false;
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    m_sum += uint32_t{data[i]} | (uint32_t{data[i + 1]} << 8);
    if (m_sum >= (uint64_t{1} << 62)) m_sum = (m_sum & 0xFFFF) + (m_sum >> 16);
  }
  if (i < n) {
    m_odd = true;
    m_oddByte = data[i];
  }
}

uint32_t CPeChecksum::Finish() const {
  uint64_t sum = m_sum + (m_odd ? m_oddByte : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + m_length);
}
