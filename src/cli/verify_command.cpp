// mrpatch verify: what every file a package patches is in an install folder, compared
// byte for byte where the package carries checksums. Reads, never writes.

#include <iostream>
#include <memory>
#include <vector>

#include "apply/recover_journals.h"
#include "base/path.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json_text.h"
#include "cli/outcome_report.h"
#include "package/package_loader.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "verify/installed_state.h"

const char kVerifyUsage[] =
    "usage: mrpatch verify --package FILE --install-dir DIR [--json]\n"
    "\n"
    "Checks the package (every entry's checksums included), then tells for every entry\n"
    "what the installed file is, one line each:\n"
    "  new            the new version is installed\n"
    "  old            the version the package patches: applying it gives the new version\n"
    "  damaged        its index says old or new version, but its content is neither:\n"
    "                 it cannot be rebuilt from this copy; reinstall it\n"
    "  other version  another version: the package cannot be applied to it\n"
    "  missing        no such file\n"
    "  interrupted    an in-place patch of it was interrupted: the line says what the\n"
    "                 next run does (restores it, finds it new, keeps the undo journal\n"
    "                 aside because the archive changed since, or stops)\n"
    "Writes nothing. Exit code 0 when every entry is new, 1 otherwise or when the package\n"
    "is invalid or damaged, 2 for a usage error.\n"
    "  --package FILE      the package\n"
    "  --install-dir DIR   the client's install folder\n"
    "  --json              print one JSON document instead of the list\n"
    "  -q, --quiet         print nothing but errors (the exit code tells)\n"
    "  -h, --help          this text\n";

namespace {

enum EVerifyOption { kOptPackage = 1, kOptInstallDir };

// Trace lines of the digest code (notes on damaged archives) are kept, not printed.
class CNoteTrace : public CTrace {
 public:
  // Each note is stored in order; nothing in this command prints them.
  void Line(const std::string& text) override { notes.push_back(text); }
  std::vector<std::string> notes;
};

}  // namespace

// Parses the options, opens and checks the package, confines reads to the install folder,
// classifies every entry, then prints the list or JSON and returns 0 only when all entries are
// new.
int RunVerify(const CArgs& args) {
  const CCommandSyntax syntax{"verify", "verify", kVerifyUsage,
                              {{{kOptPackage, "package", 0, true}, "a file"},
                               {{kOptInstallDir, "install-dir", 0, true}, "a folder"}}};
  COutputOptions out;
  std::string packagePath;
  std::string installDir;
  // Any option other than kOptPackage lands in installDir, so the syntax must declare only these
  // two value options.
  auto take = [&](int id, const std::string& value) {
    (id == kOptPackage ? packagePath : installDir) = value;
    return kExitOk;
  };
  int exit = kExitOk;
  // A false return ends the command here with the code ParseCommandLine left in exit.
  if (!ParseCommandLine(syntax, args, &out, take, nullptr, &exit)) return exit;
  if (packagePath.empty()) return UsageError("verify", "verify: no package given (--package)");
  if (installDir.empty()) {
    return UsageError("verify", "verify: no install folder given (--install-dir)");
  }

  std::unique_ptr<CPackageSource> source;
  CLoadedPackage package;
  // Any nonzero code from opening the package is returned unchanged as the command's exit code.
  if (const int code = OpenPackageFile(packagePath, &source, &package)) return code;
  const uint8_t* data = package.data;
  std::string folder = installDir;
  // installDir is known to be non-empty here, so back() is defined; the trailing separator lets
  // folder + name form each file's path.
  if (!IsPathSeparator(folder.back())) folder += NativeSeparator();
  if (!DefaultFileSystem()->Exists(folder)) {
    return Failure(EErrorKind::kInstallFolder, installDir + ": no such install folder");
  }
  // Every file is read from the folder held open, never through a link inside it.
  std::unique_ptr<CFileSystem> view;
  // Every later read goes through `files`, the view Confine returns for the folder; a failure is
  // reported as an install-folder error.
  const CResult confined = DefaultFileSystem()->Confine(folder, &view);
  if (!confined.ok()) {
    return Failure(EErrorKind::kInstallFolder, installDir + ": " + confined.message());
  }
  CFileSystem& files = *view;

  CNoteTrace notes;
  const std::vector<CPackageEntryInfo>& entries = package.index.entries;
  std::vector<CInstalledCheck> states;
  size_t newCount = 0;
  // Each pass pushes exactly one state, so states[i] belongs to entries[i] in the report loop
  // below.
  for (const CPackageEntryInfo& e : entries) {
    if (!e.nameProblem.empty()) {
      // Its name is not this system's to look for: nothing of it can be installed.
      states.push_back(CInstalledCheck{EInstalledState::kMissing,
                                       "its name cannot be used on this system: " + e.nameProblem});
      continue;
    }
    CJournalVerdict pending;
    // Only archive entries are looked up for an undo journal; when one is pending, the installed
    // content is not checked at all.
    if (e.kind == EEntryKind::kArchive && AssessUndoJournalOf(files, folder, e.name, &pending)) {
      // What it is now says nothing until a run has settled it: say what that run does.
      CInstalledCheck interrupted;
      interrupted.state = EInstalledState::kInterrupted;
      interrupted.detail = "an in-place patch was interrupted (" + pending.journalName +
                           " is left); " + NextRunText(pending);
      states.push_back(interrupted);
    } else {
      states.push_back(CheckInstalledFile(files, notes, folder, data, e));
      // A kept-aside journal only adds a note to an entry that is not new; an existing detail gets
      // it after "; ", an empty one gets it alone.
      const std::string kept = KeptJournalName(JournalName(e.name));
      if (states.back().state != EInstalledState::kNew && files.Exists(folder + kept)) {
        states.back().detail += std::string(states.back().detail.empty() ? "" : "; ") +
                                "it changed after an interrupted patch (" + kept +
                                " was kept aside): repair the game";
      }
    }
    if (states.back().state == EInstalledState::kNew) ++newCount;
  }
  // With no entries, 0 equals 0: allNew is true and the command exits 0.
  const bool allNew = newCount == entries.size();

  COutcomeReport report(15);
  for (size_t i = 0; i < entries.size(); ++i) {
    const char* state = InstalledStateText(states[i].state);
    // Each entry gives one text line (state, name, detail) and one JSON object carrying its index,
    // name, state and detail.
    report.Add({state, entries[i].name, states[i].detail,
                {COutcomeReport::Number("index", i), COutcomeReport::String("name", entries[i].name),
                 COutcomeReport::String("state", state),
                 COutcomeReport::String("detail", states[i].detail)}});
  }
  // JSON is checked first, so --json prints its document even when --quiet is given.
  if (out.json) {
    CJsonWriter json;
    BeginJsonDocument(json)
        .Key("package").String(packagePath)
        .Key("installDir").String(installDir)
        .Key("allNew").Bool(allNew);
    PrintJsonDocument(report.WriteEntries(json).EndObject());
  } else if (!out.quiet) {
    report.PrintLines(std::cout);
    std::cout << newCount << " of " << entries.size() << " entries are new\n";
  }
  // The exit code depends only on allNew, whatever the output mode.
  return allNew ? kExitOk : kExitFailed;
}
