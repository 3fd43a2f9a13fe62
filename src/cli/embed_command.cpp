// mrpatch embed: a self-contained patcher from a package (see build/patcher_writer.h).

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "build/patcher_writer.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/embed.h"
#include "cli/json_text.h"
#include "cli/output_file.h"
#include "package/package_loader.h"
#include "platform/embedded_package.h"
#include "platform/platform.h"

const char kEmbedUsage[] =
    "usage: mrpatch embed --package FILE -o OUT [--program EXE] [--force] [--json]\n"
    "\n"
    "Makes a self-contained patcher that carries the package. The program's bytes decide\n"
    "how: a Windows program (MRManualPatch.exe) gets the package as its resource \"DAT\"\n"
    "136; a Linux program (mrpatch) gets it appended (OUT, or OUT apply, patches with it).\n"
    "Either is made on Linux and on Windows alike. A signed Windows program is refused:\n"
    "embed first, then sign the patcher.\n"
    "  --package FILE   the package (validated first)\n"
    "  -o, --output OUT the patcher to write (- for standard output, not a terminal);\n"
    "                   never the package or the program itself\n"
    "  -f, --force      replace OUT when it exists (only ever a regular file)\n"
    "  --program EXE    the program to copy (default: this mrpatch on Linux,\n"
    "                   MRManualPatch.exe beside mrpatch.exe on Windows)\n"
    "  --json           print one JSON document instead of the closing line\n"
    "  -q, --quiet      print nothing but errors\n"
    "  -h, --help       this text\n";

namespace {

// Embed's own ids start at 1, well below the common options' 1000.
enum EEmbedOption { kOptPackage = 1, kOptOutput, kOptProgram, kOptForce };

// A program can carry a package only when it looks for one in itself: it then holds the
// carrier mark. Any other program would carry the package without ever reading it.
CResult CheckCanCarryPackage(CFileSystem& files, const std::string& program) {
  std::unique_ptr<CReadableFile> in;
  CResult r = files.OpenRead(program, &in);
  if (!r.ok()) return r;
  const size_t markSize = std::strlen(kPackageCarrierMark);
  // Reads in 1 MiB chunks. The first `kept` bytes of the buffer hold the tail of the previous
  // chunk, so each read fills only the space after them.
  std::vector<char> buffer(1 << 20);
  size_t kept = 0;  // bytes of the previous chunk carried over, so no mark is split
  for (uint64_t offset = 0;;) {
    const int64_t got = in->ReadAt(offset, buffer.data() + kept, buffer.size() - kept);
    if (got < 0) return CResult::Error(EError::kIo, program + ": read error");
    // A read of 0 bytes is the end of the file; reaching it with no match falls through to the
    // refusal below.
    if (got == 0) break;
    offset += static_cast<uint64_t>(got);
    const size_t have = kept + static_cast<size_t>(got);
    // Tries every start position where a whole mark fits within the bytes held. Comparing the
    // first byte before memcmp skips most positions.
    for (size_t i = 0; i + markSize <= have; ++i) {
      if (buffer[i] == kPackageCarrierMark[0] &&
          std::memcmp(&buffer[i], kPackageCarrierMark, markSize) == 0) {
        return CResult::Ok();
      }
    }
    // Carries over the last markSize - 1 bytes, since a mark starting there would end in the next
    // chunk; a whole mark there was already tested. With an 8-byte mark, the last 7 bytes move to
    // the front. min covers a first read shorter than that.
    kept = std::min(have, markSize - 1);
    std::memmove(buffer.data(), buffer.data() + have - kept, kept);
  }
  return CResult::Error(EError::kInvalidArgument,
                        program + ": not a patcher program; it could not read a package it "
                                  "carries");
}

}  // namespace

// Checks everything before touching the output: the options, the program to copy, the package
// (opened, checked, then dropped) and the carrier mark in the program. Only then is the output
// prepared and the patcher written.
int RunEmbed(const CArgs& args) {
  std::string package;
  std::string output;
  std::string program;
  bool force = false;
  const CCommandSyntax syntax{"embed", "embed", kEmbedUsage,
                              {{{kOptPackage, "package", 0, true}},
                               {{kOptOutput, "output", 'o', true}},
                               {{kOptProgram, "program", 0, true}},
                               {{kOptForce, "force", 'f', false}}}};
  COutputOptions out;
  // One handler serves all four own options. --force sets a flag and the other three store their
  // value, so a repeated option keeps its last value.
  auto take = [&](int id, const std::string& value) {
    if (id == kOptForce) {
      force = true;
    } else {
      (id == kOptPackage ? package : id == kOptOutput ? output : program) = value;
    }
    return kExitOk;
  };
  int exit = kExitOk;
  if (!ParseCommandLine(syntax, args, &out, take, nullptr, &exit)) return exit;
  if (package.empty()) return UsageError("embed", "embed: no package given (--package FILE)");
  if (output.empty()) return UsageError("embed", "embed: no output given (-o OUT)");
  // With no --program the platform default is used; it can still come back empty, which is checked
  // below.
  if (program.empty()) program = DefaultEmbedProgram();
  // Runs before any failure can be reported, so that even a failure document stays out of a
  // patcher written to standard output.
  if (output == "-") JsonDocumentsToStandardError();
  if (program.empty()) {
    return Failure(EErrorKind::kInput, "cannot find the program to copy; name it with --program");
  }

  {
    // The package is opened only to validate it. The scope drops the source and the checked copy,
    // and WritePatcherFile reads the package again through its path.
    std::unique_ptr<CPackageSource> source;
    CLoadedPackage checked;
    if (const int code = OpenPackageFile(package, &source, &checked)) return code;
  }
  CFileSystem& files = *DefaultFileSystem();
  // A program without the carrier mark is refused before the output is prepared.
  const CResult carrier = CheckCanCarryPackage(files, program);
  if (!carrier.ok()) return Failure(EErrorKind::kInput, carrier.message());
  COutputFile target(files, output, force);
  // Both inputs are registered with the output file before Prepare runs.
  target.AddInputFile(package);
  target.AddInputFile(program);
  CResult r = target.Prepare();
  if (!r.ok()) return Failure(EErrorKind::kOutput, r.message());
  // The patcher is written under a ".partial" name beside the target and moved over it only once
  // complete. On a failed write or move, the partial file is deleted.
  const std::string temporary = target.WritePath() + ".partial";
  EPatcherKind kind = EPatcherKind::kLinux;
  // WritePatcherFile sets `kind`; the value is used only after a successful write.
  r = WritePatcherFile(files, program, package, temporary, &kind);
  if (r.ok()) r = files.Replace(temporary, target.WritePath());
  if (!r.ok()) {
    files.Delete(temporary);
    return Failure(r.message());
  }
  // After the replacement, which keeps an old output's permissions: a patcher runs.
  r = MakeExecutable(target.WritePath());
  // Finish runs last, after the file has been made executable. A failure of either step is
  // reported as a run failure.
  if (r.ok()) r = target.Finish();
  if (!r.ok()) return Failure(r.message());
  // Under --json the document goes wherever PrintJsonDocument sends it. Otherwise the closing line
  // goes to standard error when the patcher itself went to standard output.
  if (out.json) {
    CJsonWriter json;
    BeginJsonDocument(json)
        .Key("patcher").String(target.Name())
        .Key("kind").String(kind == EPatcherKind::kWindows ? "windows" : "linux")
        .Key("package").String(package)
        .Key("program").String(program);
    PrintJsonDocument(json.EndObject());
  } else if (!out.quiet) {
    (target.ToStandardOutput() ? std::cerr : std::cout)
        << target.Name() << ": " << PatcherKindName(kind) << " patcher written\n";
  }
  return kExitOk;
}
