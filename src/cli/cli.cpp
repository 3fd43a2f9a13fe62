#include "cli/cli.h"

#include <cstdio>
#include <iostream>

#include "cli/commands.h"
#include "cli/terminal.h"

namespace {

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
    "  -V, --version   the version\n"
    "  --info          list the package this program carries\n"
    "\n"
    "Without a command, a program that carries a package applies it; the options of\n"
    "'apply' may be given without the word apply.\n"
    "Exit codes: 0 done, 1 failed, 2 usage error, 3 completed but archives were left out.\n";

struct CCommand {
  const char* name;
  const char* usage;
};
const CCommand kCommands[] = {{"apply", kApplyUsage},
                              {"inspect", kInspectUsage},
                              {"verify", kVerifyUsage},
                              {"digest", kDigestUsage},
                              {"build", kBuildUsage},
                              {"embed", kEmbedUsage}};

}  // namespace

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

std::string UsageText(const std::string& command) {
  if (command.empty()) return kUsage;
  for (const CCommand& c : kCommands) {
    if (command == c.name) return c.usage;
  }
  return std::string();
}

int UsageError(const std::string& command, const std::string& message) {
  std::cerr << "mrpatch: " << message << "\n";
  std::cerr << "Try 'mrpatch " << (command.empty() ? "" : command + " ") << "--help'.\n";
  return kExitUsage;
}

int Failure(const std::string& message) {
  std::cerr << "mrpatch: " << message << "\n";
  return kExitFailed;
}

void Warning(const std::string& message) {
  std::cerr << "mrpatch: warning: " << message << "\n";
}

bool COutputOptions::DrawBar() const { return !quiet && !noProgress && StderrIsTerminal(); }

void AddCommonOptions(std::vector<COptionSpec>* specs, bool json) {
  specs->push_back({kOptHelp, "help", 'h', false});
  specs->push_back({kOptQuiet, "quiet", 'q', false});
  specs->push_back({kOptVerbose, "verbose", 'v', false});
  specs->push_back({kOptNoProgress, "no-progress", 0, false});
  if (json) specs->push_back({kOptJson, "json", 0, false});
}

bool TakeCommonOption(int id, COutputOptions* o, bool* help) {
  switch (id) {
    case kOptHelp:
      *help = true;
      return true;
    case kOptQuiet:
      o->quiet = true;
      return true;
    case kOptVerbose:
      o->verbose = true;
      return true;
    case kOptJson:
      o->json = true;
      return true;
    case kOptNoProgress:
      o->noProgress = true;
      return true;
    default:
      return false;
  }
}

std::string ReasonOf(const CResult& failure, const std::string& path) {
  const std::string& message = failure.message();
  const std::string prefix = path + ": ";
  if (message.compare(0, prefix.size(), prefix) == 0) return message.substr(prefix.size());
  return message;
}

std::string CannotOpenPackage(const CPackageSource& source) {
  const std::string reason = source.LoadError();
  return source.Describe() + ": cannot open the package" + (reason.empty() ? "" : ": " + reason);
}

namespace {

int RunCommand(CArgs args) {
  if (args.empty()) return RunApply(args);
  const std::string command = args[0];
  if (IsHelp(command)) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (command == "--version" || command == "-V") {
    std::cout << "mrpatch " << MRPATCH_VERSION << "\n";
    return kExitOk;
  }
  if (command == "--info") return RunInfo(CArgs(args.begin() + 1, args.end()));
  // A patcher takes apply's options without the word apply.
  if (command.size() > 1 && command[0] == '-') return RunApply(args);
  args.erase(args.begin());
  if (command == "help") {
    if (args.empty()) {
      std::cout << kUsage;
      return kExitOk;
    }
    if (args.size() > 1) return UsageError("", "help: one command at most");
    const std::string text = UsageText(args[0]);
    if (text.empty()) return UsageError("", "help: unknown command '" + args[0] + "'");
    std::cout << text;
    return kExitOk;
  }
  if (command == "apply") return RunApply(args);
  if (command == "inspect") return RunInspect(args);
  if (command == "digest") return RunDigest(args);
  if (command == "build") return RunBuild(args);
  if (command == "embed") return RunEmbed(args);
  if (command == "verify") return RunVerify(args);
  return UsageError("", "unknown command '" + command + "'");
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
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
    std::cerr << "mrpatch: standard output was closed early; some output was lost\n";
    const bool applying = args.empty() || args[0] == "apply" || args[0][0] == '-';
    if (code == kExitOk && !applying) code = kExitFailed;
  }
  return code;
}
