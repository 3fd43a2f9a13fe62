/*
 * Runs one mrpatch command line and keeps the reporting every command shares. RunMrpatch sets up
 * interruption handling and calls RunCommand, which notes whether --json was asked for and which
 * command runs, then lets RunNamedCommand dispatch to the Run* functions or handle help, version
 * and --info itself. UsageError, MissingCommand, Failure and PrintJsonDocument all record into one
 * process-wide CJsonOutcome, which keeps only the first error. Under --json, a command that fails
 * without printing its own document gets a failure document from RunCommand. After the command, a
 * failed write to standard output turns a successful non-apply run into a failure.
 */
#include "cli/cli.h"

#include <zlib.h>

#include <cstdio>
#include <iostream>

#include "base/content_hash.h"
#include "cli/commands.h"
#include "cli/terminal.h"

namespace {

// Printed for -h or --help, for 'help' with no command named, and after the "no command given"
// error.
const char kUsage[] =
    "usage: mrpatch <command> [options]\n"
    "\n"
    "commands:\n"
    "  apply     apply a patch package to an installed client\n"
    "  inspect   validate a package (or a patcher's package) and list its entries\n"
    "  verify    tell what each file a package patches is in an install folder\n"
    "  digest    print the archive index digest of archives\n"
    "  build     make a package from an old and a new client folder\n"
    "  embed     make a self-contained patcher that carries a package\n"
    "  help      show the options of a command: mrpatch help COMMAND\n"
    "\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version, and those of the zlib and xxHash it was built with\n"
    "  --info          list the package this program carries\n"
    "\n"
    "Without a command, a program that carries a package applies it; the options of\n"
    "'apply' may be given without the word apply.\n"
    "Exit codes: 0 done, 1 failed, 2 usage error, 3 completed but archives were left out.\n";

struct CCommand {
  const char* name;
  const char* usage;
};
// UsageText searches this table, and CommandNames takes its order for the names DidYouMean is
// offered.
const CCommand kCommands[] = {{"apply", kApplyUsage},
                              {"inspect", kInspectUsage},
                              {"verify", kVerifyUsage},
                              {"digest", kDigestUsage},
                              {"build", kBuildUsage},
                              {"embed", kEmbedUsage}};

// RunCommand passes false, so the word "help" is never recorded as the command of a --json failure
// document.
std::vector<std::string> CommandNames(bool withHelp) {
  std::vector<std::string> names;
  for (const CCommand& c : kCommands) names.push_back(c.name);
  if (withHelp) names.push_back("help");
  return names;
}

// The --json outcome of this run of the process: whether documents are wanted, where
// they go, whether the command printed its own, and the first error reported.
struct CJsonOutcome {
  bool wanted = false;
  std::string command;  // empty when the command line names none
  bool toStandardError = false;
  bool printed = false;
  bool failed = false;
  EErrorKind kind = EErrorKind::kRun;
  std::string message;
};

// A function-local static: one outcome per process, created on first use and shared by every
// reporting function here.
CJsonOutcome& JsonOutcome() {
  static CJsonOutcome outcome;
  return outcome;
}

void NoteError(EErrorKind kind, const std::string& message) {
  CJsonOutcome& o = JsonOutcome();
  // Only the first error is kept, so a later Failure or UsageError cannot replace the one that
  // stopped the command.
  if (o.failed) return;
  o.failed = true;
  o.kind = kind;
  o.message = message;
}

}  // namespace

// kRun falls through to the "run" return after the switch, as does any value the switch does not
// list.
const char* ErrorKindText(EErrorKind kind) {
  switch (kind) {
    case EErrorKind::kUsage:
      return "usage";
    case EErrorKind::kPackage:
      return "package";
    case EErrorKind::kInstallFolder:
      return "install-folder";
    case EErrorKind::kInput:
      return "input";
    case EErrorKind::kOutput:
      return "output";
    case EErrorKind::kRun:
      break;
  }
  return "run";
}

// Every JSON document, a command's own or the failure document, opens with the format number.
CJsonWriter& BeginJsonDocument(CJsonWriter& json) {
  return json.BeginObject().Key("format").Number(kJsonFormat);
}

CJsonWriter& JsonError(CJsonWriter& json, EErrorKind kind, const std::string& message) {
  return json.Key("error")
      .BeginObject()
      .Key("kind").String(ErrorKindText(kind))
      .Key("message").String(message)
      .EndObject();
}

void PrintJsonDocument(const CJsonWriter& json) {
  CJsonOutcome& o = JsonOutcome();
  o.printed = true;
  (o.toStandardError ? std::cerr : std::cout) << json.Text() << std::flush;
}

void JsonDocumentsToStandardError() { JsonOutcome().toStandardError = true; }

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Returns an empty string for an unknown command, which the help branch of RunNamedCommand turns
// into a usage error.
std::string UsageText(const std::string& command) {
  if (command.empty()) return kUsage;
  for (const CCommand& c : kCommands) {
    if (command == c.name) return c.usage;
  }
  return std::string();
}

int UsageError(const std::string& command, const std::string& message) {
  NoteError(EErrorKind::kUsage, message);
  std::cerr << "mrpatch: " << message << "\n";
  // For example, UsageError("build", …) ends with "Try 'mrpatch build --help'."; an empty command
  // gives "Try 'mrpatch --help'."
  std::cerr << "Try 'mrpatch " << (command.empty() ? "" : command + " ") << "--help'.\n";
  return kExitUsage;
}

int MissingCommand() {
  NoteError(EErrorKind::kUsage, "no command given");
  std::cerr << "mrpatch: no command given\n" << kUsage;
  return kExitUsage;
}

int Failure(EErrorKind kind, const std::string& message) {
  NoteError(kind, message);
  std::cerr << "mrpatch: " << message << "\n";
  return kExitFailed;
}

int Failure(const std::string& message) { return Failure(EErrorKind::kRun, message); }

std::string CountOf(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Warning(const std::string& message) {
  std::cerr << "mrpatch: warning: " << message << "\n";
}

bool COutputOptions::DrawBar() const { return !quiet && !noProgress && StderrIsTerminal(); }

std::string ReasonOf(const CResult& failure, const std::string& path) {
  const std::string& message = failure.message();
  const std::string prefix = path + ": ";
  // Drops a leading "path: " so the path is not printed twice: for path "a.pkg", the message
  // "a.pkg: bad header" becomes "bad header".
  if (message.compare(0, prefix.size(), prefix) == 0) return message.substr(prefix.size());
  return message;
}

std::string CannotOpenPackage(const CPackageSource& source) {
  const std::string reason = source.LoadError();
  return source.Describe() + ": cannot open the package" + (reason.empty() ? "" : ": " + reason);
}

std::string PackageProblem(const CPackageSource& source, const CResult& opened,
                           const std::string& invalidPrefix) {
  // kCorrupt means the bytes were read but are no valid package, so the check's own message is
  // shown. Any other failure is reported as "cannot open", with the source's load error.
  if (opened.kind() == EError::kCorrupt) return invalidPrefix + opened.message();
  return CannotOpenPackage(source);
}

int OpenPackageFile(const std::string& path, std::unique_ptr<CPackageSource>* source,
                    CLoadedPackage* package) {
  *source = NewFilePackageSource(path);
  const CResult opened = LoadCheckedPackage(**source, package);
  if (opened.ok()) return kExitOk;
  return Failure(EErrorKind::kPackage, PackageProblem(**source, opened, path + ": "));
}

namespace {

// "did you mean 'apply'?" for a mistyped command.
std::string UnknownCommand(const std::string& prefix, const std::string& command) {
  return prefix + "unknown command '" + command + "'" + DidYouMean(command, CommandNames(true));
}

int RunNamedCommand(CArgs args) {
  // An empty command line, or a first word that is an option other than help, version or --info,
  // runs apply in patcher mode. A lone "-" is one character long, so it falls through to the
  // unknown-command error.
  if (args.empty() || (args[0].size() > 1 && args[0][0] == '-' && !IsHelp(args[0]) &&
                       args[0] != "--version" && args[0] != "-V" && args[0] != "--info")) {
    // A patcher takes apply's options without the word apply.
    return RunApply(args, true);
  }
  const std::string command = args[0];
  if (IsHelp(command)) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (command == "--version" || command == "-V") {
    const unsigned xxh = ContentHashLibraryVersion();
    std::cout << "mrpatch " << MRPATCH_VERSION << "\n"
              << "zlib " << zlibVersion() << "\n"
              << "xxHash " << xxh / 10000 << "." << xxh / 100 % 100 << "." << xxh % 100 << "\n";
    return kExitOk;
  }
  if (command == "--info") return RunInfo(CArgs(args.begin() + 1, args.end()));
  // From here on, args holds only what follows the command word.
  args.erase(args.begin());
  if (command == "help") {
    if (args.empty()) {
      std::cout << kUsage;
      return kExitOk;
    }
    if (args.size() > 1) return UsageError("", "help: one command at most");
    const std::string text = UsageText(args[0]);
    if (text.empty()) return UsageError("", UnknownCommand("help: ", args[0]));
    std::cout << text;
    return kExitOk;
  }
  if (command == "apply") return RunApply(args);
  if (command == "inspect") return RunInspect(args);
  if (command == "digest") return RunDigest(args);
  if (command == "build") return RunBuild(args);
  if (command == "embed") return RunEmbed(args);
  if (command == "verify") return RunVerify(args);
  return UsageError("", UnknownCommand("", command));
}

// Runs the command; under --json, a command that ended without its document gets the
// failure document.
int RunCommand(const CArgs& args) {
  CJsonOutcome& o = JsonOutcome();
  // Scanning stops at "--", so a "--json" given after it as an operand does not ask for JSON. Both
  // "--json" and "--json=…" count.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json" || arg.compare(0, 7, "--json=") == 0) o.wanted = true;
  }
  if (!args.empty()) {
    for (const std::string& name : CommandNames(false)) {
      if (args[0] == name) o.command = name;
    }
    // --info is recorded under the name "info", the word its failure document shows.
    if (args[0] == "--info") o.command = "info";
  }
  const int code = RunNamedCommand(args);
  // Exit code 3 is not kExitOk, so it also gets a failure document when the command printed none.
  if (o.wanted && !o.printed && code != kExitOk) {
    CJsonWriter json;
    BeginJsonDocument(json).Key("command");
    if (o.command.empty()) {
      json.Null();
    } else {
      json.String(o.command);
    }
    json.Key("exitCode").Number(static_cast<uint64_t>(code));
    // When no error was recorded, the document gives kind "run" and the message "failed".
    JsonError(json, o.failed ? o.kind : EErrorKind::kRun, o.failed ? o.message : "failed");
    PrintJsonDocument(json.EndObject());
  }
  return code;
}

}  // namespace

int RunMrpatch(int argc, char** argv) {
  // Ctrl-C and its kin remove what is half written and say how to finish.
  EndCleanlyOnInterruption("mrpatch: interrupted: run again to finish");
  const CArgs args = ProgramArguments(argc, argv);
  int code = RunCommand(args);
  // A reader that went away (`mrpatch inspect x | head`) makes writes fail rather than end
  // the program: say that output was lost. A patch run's result is its own, whatever
  // became of its trace lines; other commands' output is their product, so they fail.
  std::cout.flush();
  // Both the C++ stream and C stdio are checked, since output may have gone through either one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
    std::cerr << "mrpatch: standard output was closed early; some output was lost\n";
    // Patcher mode (no arguments, or a first word starting with '-') counts as applying, like the
    // word apply itself.
    const bool applying = args.empty() || args[0] == "apply" || args[0][0] == '-';
    if (code == kExitOk && !applying) code = kExitFailed;
  }
  return code;
}
