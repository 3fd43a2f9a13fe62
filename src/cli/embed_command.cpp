// mrpatch embed: a self-contained patcher from a package (see build/patcher_writer.h).

#include <iostream>
#include <memory>

#include "build/patcher_writer.h"
#include "cli/commands.h"
#include "cli/embed.h"
#include "package/package_check.h"
#include "platform/platform.h"

namespace {

const char kEmbedUsage[] =
    "usage: mrpatch embed --package FILE -o OUT [--program EXE]\n"
    "\n"
    "Makes a self-contained patcher that carries the package. The program's bytes decide\n"
    "how: a Windows program (MRManualPatch.exe) gets the package as its resource \"DAT\"\n"
    "136; a Linux program (mrpatch) gets it appended (OUT, or OUT apply, patches with it).\n"
    "Either is made on Linux and on Windows alike. A signed Windows program is refused:\n"
    "embed first, then sign the patcher.\n"
    "  --package FILE   the package (validated first)\n"
    "  -o OUT           the patcher to write\n"
    "  --program EXE    the program to copy (default: this mrpatch on Linux,\n"
    "                   MRManualPatch.exe beside mrpatch.exe on Windows)\n";

}  // namespace

int RunEmbed(const CArgs& args) {
  std::string package;
  std::string output;
  std::string program;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsHelp(a)) {
      std::cout << kEmbedUsage;
      return kExitOk;
    }
    std::string* target = a == "--package"                 ? &package
                          : (a == "-o" || a == "--output") ? &output
                          : a == "--program"               ? &program
                                                           : nullptr;
    if (target == nullptr) return UsageError("embed", "embed: unexpected argument '" + a + "'");
    if (!TakeValue(args, &i, target) || target->empty()) {
      return UsageError("embed", "embed: " + a + " needs a value");
    }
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
      return Failure(package + ": cannot open the package");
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
  std::cout << output << ": " << PatcherKindName(kind) << " patcher written\n";
  return kExitOk;
}
