// mrpatch digest: the archive index digest of each named archive, the value a package
// records as oldDigest / newDigest.

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "build/file_digests.h"

const char kDigestUsage[] =
    "usage: mrpatch digest FILE...\n"
    "\n"
    "Prints the archive index digest of each archive, one line each: <digest>  <file>.\n"
    "A file that cannot be read is reported on standard error (exit code 1); a damaged\n"
    "archive still gets its digest, with a note on standard error.\n"
    "  -q, --quiet   print nothing but errors\n"
    "  -h, --help    this text\n";

int RunDigest(const CArgs& args) {
  std::vector<COptionSpec> specs;
  AddCommonOptions(&specs, false);
  COptionParser parser(args, specs);
  COutputOptions out;
  bool help = false;
  std::vector<std::string> paths;
  int id = 0;
  std::string value;
  for (;;) {
    const COptionParser::EItem item = parser.Next(&id, &value);
    if (item == COptionParser::EItem::kEnd) break;
    if (item == COptionParser::EItem::kError) return UsageError("digest", "digest: " + parser.Error());
    if (item == COptionParser::EItem::kOperand) {
      paths.push_back(value);
    } else {
      TakeCommonOption(id, &out, &help);
    }
  }
  if (help) {
    std::cout << kDigestUsage;
    return kExitOk;
  }
  if (paths.empty()) return UsageError("digest", "digest: no file given");
  CFileSystem& files = *DefaultFileSystem();
  int code = kExitOk;
  for (const std::string& path : paths) {
    std::vector<std::string> notes;
    const std::string digest = ArchiveDigestOfFile(files, path, &notes);
    if (digest.empty()) {
      std::unique_ptr<CReadableFile> file;
      const CResult opened = files.OpenRead(path, &file);
      code = Failure(path + ": cannot open the file" +
                     (opened.ok() ? "" : ": " + ReasonOf(opened, path)));
      continue;
    }
    if (!out.quiet) std::cout << digest << "  " << path << "\n";
    for (const std::string& note : notes) {
      if (!out.quiet) Warning(note);
    }
  }
  return code;
}
