// mrpatch embed: a self-contained patcher from a package (see build/patcher_writer.h).

#include <iostream>
#include <memory>

#include "build/patcher_writer.h"
#include "cli/commands.h"
#include "cli/embed.h"
#include "package/package_check.h"
#include "platform/platform.h"

const char kEmbedUsage[] =
    "usage: mrpatch embed --package FILE -o OUT [--program EXE]\n"
    "\n"
    "Makes a self-contained patcher that carries the package. The program's bytes decide\n"
    "how: a Windows program (MRManualPatch.exe) gets the package as its resource \"DAT\"\n"
    "136; a Linux program (mrpatch) gets it appended (OUT, or OUT apply, patches with it).\n"
    "Either is made on Linux and on Windows alike. A signed Windows program is refused:\n"
    "embed first, then sign the patcher.\n"
    "  --package FILE   the package (validated first)\n"
    "  -o, --output OUT the patcher to write\n"
    "  --program EXE    the program to copy (default: this mrpatch on Linux,\n"
    "                   MRManualPatch.exe beside mrpatch.exe on Windows)\n"
    "  -q, --quiet      print nothing but errors\n"
    "  -h, --help       this text\n";

namespace {

enum EEmbedOption { kOptPackage = 1, kOptOutput, kOptProgram };

}  // namespace

int RunEmbed(const CArgs& args) {
  std::string package;
  std::string output;
  std::string program;
  std::vector<COptionSpec> specs = {{kOptPackage, "package", 0, true},
                                    {kOptOutput, "output", 'o', true},
                                    {kOptProgram, "program", 0, true}};
  AddCommonOptions(&specs, false);
  COptionParser parser(args, specs);
  COutputOptions out;
  bool help = false;
  int id = 0;
  std::string value;
  for (;;) {
    const COptionParser::EItem item = parser.Next(&id, &value);
    if (item == COptionParser::EItem::kEnd) break;
    if (item == COptionParser::EItem::kError) return UsageError("embed", "embed: " + parser.Error());
    if (item == COptionParser::EItem::kOperand) {
      return UsageError("embed", "embed: unexpected argument '" + value + "'");
    }
    if (TakeCommonOption(id, &out, &help)) continue;
    std::string* target = id == kOptPackage ? &package : id == kOptOutput ? &output : &program;
    if (value.empty()) return UsageError("embed", "embed: an option needs a value");
    *target = value;
  }
  if (help) {
    std::cout << kEmbedUsage;
    return kExitOk;
  }
  if (package.empty()) return UsageError("embed", "embed: no package given (--package FILE)");
  if (output.empty()) return UsageError("embed", "embed: no output given (-o OUT)");
  if (program.empty()) program = DefaultEmbedProgram();
  if (program.empty()) return Failure("cannot find the program to copy; name it with --program");

  {
    std::unique_ptr<CPackageSource> source = NewFilePackageSource(package);
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (source->Load(&data, &size) != CPackageSource::EFind::kLoaded || data == nullptr) {
      return Failure(CannotOpenPackage(*source));
    }
    const CPackageCheck check = ValidatePackage(data, size);
    if (!check.ok) return Failure(package + ": " + check.Describe());
  }
  CFileSystem& files = *DefaultFileSystem();
  const std::string temporary = output + ".partial";
  EPatcherKind kind = EPatcherKind::kLinux;
  CResult r = WritePatcherFile(files, program, package, temporary, &kind);
  if (r.ok()) r = MakeExecutable(temporary);
  if (r.ok()) r = files.Replace(temporary, output);
  if (!r.ok()) {
    files.Delete(temporary);
    return Failure(r.message());
  }
  if (!out.quiet) std::cout << output << ": " << PatcherKindName(kind) << " patcher written\n";
  return kExitOk;
}
