#pragma once

// The commands of mrpatch. Each takes the arguments after its name and returns the process
// exit code. Standard output carries the report (listings, trace lines, result lines,
// --json documents); standard error carries the progress bar, questions, warnings and
// errors, each error one line naming the file and the problem.

#include <memory>
#include <string>
#include <vector>

#include "cli/json_text.h"
#include "cli/options.h"
#include "package/package_loader.h"
#include "platform/platform.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The patch completed, but archives were left out at the mismatch question.
constexpr int kExitPartial = 3;

// `implicit`: the command line named no command (a patcher's `--install-dir D`, or no
// argument at all); when the program then carries no package, the command is missing.
int RunApply(const CArgs& args, bool implicit = false);
int RunInspect(const CArgs& args);
int RunDigest(const CArgs& args);
int RunBuild(const CArgs& args);
int RunEmbed(const CArgs& args);
int RunVerify(const CArgs& args);
// `--info` of a patcher: lists the package the running program carries.
int RunInfo(const CArgs& args);

// The usage texts ("mrpatch help COMMAND", "mrpatch COMMAND --help").
extern const char kApplyUsage[];
extern const char kInspectUsage[];
extern const char kDigestUsage[];
extern const char kBuildUsage[];
extern const char kEmbedUsage[];
extern const char kVerifyUsage[];

// Helpers shared by the commands.
bool IsHelp(const std::string& arg);
// The usage text of `command` ("apply", ...; empty for mrpatch itself); empty when unknown.
std::string UsageText(const std::string& command);
// What kind of failure a --json document's error object reports.
enum class EErrorKind {
  kUsage,          // "usage": the command line is wrong (exit code 2)
  kPackage,        // "package": the package cannot be opened or is invalid or damaged
  kInstallFolder,  // "install-folder": no such install folder
  kInput,          // "input": another file or folder to read is missing or unusable
  kOutput,         // "output": the output is refused (it exists, it is an input, ...)
  kRun,            // "run": the work itself failed once started
};
const char* ErrorKindText(EErrorKind kind);
// "mrpatch: <message>" and a hint to `mrpatch <command> --help`; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// "mrpatch: no command given" and the usage of mrpatch; returns kExitUsage.
int MissingCommand();
// "mrpatch: <message>"; returns kExitFailed.
int Failure(EErrorKind kind, const std::string& message);
int Failure(const std::string& message);  // of kind kRun

// --json documents. Under --json every outcome is one JSON document on standard output:
// a command's own report, or, when a command ends without one (a usage error, a failure
// before the work starts), a failure document made from the first error reported through
// UsageError or Failure. Errors still go to standard error too.
constexpr int kJsonFormat = 1;  // the "format" member of every document
// Begins a document: the object and its "format" member.
CJsonWriter& BeginJsonDocument(CJsonWriter& json);
// Writes `"error": {"kind": ..., "message": ...}` into an open object.
CJsonWriter& JsonError(CJsonWriter& json, EErrorKind kind, const std::string& message);
// Prints a finished document where documents go (standard output, unless the command
// moved them) and notes that the command printed its own.
void PrintJsonDocument(const CJsonWriter& json);
// Sends documents, the failure document included, to standard error: for a command whose
// product goes to standard output ("-o -").
void JsonDocumentsToStandardError();
// "1 block", "2 blocks": a count and its noun, singular for 1.
std::string CountOf(uint64_t n, const char* one, const char* many);
// "mrpatch: warning: <message>".
void Warning(const std::string& message);

// Options that mean the same to every command.
enum ECommonOption { kOptHelp = 1000, kOptQuiet, kOptVerbose, kOptJson, kOptNoProgress };
struct COutputOptions {
  bool quiet = false;    // errors only
  bool verbose = false;  // more detail: per-block figures, timings
  bool json = false;     // one JSON document on standard output instead of the text report
  bool noProgress = false;
  // Whether a progress bar is drawn: on a terminal, unless quiet or --no-progress.
  bool DrawBar() const;
};
// The common options are parsed by ParseCommandLine (cli/command_line.h).
// The system's reason for a failure about `path`: its message without the leading
// "<path>: ", as in "No such file or directory".
std::string ReasonOf(const CResult& failure, const std::string& path);
// "<described>: cannot open the package" and the system's reason, when the source knows it.
std::string CannotOpenPackage(const CPackageSource& source);
// What a command says when LoadCheckedPackage failed with `opened`: a broken rule as
// `invalidPrefix` + the rule, anything else as CannotOpenPackage.
std::string PackageProblem(const CPackageSource& source, const CResult& opened,
                           const std::string& invalidPrefix);
// Opens the package file `path` and checks it (package/package_loader.h); `*source` keeps
// the bytes `*package` points into. 0 when it is ready; otherwise the failure ("<path>:
// cannot open the package: <reason>", "<path>: <broken rule>") was reported, and its exit
// code is returned.
int OpenPackageFile(const std::string& path, std::unique_ptr<CPackageSource>* source,
                    CLoadedPackage* package);
