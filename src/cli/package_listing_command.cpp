// mrpatch inspect: validates a package as the client does before a run, and lists its
// entries, as text or as JSON. The file may also be a patcher: the package it carries is
// listed (`--info` lists the running program's own).

#include <cstring>
#include <iostream>
#include <memory>

#include "cli/carried_package.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json_text.h"
#include "cli/memory_files.h"
#include "package/entry_checksums.h"
#include "cli/terminal.h"
#include "base/path.h"
#include "package/package_check.h"
#include "package/package_loader.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

const char kInspectUsage[] =
    "usage: mrpatch inspect [--json] FILE\n"
    "\n"
    "Validates a package and lists its entries: index, kind, data size, package and local\n"
    "block counts, installed size, digests, content checksums and name. Every entry's\n"
    "checksums are verified. FILE may be a patcher made by 'embed': the package it carries\n"
    "is listed. An invalid or damaged package prints the broken rule and exits with 1.\n"
    "  --json          print one JSON document instead of the listing\n"
    "  -q, --quiet     print nothing but errors\n"
    "  -h, --help      this text\n";

namespace {

// The size of the file an entry leaves installed. A whole-file entry's data area is a zip
// archive: the file is its member of the entry's name. False (with the reason) when that
// member cannot be found.
bool InstalledSize(const uint8_t* package, const CPackageEntryInfo& e, uint64_t* size,
                   std::string* why) {
  if (e.kind != EEntryKind::kWholeFile) {
    *size = e.newFileSize;
    return true;
  }
  // Its one block carries the zip archive.
  PatchBlock block;
  std::memcpy(&block, package + e.recordOffset + kEntryRecordSize, sizeof block);
  CMemoryFiles files("entry.zip", package + block.offset, block.size);
  CZipFileReader zip(files);
  if (!zip.Open("entry.zip")) {
    *why = "its zip archive cannot be read: " + zip.Error();
    return false;
  }
  const ZipEntry* member = zip.FindEntry(e.name);
  if (member == nullptr) {
    *why = "its zip archive holds no member of that name";
    return false;
  }
  *size = static_cast<uint64_t>(member->uncompressedSize);
  return true;
}

// What the entry's checksums say, for the listing.
std::string ChecksumText(const uint8_t* data, const CPackageEntryInfo& e) {
  CEntryChecksums sums;
  switch (ReadEntryChecksums(data + e.recordOffset, &sums)) {
    case EChecksumState::kPresent:
      if (!sums.hasNewFile) return "entry only (no new file checksum)";
      return "new file " + std::to_string(sums.newFileSize) + " bytes, content " +
             sums.contentHash.Hex();
    case EChecksumState::kUnknownVersion:
      return "of a later format version (not read)";
    case EChecksumState::kDamaged:
      return "damaged";
    case EChecksumState::kAbsent:
      break;
  }
  return "none";
}

// Entries whose checksums are present (and, in a valid package, match).
size_t EntriesWithChecksums(const CPackageCheck& check) {
  size_t n = 0;
  for (const CPackageEntryInfo& e : check.index.entries) n += e.hasChecksums ? 1 : 0;
  return n;
}

// "content checksums on all 3 entries", "no content checksums", ...
std::string ChecksumSummary(const CPackageCheck& check) {
  const size_t with = EntriesWithChecksums(check);
  if (with == 0) return "no content checksums";
  if (with == 1 && check.index.entries.size() == 1) return "content checksums on its entry";
  if (with == check.index.entries.size()) {
    return "content checksums on all " + std::to_string(with) + " entries";
  }
  return "content checksums on " + std::to_string(with) + " of " +
         CountOf(check.index.entries.size(), "entry", "entries");
}

// The entry's checksums as a JSON value: null when it carries none.
void ChecksumJson(CJsonWriter& json, const CPackageEntryInfo& e) {
  if (!e.hasChecksums) {
    json.Null();
    return;
  }
  json.BeginObject();
  if (e.checksums.hasNewFile) {
    json.Key("newFileSize").Number(e.checksums.newFileSize);
    json.Key("contentHash").String(e.checksums.contentHash.Hex());
  }
  json.EndObject();
}

// How the package spells its names: "utf-8" (marked by its packer) or "ansi" (the code
// page of the system that made it).
const char* NameEncodingText(const CPackageIndex& index) {
  return index.namesUtf8 ? "utf-8" : "ansi";
}

struct CInspected {
  std::string path;
  bool program = false;     // the package rides in a program
  uint64_t offset = 0;      // of the package in the file
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

void PrintText(const CInspected& in, const CPackageCheck& check) {
  if (in.program) {
    std::cout << in.path << ": a program carrying a package of " << in.size << " bytes (at "
              << in.offset << "), " << CountOf(check.index.entries.size(), "entry", "entries") << ", "
              << ChecksumSummary(check) << "\n";
  } else {
    std::cout << in.path << ": " << CountOf(check.index.entries.size(), "entry", "entries") << ", "
              << in.size << " bytes, "
              << ChecksumSummary(check) << "\n";
  }
  std::cout << "names " << NameEncodingText(check.index) << "\n";
  for (size_t i = 0; i < check.index.entries.size(); ++i) {
    const CPackageEntryInfo& e = check.index.entries[i];
    uint64_t installed = 0;
    std::string why;
    const bool known = InstalledSize(in.data, e, &installed, &why);
    std::cout << i << "  " << e.name << "\n"
              << "    kind " << EntryKindText(e.kind) << ", data " << e.dataSize << " bytes, blocks "
              << e.packageBlocks << " package + " << e.localBlocks << " local, installed size "
              << (known ? std::to_string(installed) : "unknown (" + why + ")") << "\n"
              << "    old digest " << (e.oldDigest.empty() ? "-" : e.oldDigest) << "  new digest "
              << (e.newDigest.empty() ? "-" : e.newDigest) << "\n"
              << "    checksums " << ChecksumText(in.data, e) << "\n";
    if (!e.nameProblem.empty()) std::cout << "    name unusable here: " << e.nameProblem << "\n";
  }
}

void PrintJson(const CInspected& in, const CPackageCheck& check) {
  CJsonWriter json;
  BeginJsonDocument(json).Key("package").String(in.path);
  if (in.program) json.Key("carriedAt").Number(in.offset);
  json.Key("size").Number(in.size).Key("valid").Bool(check.ok);
  if (!check.ok) {
    json.Key("error").BeginObject().Key("entry");
    if (check.entryIndex == CPackageCheck::kNoEntry) {
      json.Null();
    } else {
      json.Signed(check.entryIndex);
    }
    json.Key("name").String(check.entryName).Key("rule").String(check.rule);
    json.Key("kind").String(ErrorKindText(EErrorKind::kPackage));
    json.Key("message").String(in.path + ": " + (in.program ? "the package it carries is damaged: " : "") +
                               check.Describe());
    PrintJsonDocument(json.EndObject().EndObject());
    return;
  }
  json.Key("entryCount").Number(check.index.entryCount);
  json.Key("entriesWithChecksums").Number(EntriesWithChecksums(check));
  json.Key("nameEncoding").String(NameEncodingText(check.index));
  json.Key("entries").BeginArray();
  for (size_t i = 0; i < check.index.entries.size(); ++i) {
    const CPackageEntryInfo& e = check.index.entries[i];
    uint64_t installed = 0;
    std::string why;
    json.BeginObject()
        .Key("index").Number(i)
        .Key("name").String(e.name)
        .Key("kind").String(EntryKindText(e.kind))
        .Key("dataSize").Number(e.dataSize)
        .Key("blockCount").Number(e.blockCount)
        .Key("packageBlocks").Number(e.packageBlocks)
        .Key("localBlocks").Number(e.localBlocks)
        .Key("newFileSize").Number(e.newFileSize)
        .Key("installedSize");
    if (InstalledSize(in.data, e, &installed, &why)) {
      json.Number(installed);
    } else {
      json.Null();
    }
    json.Key("oldDigest").String(e.oldDigest).Key("newDigest").String(e.newDigest);
    json.Key("checksums");
    ChecksumJson(json, e);
    // Only for a name this system cannot use.
    if (!e.nameProblem.empty()) json.Key("nameProblem").String(e.nameProblem);
    json.EndObject();
  }
  PrintJsonDocument(json.EndArray().EndObject());
}

// Lists the package in `path` (a package file, or a program carrying one).
int Inspect(const std::string& path, bool json, bool quiet) {
  std::unique_ptr<CPackageSource> source = NewFilePackageSource(path);
  CInspected in;
  in.path = path;
  if (source->Load(&in.data, &in.size) != CPackageSource::EFind::kLoaded || in.data == nullptr) {
    return Failure(EErrorKind::kPackage, CannotOpenPackage(*source));
  }
  const CCarriedPackage carried = FindCarriedPackage(in.data, in.size);
  switch (carried.state) {
    case CCarriedPackage::EState::kNotAProgram:
      break;
    case CCarriedPackage::EState::kNone:
      return Failure(EErrorKind::kPackage, path + ": a program that carries no package");
    case CCarriedPackage::EState::kDamaged:
      return Failure(EErrorKind::kPackage,
                     path + ": the package it carries is damaged: " + carried.problem);
    case CCarriedPackage::EState::kCarried:
      in.program = true;
      in.offset = carried.offset;
      in.data += carried.offset;
      in.size = carried.size;
      break;
  }
  // A package whose bytes are damaged (its checksums do not match) is refused like a
  // malformed one.
  CPackageCheck check;
  CLoadedPackage loaded;
  CheckPackageBytes(in.data, in.size, &loaded, &check);
  if (json) {
    PrintJson(in, check);
  } else if (check.ok && !quiet) {
    PrintText(in, check);
  }
  if (!check.ok) {
    return Failure(EErrorKind::kPackage,
                   path + ": " + (in.program ? "the package it carries is damaged: " : "") +
                       check.Describe());
  }
  return kExitOk;
}

// Parses inspect's options (`takesFile`) or --info's; 0 when parsed (or help was shown),
// else the exit code.
int ParseInspect(const CArgs& args, bool takesFile, std::string* path, bool* json, bool* quiet,
                 bool* done) {
  const CCommandSyntax syntax{takesFile ? "inspect" : "", takesFile ? "inspect" : "--info",
                              kInspectUsage, {}};
  COutputOptions out;
  auto operand = [&](const std::string& value) {
    if (!path->empty()) return CommandUsageError(syntax, "more than one file given");
    *path = value;
    return kExitOk;
  };
  int exit = kExitOk;
  if (!ParseCommandLine(syntax, args, &out, nullptr, takesFile ? COperandHandler(operand) : nullptr,
                        &exit)) {
    *done = true;
    return exit;
  }
  if (takesFile && path->empty()) return CommandUsageError(syntax, "no file given");
  *json = out.json;
  *quiet = out.quiet;
  return kExitOk;
}

}  // namespace

int RunInspect(const CArgs& args) {
  std::string path;
  bool json = false;
  bool quiet = false;
  bool done = false;
  if (const int code = ParseInspect(args, true, &path, &json, &quiet, &done)) return code;
  if (done) return kExitOk;
  return Inspect(path, json, quiet);
}

int RunInfo(const CArgs& args) {
  std::string path;
  bool json = false;
  bool quiet = false;
  bool done = false;
  if (const int code = ParseInspect(args, false, &path, &json, &quiet, &done)) return code;
  if (done) return kExitOk;
  const std::string self = SelfExecutablePath();
  if (self.empty()) return Failure("cannot find this program's own file");
  return Inspect(self, json, quiet);
}
