// mrpatch verify: what every file a package patches is in an install folder, compared
// byte for byte where the package carries checksums. Reads, never writes.

#include <iostream>
#include <memory>
#include <vector>

#include "apply/recover_journals.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/json_text.h"
#include "package/package_check.h"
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
  void Line(const std::string& text) override { notes.push_back(text); }
  std::vector<std::string> notes;
};

}  // namespace

int RunVerify(const CArgs& args) {
  std::vector<COptionSpec> specs = {{kOptPackage, "package", 0, true},
                                    {kOptInstallDir, "install-dir", 0, true}};
  AddCommonOptions(&specs, true);
  COptionParser parser(args, specs);
  COutputOptions out;
  bool help = false;
  std::string packagePath;
  std::string installDir;
  int id = 0;
  std::string value;
  for (;;) {
    const COptionParser::EItem item = parser.Next(&id, &value);
    if (item == COptionParser::EItem::kEnd) break;
    if (item == COptionParser::EItem::kError) {
      return UsageError("verify", "verify: " + parser.Error());
    }
    if (item == COptionParser::EItem::kOperand) {
      return UsageError("verify", "verify: unexpected argument '" + value + "'");
    }
    if (id == kOptPackage) {
      if (value.empty()) return UsageError("verify", "verify: --package needs a file");
      packagePath = value;
    } else if (id == kOptInstallDir) {
      if (value.empty()) return UsageError("verify", "verify: --install-dir needs a folder");
      installDir = value;
    } else {
      TakeCommonOption(id, &out, &help);
    }
  }
  if (help) {
    std::cout << kVerifyUsage;
    return kExitOk;
  }
  if (packagePath.empty()) return UsageError("verify", "verify: no package given (--package)");
  if (installDir.empty()) {
    return UsageError("verify", "verify: no install folder given (--install-dir)");
  }

  std::unique_ptr<CPackageSource> source = NewFilePackageSource(packagePath);
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (source->Load(&data, &size) != CPackageSource::EFind::kLoaded || data == nullptr) {
    return Failure(EErrorKind::kPackage, CannotOpenPackage(*source));
  }
  const CPackageCheck check = ValidatePackage(data, size);
  if (!check.ok) return Failure(EErrorKind::kPackage, packagePath + ": " + check.Describe());
  std::string folder = installDir;
  if (!IsPathSeparator(folder.back())) folder += NativeSeparator();
  if (!DefaultFileSystem()->Exists(folder)) {
    return Failure(EErrorKind::kInstallFolder, installDir + ": no such install folder");
  }
  // Every file is read from the folder held open, never through a link inside it.
  std::unique_ptr<CFileSystem> view;
  const CResult confined = DefaultFileSystem()->Confine(folder, &view);
  if (!confined.ok()) {
    return Failure(EErrorKind::kInstallFolder, installDir + ": " + confined.message());
  }
  CFileSystem& files = *view;

  CNoteTrace notes;
  const std::vector<CPackageEntryInfo>& entries = check.index.entries;
  std::vector<CInstalledCheck> states;
  size_t newCount = 0;
  for (const CPackageEntryInfo& e : entries) {
    if (!e.nameProblem.empty()) {
      // Its name is not this system's to look for: nothing of it can be installed.
      states.push_back(CInstalledCheck{EInstalledState::kMissing,
                                       "its name cannot be used on this system: " + e.nameProblem});
      continue;
    }
    CJournalVerdict pending;
    if (e.kind == EEntryKind::kArchive && AssessUndoJournalOf(files, folder, e.name, &pending)) {
      // What it is now says nothing until a run has settled it: say what that run does.
      CInstalledCheck interrupted;
      interrupted.state = EInstalledState::kInterrupted;
      interrupted.detail = "an in-place patch was interrupted (" + pending.journalName +
                           " is left); " + NextRunText(pending);
      states.push_back(interrupted);
    } else {
      states.push_back(CheckInstalledFile(files, notes, folder, data, e));
      const std::string kept = KeptJournalName(JournalName(e.name));
      if (states.back().state != EInstalledState::kNew && files.Exists(folder + kept)) {
        states.back().detail += std::string(states.back().detail.empty() ? "" : "; ") +
                                "it changed after an interrupted patch (" + kept +
                                " was kept aside): repair the game";
      }
    }
    if (states.back().state == EInstalledState::kNew) ++newCount;
  }
  const bool allNew = newCount == entries.size();

  if (out.json) {
    CJsonWriter json;
    BeginJsonDocument(json)
        .Key("package").String(packagePath)
        .Key("installDir").String(installDir)
        .Key("allNew").Bool(allNew)
        .Key("entries").BeginArray();
    for (size_t i = 0; i < entries.size(); ++i) {
      json.BeginObject()
          .Key("index").Number(i)
          .Key("name").String(entries[i].name)
          .Key("state").String(InstalledStateText(states[i].state))
          .Key("detail").String(states[i].detail)
          .EndObject();
    }
    PrintJsonDocument(json.EndArray().EndObject());
  } else if (!out.quiet) {
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string line = InstalledStateText(states[i].state);
      line.resize(15, ' ');
      std::cout << line << entries[i].name;
      if (!states[i].detail.empty()) std::cout << ": " << states[i].detail;
      std::cout << "\n";
    }
    std::cout << newCount << " of " << entries.size() << " entries are new\n";
  }
  return allNew ? kExitOk : kExitFailed;
}
