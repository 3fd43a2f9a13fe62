// mrpatch digest: the archive index digest of each named archive, the value a package
// records as oldDigest / newDigest.

#include <iostream>
#include <memory>

#include "build/file_digests.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json_text.h"

const char kDigestUsage[] =
    "usage: mrpatch digest [--json] FILE...\n"
    "\n"
    "Prints the archive index digest of each archive, one line each: <digest>  <file>.\n"
    "A file that cannot be read is reported on standard error (exit code 1); a damaged\n"
    "archive still gets its digest, with a note on standard error.\n"
    "  --json        print one JSON document: per file its digest or its error\n"
    "  -q, --quiet   print nothing but errors\n"
    "  -h, --help    this text\n";

// Collects every operand as a path, then digests each in turn. A failing file sets the exit code
// to kExitFailed but does not stop the files after it.
int RunDigest(const CArgs& args) {
  const CCommandSyntax syntax{"digest", "digest", kDigestUsage, {}};
  COutputOptions out;
  std::vector<std::string> paths;
  int exit = kExitOk;
  if (!ParseCommandLine(syntax, args, &out, nullptr,
                        [&paths](const std::string& operand) {
                          paths.push_back(operand);
                          return kExitOk;
                        },
                        &exit)) {
    return exit;
  }
  // Checked after parsing, so that --help with no file still prints the usage.
  if (paths.empty()) return UsageError("digest", "digest: no file given");
  CFileSystem& files = *DefaultFileSystem();
  int code = kExitOk;
  CJsonWriter json;
  // The document is built on every run but printed only under --json.
  BeginJsonDocument(json).Key("files").BeginArray();
  for (const std::string& path : paths) {
    std::vector<std::string> notes;
    const std::string digest = ArchiveDigestOfFile(files, path, &notes);
    json.BeginObject().Key("path").String(path).Key("digest");
    // An empty digest means the file could not be read. The file is opened again only to get the
    // system's reason; if that open succeeds, the message carries no reason.
    if (digest.empty()) {
      std::unique_ptr<CReadableFile> file;
      const CResult opened = files.OpenRead(path, &file);
      const std::string message =
          path + ": cannot open the file" + (opened.ok() ? "" : ": " + ReasonOf(opened, path));
      code = Failure(EErrorKind::kInput, message);
      JsonError(json.Null(), EErrorKind::kInput, message).EndObject();
      continue;
    }
    json.String(digest).Key("notes").BeginArray();
    for (const std::string& note : notes) json.String(note);
    json.EndArray().EndObject();
    // Under --json neither the result lines nor the warnings are printed; the notes appear only
    // inside the document.
    if (out.json) continue;
    if (!out.quiet) std::cout << digest << "  " << path << "\n";
    for (const std::string& note : notes) {
      if (!out.quiet) Warning(note);
    }
  }
  if (out.json) PrintJsonDocument(json.EndArray().EndObject());
  return code;
}
