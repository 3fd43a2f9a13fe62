/*
 * Tests that embed a package into a program. MakeProgram builds a small 64-bit PE image whose
 * layout a CProgramShape varies, and ResourceSection lays out its .rsrc independently of the
 * writer. WritePatcherFile, called directly or through Embed, writes the patcher. The output is
 * then checked with this file's own readers: Sections, Mapped, Directory and Checksum walk the
 * headers, and Seen reads resources through ReadPeResources and compares them as sets with
 * Expected. Further tests check that damaged or unsupported programs are refused with a clear
 * message and no output, and that an ELF program gets its package appended at the end, replacing
 * any previous one.
 */
#include "build/pe_resources.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "base/coding.h"
#include "build/patcher_writer.h"
#include "platform/embedded_package.h"
#include "support/fake_files.h"

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kPeOffset = 0x80;
// The optional header follows the 4-byte PE signature and the 20-byte file header, at 0x80 + 24 =
// 0x98.
constexpr uint32_t kOptional = kPeOffset + 24;
// The section table follows the 240-byte optional header that MakeProgram declares, at 0x98 + 0xF0
// = 0x188.
constexpr uint32_t kSectionTable = kOptional + 240;

struct CTestResource {
  CResourceKey type;
  CResourceKey name;
  uint32_t language;
  std::string bytes;
};

// The resources a built patcher has: bitmaps, icon, group icon, version, manifest.
std::vector<CTestResource> ProgramResources() {
  return {
      {CResourceKey::Id(2), CResourceKey::Id(129), 0, std::string(300, 'q')},
      {CResourceKey::Id(2), CResourceKey::Id(130), 0, std::string(5000, 's')},
      {CResourceKey::Id(3), CResourceKey::Id(1), 0, std::string(1000, 'i')},
      {CResourceKey::Id(14), CResourceKey::Id(133), 0, "group icon.........."},
      {CResourceKey::Id(16), CResourceKey::Id(1), 0, std::string(584, 'v')},
      {CResourceKey::Id(24), CResourceKey::Id(1), 0, "<assembly/>"},
      {CResourceKey::Name("SKIN"), CResourceKey::Name("WIDE"), 1033, "named type and name"},
  };
}

// These overloads let header count named entries in maps keyed by CResourceKey and in language
// maps keyed by uint32_t. Language keys never count as named.
bool IsNamed(const CResourceKey& k) { return k.named; }
bool IsNamed(uint32_t) { return false; }

// Rounds up to a multiple of a. For example, Align(0x181, 0x200) = 0x200, and Align(0x400, 0x200)
// stays 0x400.
uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// A resource section laid out differently from the writer's (directories breadth-first,
// data entries before the names, 4-byte alignment), so that reading does not depend on
// one layout.
std::string ResourceSection(const std::vector<CTestResource>& resources, uint32_t va) {
  // The tree goes type, then name, then language, then resource. A repeated triple keeps its last
  // resource.
  std::map<CResourceKey, std::map<CResourceKey, std::map<uint32_t, const CTestResource*>>> tree;
  for (const CTestResource& r : resources) tree[r.type][r.name][r.language] = &r;
  // Every directory is a 16-byte header plus 8 bytes per entry. For example, type 2 with two names
  // takes 16 + 16 = 32 bytes, plus two 24-byte language directories. Each leaf is a 16-byte data
  // entry.
  size_t directories = 16 + 8 * tree.size();
  size_t leaves = 0;
  for (const auto& t : tree) {
    directories += 16 + 8 * t.second.size();
    for (const auto& n : t.second) {
      directories += 16 + 8 * n.second.size();
      leaves += n.second.size();
    }
  }
  // Directories and leaves are reserved as zeros up front. Name strings and resource bytes are
  // appended after them, so their offsets are known only later.
  std::string out(directories + 16 * leaves, '\0');
  auto put16 = [&](size_t at, uint32_t v) { EncodeFixed16(reinterpret_cast<uint8_t*>(&out[at]), static_cast<uint16_t>(v)); };
  auto put32 = [&](size_t at, uint32_t v) { EncodeFixed32(reinterpret_cast<uint8_t*>(&out[at]), v); };
  std::vector<std::pair<size_t, CResourceKey>> namesToWrite;  // entry offset, key
  // Numeric ids are written at once. A named key is queued with its entry offset because its
  // string offset is known only after the strings are appended.
  auto key = [&](size_t entry, const CResourceKey& k) {
    if (k.named) {
      namesToWrite.emplace_back(entry, k);
    } else {
      put32(entry, k.id);
    }
  };
  // Fills only the two counts of a directory header, named entries at +12 and id entries at +14.
  // The other header fields stay zero.
  auto header = [&](size_t at, const auto& map) {
    size_t named = 0;
    for (const auto& e : map) named += IsNamed(e.first) ? 1 : 0;
    put16(at + 12, static_cast<uint32_t>(named));
    put16(at + 14, static_cast<uint32_t>(map.size() - named));
  };
  // Breadth-first: the root, every name directory, every language directory.
  size_t nextDirectory = 16 + 8 * tree.size();
  header(0, tree);
  std::vector<size_t> nameDirectories;
  size_t entry = 16;
  for (const auto& t : tree) {
    key(entry, t.first);
    // The high bit marks an offset to a subdirectory, counted from the start of the section.
    put32(entry + 4, 0x80000000u | static_cast<uint32_t>(nextDirectory));
    nameDirectories.push_back(nextDirectory);
    nextDirectory += 16 + 8 * t.second.size();
    entry += 8;
  }
  // Leaves begin right after the last directory, in the order their language entries are visited.
  size_t leaf = directories;
  std::vector<std::pair<size_t, const CTestResource*>> data;
  size_t typeIndex = 0;
  for (const auto& t : tree) {
    const size_t at = nameDirectories[typeIndex++];
    header(at, t.second);
    size_t nameEntry = at + 16;
    for (const auto& n : t.second) {
      key(nameEntry, n.first);
      put32(nameEntry + 4, 0x80000000u | static_cast<uint32_t>(nextDirectory));
      header(nextDirectory, n.second);
      size_t languageEntry = nextDirectory + 16;
      nextDirectory += 16 + 8 * n.second.size();
      for (const auto& l : n.second) {
        put32(languageEntry, l.first);
        // Without the high bit, the offset points to a data entry, a leaf.
        put32(languageEntry + 4, static_cast<uint32_t>(leaf));
        data.emplace_back(leaf, l.second);
        languageEntry += 8;
        leaf += 16;
      }
      nameEntry += 8;
    }
  }
  for (const auto& n : namesToWrite) {
    // Each name string is 2-byte aligned and the entry's name field gets its offset with the high
    // bit set. The string is a 16-bit length followed by one 16-bit unit per character.
    out.resize(Align(static_cast<uint32_t>(out.size()), 2));
    put32(n.first, 0x80000000u | static_cast<uint32_t>(out.size()));
    std::string s(2 + 2 * n.second.name.size(), '\0');
    EncodeFixed16(reinterpret_cast<uint8_t*>(&s[0]), static_cast<uint16_t>(n.second.name.size()));
    for (size_t i = 0; i < n.second.name.size(); ++i) {
      EncodeFixed16(reinterpret_cast<uint8_t*>(&s[2 + 2 * i]), n.second.name[i]);
    }
    out += s;
  }
  for (const auto& d : data) {
    out.resize(Align(static_cast<uint32_t>(out.size()), 4));
    // A data entry holds an RVA, not a section offset, so the section's va must be known when the
    // section is built. The value 1252 fills the third field, and the refusal test looks for it to
    // find a leaf.
    put32(d.first, va + static_cast<uint32_t>(out.size()));
    put32(d.first + 4, static_cast<uint32_t>(d.second->bytes.size()));
    put32(d.first + 8, 1252);
    out += d.second->bytes;
  }
  return out;
}

struct CTestSection {
  std::string name;
  std::string content;
  uint32_t flags;
};

struct CProgramShape {
  bool resources = true;
  std::vector<CTestResource> extra;   // besides ProgramResources()
  // When false, .reloc comes before .rsrc, so the resources are already the last section.
  bool relocationsAfterResources = true;
  bool dataAfterResources = false;    // a section code may refer to, after the resources
  bool signature = false;
  std::string overlay;
  // Headers take this many bytes before the first section's raw data.
  uint32_t sizeOfHeaders = 0x400;
};

// Opaque contents for .reloc. The tests only require these bytes to be found unchanged wherever
// the base-relocation directory points.
const std::string kRelocations("\x00\x10\x00\x00\x0c\x00\x00\x00\x10\xa0\x20\xa0", 12);

// A small 64-bit Windows program: headers, .text, .data, the resources, .reloc.
std::string MakeProgram(const CProgramShape& shape) {
  std::vector<CTestSection> sections = {
      {".text", std::string(0x300, '\xc3'), 0x60000020},
      {".data", std::string(0x180, 'd'), 0xC0000040},
  };
  std::vector<CTestResource> resources = ProgramResources();
  resources.insert(resources.end(), shape.extra.begin(), shape.extra.end());
  // .text and .data each fit within one 0x1000 page, at 0x1000 and 0x2000, so a third section
  // .rsrc sits at 0x3000.
  const uint32_t resourcesVa = kSectionAlignment * 3;
  if (shape.resources) sections.push_back({".rsrc", ResourceSection(resources, resourcesVa), 0x40000040});
  if (shape.dataAfterResources) sections.push_back({".data2", "more", 0xC0000040});
  sections.push_back({".reloc", kRelocations, 0x42000040});
  // In the swapped order, .reloc takes 0x3000 and .rsrc moves to 0x4000. The section is rebuilt
  // because its data entries hold RVAs. This only happens when resources exist, since otherwise
  // index 3 does not exist.
  if (!shape.relocationsAfterResources && shape.resources) {
    std::swap(sections[2], sections[3]);
    sections[3].content = ResourceSection(resources, resourcesVa + kSectionAlignment);
  }

  // The zero-filled headers come first. Sections are appended after them, so the first raw offset
  // equals sizeOfHeaders (0x400 by default).
  std::string file(shape.sizeOfHeaders, '\0');
  auto put16 = [&](size_t at, uint32_t v) { EncodeFixed16(reinterpret_cast<uint8_t*>(&file[at]), static_cast<uint16_t>(v)); };
  auto put32 = [&](size_t at, uint32_t v) { EncodeFixed32(reinterpret_cast<uint8_t*>(&file[at]), v); };
  file[0] = 'M';
  file[1] = 'Z';
  // At 0x3C sits the offset of the PE header.
  put32(0x3C, kPeOffset);
  file.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  put16(kPeOffset + 4, 0x8664);
  put16(kPeOffset + 6, static_cast<uint32_t>(sections.size()));
  put16(kPeOffset + 20, 240);
  put16(kPeOffset + 22, 0x22);
  // The magic 0x20B marks a PE32+ optional header. The fields below follow that layout.
  put16(kOptional, 0x20B);
  put32(kOptional + 16, 0x1000);
  put32(kOptional + 32, kSectionAlignment);
  put32(kOptional + 36, kFileAlignment);
  put32(kOptional + 60, shape.sizeOfHeaders);
  put16(kOptional + 68, 2);
  // These are the 16 data directories of 8 bytes each, from optional-header offset 112. This file
  // uses index 2 (resources), 4 (certificate) and 5 (base relocations).
  put32(kOptional + 108, 16);
  uint32_t va = kSectionAlignment;
  uint32_t initialized = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    const CTestSection& s = sections[i];
    const size_t at = kSectionTable + 40 * i;
    file.replace(at, s.name.size(), s.name);
    put32(at + 8, static_cast<uint32_t>(s.content.size()));
    put32(at + 12, va);
    put32(at + 16, Align(static_cast<uint32_t>(s.content.size()), kFileAlignment));
    // Raw data starts at the current end of the file, since each section is appended and padded.
    // For example, .text at 0x400 with 0x300 bytes pads to 0x800, where .data begins.
    put32(at + 20, static_cast<uint32_t>(file.size()));
    put32(at + 36, s.flags);
    if (s.name == ".rsrc") {
      put32(kOptional + 112 + 8 * 2, va);
      put32(kOptional + 112 + 8 * 2 + 4, static_cast<uint32_t>(s.content.size()));
    }
    if (s.name == ".reloc") {
      put32(kOptional + 112 + 8 * 5, va);
      put32(kOptional + 112 + 8 * 5 + 4, static_cast<uint32_t>(s.content.size()));
    }
    // Counts every section with flag 0x40 toward the initialized-data size, rounded to the file
    // alignment.
    if (s.flags & 0x40) initialized += Align(static_cast<uint32_t>(s.content.size()), kFileAlignment);
    file += s.content;
    file.resize(Align(static_cast<uint32_t>(file.size()), kFileAlignment));
    va += Align(static_cast<uint32_t>(s.content.size()), kSectionAlignment);
  }
  put32(kOptional + 8, initialized);
  // The image size is the va just past the last section, already rounded to the section alignment.
  put32(kOptional + 56, va);
  // The overlay belongs to no section and only follows the last one.
  file += shape.overlay;
  if (shape.signature) {
    // The certificate directory holds a file offset rather than an RVA, pointing at the 0x100
    // bytes appended after the overlay.
    put32(kOptional + 112 + 8 * 4, static_cast<uint32_t>(file.size()));
    put32(kOptional + 112 + 8 * 4 + 4, 0x100);
    file += std::string(0x100, 'S');
  }
  return file;
}

// ----- looking at an image independently of the code under test -----

uint32_t U16(const std::string& f, size_t at) {
  return DecodeFixed16(reinterpret_cast<const uint8_t*>(f.data()) + at);
}
uint32_t U32(const std::string& f, size_t at) {
  return DecodeFixed32(reinterpret_cast<const uint8_t*>(f.data()) + at);
}

struct CSeenSection {
  std::string name;
  uint32_t virtualSize, va, rawSize, raw;
};

// Reads the PE offset at 0x3C and finds the table after 24 bytes plus the declared optional-header
// size. Each 40-byte entry's name is cut at a NUL or after 8 bytes.
std::vector<CSeenSection> Sections(const std::string& f) {
  std::vector<CSeenSection> out;
  const uint32_t pe = U32(f, 0x3C);
  const uint32_t table = pe + 24 + U16(f, pe + 20);
  for (uint32_t i = 0; i < U16(f, pe + 6); ++i) {
    const size_t at = table + 40 * i;
    out.push_back({std::string(f.c_str() + at, strnlen(f.c_str() + at, 8)), U32(f, at + 8),
                   U32(f, at + 12), U32(f, at + 16), U32(f, at + 20)});
  }
  return out;
}

// The bytes of [rva, rva + n) as the loader maps them.
std::string Mapped(const std::string& f, uint32_t rva, uint32_t n) {
  for (const CSeenSection& s : Sections(f)) {
    // Only the raw bytes count, so a range past rawSize but within virtualSize is reported as
    // unmapped. The marker string makes a failing comparison readable.
    if (rva >= s.va && rva + n <= s.va + s.rawSize) return f.substr(s.raw + rva - s.va, n);
  }
  return "<unmapped>";
}

// Field 0 is the directory's address and field 1 its size.
uint32_t Directory(const std::string& f, int index, int field) {
  return U32(f, kOptional + 112 + 8 * index + 4 * field);
}

// Computes the PE image checksum independently. The checksum field is zeroed, an odd length is
// padded, the 16-bit words are summed with the carry folded back each step, and the file length is
// added. For example, a sum of 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF. The copy taken by value
// leaves the caller's image untouched.
uint32_t Checksum(std::string f) {
  const uint32_t length = static_cast<uint32_t>(f.size());
  f.replace(kOptional + 64, 4, std::string(4, '\0'));
  if (f.size() % 2) f += '\0';
  uint32_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    sum += U16(f, i);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return ((sum & 0xFFFF) + (sum >> 16)) + length;
}

using CSeenResource = std::tuple<std::string, std::string, uint32_t, std::string>;

std::set<CSeenResource> Seen(CMemoryFileSystem& files, const std::string& path) {
  std::unique_ptr<CReadableFile> file;
  EXPECT_TRUE(files.OpenRead(path, &file).ok());
  std::vector<CPeResource> resources;
  const CResult r = ReadPeResources(*file, &resources);
  EXPECT_TRUE(r.ok()) << r.message();
  std::set<CSeenResource> seen;
  const std::string bytes = files.Get(path);
  for (const CPeResource& e : resources) {
    // Slicing the whole file at e.offset and e.size means ReadPeResources must report file
    // offsets. Comparing as sets ignores order.
    seen.emplace(e.type.Describe(), e.name.Describe(), e.language, bytes.substr(e.offset, e.size));
  }
  return seen;
}

std::set<CSeenResource> Expected(const std::vector<CTestResource>& resources) {
  std::set<CSeenResource> out;
  for (const CTestResource& r : resources) {
    out.emplace(r.type.Describe(), r.name.Describe(), r.language, r.bytes);
  }
  return out;
}

CResult Embed(CMemoryFileSystem& files, const std::string& program, const std::string& package,
              const std::string& output) {
  // Starting from kLinux shows that the call really set kWindows. Kind is only checked when the
  // call succeeds.
  EPatcherKind kind = EPatcherKind::kLinux;
  CResult r = WritePatcherFile(files, program, package, output, &kind);
  if (r.ok()) {
    EXPECT_EQ(kind, EPatcherKind::kWindows);
  }
  return r;
}

CProgramShape Shape(bool resources, std::vector<CTestResource> extra = {},
                    bool relocationsAfterResources = true, std::string overlay = "") {
  CProgramShape shape;
  shape.resources = resources;
  shape.extra = std::move(extra);
  shape.relocationsAfterResources = relocationsAfterResources;
  shape.overlay = std::move(overlay);
  return shape;
}

// Both share the package type and id 136 and differ only in language. The test expects every such
// resource to be replaced by one entry with language 1042.
const CTestResource kOldPackage{PackageResourceType(), CResourceKey::Id(136), 1042, "old package"};
const CTestResource kStalePackage{PackageResourceType(), CResourceKey::Id(136), 1033, "stale"};

TEST(PeResourcesTest, TheProgramCarriesThePackageAndEverythingElseItHad) {
  const struct {
    const char* what;
    CProgramShape shape;
  } cases[] = {
      {"program without a package", Shape(true)},
      {"program that carries one (and a stale one)", Shape(true, {kOldPackage, kStalePackage})},
      {"program without any resources", Shape(false)},
      {"resources already last", Shape(true, {kOldPackage}, false)},
      {"bytes after the last section", Shape(true, {}, true, "OVERLAY!")},
  };
  // At over 70000 bytes, the package spans many 0x1000 pages, so the resource section must grow
  // well past its old size.
  const std::string package = "the package: " + std::string(70000, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryFileSystem files;
    const std::string program = MakeProgram(c.shape);
    files.Put("program.exe", program);
    files.Put("patch.pkgdata", package);
    const CResult r = Embed(files, "program.exe", "patch.pkgdata", "patcher.exe");
    ASSERT_TRUE(r.ok()) << r.message();
    const std::string out = files.Get("patcher.exe");

    std::vector<CTestResource> want = c.shape.resources ? ProgramResources() : std::vector<CTestResource>();
    want.push_back({PackageResourceType(), CResourceKey::Id(136), 1042, package});
    EXPECT_EQ(Seen(files, "patcher.exe"), Expected(want));

    // Code and data keep their addresses and bytes; the relocations keep their bytes
    // wherever they are now; the resources are the last section and end the image.
    const std::vector<CSeenSection> sections = Sections(out);
    ASSERT_GE(sections.size(), 3u);
    EXPECT_EQ(Mapped(out, 0x1000, 0x300), std::string(0x300, '\xc3'));
    EXPECT_EQ(Mapped(out, 0x2000, 0x180), std::string(0x180, 'd'));
    // .text still starts at file offset 0x400 with the same bytes, not only at the same RVA.
    EXPECT_EQ(out.substr(0x400, 0x300), program.substr(0x400, 0x300));
    // Finds the relocations through directory 5, since they may have moved ahead of the rewritten
    // resources.
    EXPECT_EQ(Mapped(out, Directory(out, 5, 0), Directory(out, 5, 1)), kRelocations);
    const CSeenSection& last = sections.back();
    EXPECT_EQ(last.name, ".rsrc");
    EXPECT_EQ(Directory(out, 2, 0), last.va);
    EXPECT_EQ(Directory(out, 2, 1), last.virtualSize);
    EXPECT_EQ(U32(out, kOptional + 56), Align(last.va + last.virtualSize, kSectionAlignment));
    // Sections must follow one another without gaps, both in memory (aligned to 0x1000) and in the
    // file.
    for (size_t i = 1; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].va, Align(sections[i - 1].va + sections[i - 1].virtualSize, kSectionAlignment));
      EXPECT_EQ(sections[i].raw, sections[i - 1].raw + sections[i - 1].rawSize);
    }
    // Only the overlay may follow the last section. None of these cases has a certificate.
    EXPECT_EQ(out.size(), last.raw + last.rawSize + c.shape.overlay.size());
    EXPECT_EQ(out.substr(out.size() - c.shape.overlay.size()), c.shape.overlay);
    // The header checksum must be recomputed for the new bytes.
    EXPECT_EQ(U32(out, kOptional + 64), Checksum(out));
    uint32_t initialized = 0;
    for (const CSeenSection& s : sections) initialized += s.rawSize;  // all are data but .text
    EXPECT_EQ(U32(out, kOptional + 8), initialized - sections[0].rawSize);

    // Embedding again replaces the package: the same bytes as embedding once.
    files.Put("other.pkgdata", "another package");
    ASSERT_TRUE(Embed(files, "patcher.exe", "other.pkgdata", "again.exe").ok());
    ASSERT_TRUE(Embed(files, "program.exe", "other.pkgdata", "once.exe").ok());
    // Embedding into an existing patcher must drop its package rather than stack a second one.
    EXPECT_TRUE(files.Get("again.exe") == files.Get("once.exe"));
  }
}

TEST(PeResourcesTest, RefusesProgramsItCannotRewriteFaithfully) {
  CProgramShape signedProgram;
  signedProgram.signature = true;
  CProgramShape dataAfter;
  dataAfter.dataAfterResources = true;
  CProgramShape fullHeaders;
  fullHeaders.resources = false;
  // The section table ends at 0x188 + 120 = 0x200, room for exactly the three entries .text, .data
  // and .reloc, so no header space is left for a .rsrc entry.
  fullHeaders.sizeOfHeaders = kSectionTable + 40 * 3;  // room for its own 3 sections only
  const std::string good = MakeProgram(CProgramShape());
  std::string badLeaf = good;  // the first data entry points past every section
  const CSeenSection rsrc = Sections(good)[2];
  std::string farAway(4, '\0');
  // This RVA lies past every section of the small image.
  EncodeFixed32(reinterpret_cast<uint8_t*>(&farAway[0]), 0x7000000);
  // The first leaf follows the directories; find it by its size field (300 bytes, 'q').
  for (size_t at = rsrc.raw; at + 16 < rsrc.raw + rsrc.virtualSize; at += 4) {
    if (U32(good, at + 4) == 300 && U32(good, at + 8) == 1252) {
      badLeaf.replace(at, 4, farAway);
      break;
    }
  }
  ASSERT_NE(badLeaf, good);
  std::string badPe = good;
  // The PE signature is overwritten, so the header at e_lfanew no longer starts with "PE".
  badPe.replace(kPeOffset, 2, "NE");
  std::string farHeader = good;
  // The PE offset is set to 0x10000, past the end of this image of a few pages.
  farHeader.replace(0x3C, 4, std::string("\x00\x00\x01\x00", 4));

  const struct {
    const char* what;
    std::string program;
    EError kind;
    const char* says;
  } cases[] = {
      {"signed program", MakeProgram(signedProgram), EError::kInvalidArgument, "signature"},
      {"cut short", good.substr(0, good.size() - 0x300), EError::kCorrupt, "cut short"},
      {"only the headers", good.substr(0, 0x300), EError::kCorrupt, "cut short"},
      {"no PE signature", badPe, EError::kCorrupt, "PE signature"},
      {"PE header beyond the file", farHeader, EError::kCorrupt, "outside the file"},
      {"resource data outside the image", badLeaf, EError::kCorrupt, "outside"},
      {"a data section after the resources", MakeProgram(dataAfter), EError::kUnsupported, ".data2"},
      {"no room for a resource section", MakeProgram(fullHeaders), EError::kUnsupported, "room"},
      {"not a program", "#!/bin/sh\necho hello\n", EError::kInvalidArgument, "neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryFileSystem files;
    files.Put("program.exe", c.program);
    files.Put("patch.pkgdata", "package");
    EPatcherKind kind;
    const CResult r = WritePatcherFile(files, "program.exe", "patch.pkgdata", "out.exe", &kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), c.kind) << r.message();
    EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
    // Every refusal message starts with the program's path.
    EXPECT_EQ(r.message().rfind("program.exe: ", 0), 0u) << r.message();
    EXPECT_FALSE(files.Exists("out.exe"));
  }
}

TEST(PatcherWriterTest, ALinuxProgramGetsThePackageAppendedOnce) {
  CMemoryFileSystem files;
  // The 4 ELF magic bytes followed by filler are enough to be treated as a Linux program.
  const std::string elf = std::string("\x7f" "ELF", 4) + std::string(1000, 'e');
  files.Put("mrpatch", elf);
  files.Put("a.pkgdata", "package A");
  files.Put("b.pkgdata", "package B, longer");
  // Starting from kWindows shows that the call set kLinux.
  EPatcherKind kind = EPatcherKind::kWindows;
  ASSERT_TRUE(WritePatcherFile(files, "mrpatch", "a.pkgdata", "patcher-a", &kind).ok());
  EXPECT_EQ(kind, EPatcherKind::kLinux);
  ASSERT_TRUE(WritePatcherFile(files, "patcher-a", "b.pkgdata", "patcher-b", &kind).ok());
  const std::string out = files.Get("patcher-b");
  uint8_t trailer[kEmbeddedTrailerSize];
  std::memcpy(trailer, out.data() + out.size() - sizeof trailer, sizeof trailer);
  uint64_t offset = 0;
  uint64_t size = 0;
  // The trailer at the end gives the package's offset and size. An offset equal to the ELF's
  // length shows that patcher-a's package was removed before B was appended.
  ASSERT_TRUE(DecodeEmbeddedTrailer(trailer, out.size(), &offset, &size));
  EXPECT_EQ(out.substr(0, offset), elf);  // package A is gone, not stacked
  EXPECT_EQ(out.substr(offset, size), "package B, longer");
}

}  // namespace
