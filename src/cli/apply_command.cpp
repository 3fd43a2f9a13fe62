// mrpatch apply: one full patch run, the same stages as the Windows program, with the
// progress on the terminal instead of a window.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "base/install_folder.h"
#include "base/path.h"
#include "build/file_digests.h"
#include "cli/carried_package.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json_text.h"
#include "cli/outcome_report.h"
#include "cli/progress_display.h"
#include "cli/terminal.h"
#include "cli/terminal_ui.h"
#include "package/package_loader.h"
#include "platform/platform.h"
#include "run/patch_run.h"

const char kApplyUsage[] =
    "usage: mrpatch apply [--package FILE] [--install-dir DIR] [--yes | --no] [options]\n"
    "\n"
    "Applies a patch package to the installed client. A patcher made by 'embed' takes\n"
    "the same options without the word apply.\n"
    "  --package FILE      the package to apply (default: the one this program carries)\n"
    "  --install-dir DIR   the client's install folder (default: look it up)\n"
    "  -y, --yes           when an installed archive differs, leave it out and go on\n"
    "  --no                when an installed archive differs, stop (the default when\n"
    "                      standard input is not a terminal)\n"
    "  --in-place          patch every archive that allows it where it lies, behind an\n"
    "                      undo journal\n"
    "  --rebuild           build every archive anew beside the installed one (default:\n"
    "                      in place when that writes less than half, or when the\n"
    "                      rebuilt archive would not fit on the disk)\n"
    "  -n, --dry-run       make every check a run makes before its first write and say\n"
    "                      what would become of each file; write nothing\n"
    "  --json              print one JSON document: an entry per file and the totals\n"
    "  -q, --quiet         print nothing but errors\n"
    "  -v, --verbose       also print each file's outcome and the time taken\n"
    "  --no-progress       no progress bar\n"
    "  -h, --help          this text\n"
    "Exit code 0 when everything was patched, 1 when the patch failed, 2 for a usage\n"
    "error, 3 when it completed but archives were left out at the question.\n";

namespace {

constexpr int kRefreshMilliseconds = 100;

enum EApplyOption {
  kOptPackage = 1,
  kOptInstallDir,
  kOptYes,
  kOptNo,
  kOptDryRun,
  kOptInPlace,
  kOptRebuild
};

struct CApplyOptions {
  std::string packagePath;
  std::string installDir;
  bool hasInstallDir = false;
  bool dryRun = false;
  EPatchMethod method = EPatchMethod::kAutomatic;
  COutputOptions out;
  CTerminalUi::EAnswer answer = CTerminalUi::EAnswer::kAsk;
};

// True when the command goes on; false when it ends with `*code` (help, usage error).
bool Parse(const CArgs& args, CApplyOptions* o, int* code) {
  const CCommandSyntax syntax{"apply", "apply", kApplyUsage,
                              {{{kOptPackage, "package", 0, true}, "a file"},
                               {{kOptInstallDir, "install-dir", 0, true}, "a folder"},
                               {{kOptYes, "yes", 'y', false}},
                               {{kOptNo, "no", 0, false}},
                               {{kOptDryRun, "dry-run", 'n', false}},
                               {{kOptInPlace, "in-place", 0, false}},
                               {{kOptRebuild, "rebuild", 0, false}}}};
  auto take = [&](int id, const std::string& value) {
    switch (id) {
      case kOptPackage:
        o->packagePath = value;
        break;
      case kOptInstallDir:
        o->installDir = value;
        o->hasInstallDir = true;
        break;
      case kOptDryRun:
        o->dryRun = true;
        break;
      case kOptInPlace:
      case kOptRebuild: {
        const EPatchMethod wanted =
            id == kOptInPlace ? EPatchMethod::kInPlace : EPatchMethod::kRebuild;
        if (o->method != EPatchMethod::kAutomatic && o->method != wanted) {
          return CommandUsageError(syntax, "--in-place and --rebuild exclude each other");
        }
        o->method = wanted;
        break;
      }
      case kOptYes:
      case kOptNo: {
        const auto wanted = id == kOptYes ? CTerminalUi::EAnswer::kYes : CTerminalUi::EAnswer::kNo;
        if (o->answer != CTerminalUi::EAnswer::kAsk && o->answer != wanted) {
          return CommandUsageError(syntax, "--yes and --no exclude each other");
        }
        o->answer = wanted;
        break;
      }
    }
    return kExitOk;
  };
  return ParseCommandLine(syntax, args, &o->out, take, nullptr, code);
}

std::string WithTrailingSeparator(std::string folder) {
  if (!IsPathSeparator(folder.back())) folder += NativeSeparator();
  return folder;
}

// A patcher whose carried package is damaged or cut short says so, rather than "carries no
// package". 0 when there is nothing to report.
int CheckCarriedPackage() {
  const std::string self = SelfExecutablePath();
  if (self.empty()) return 0;
  std::unique_ptr<CPackageSource> file = NewFilePackageSource(self);
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (file->Load(&data, &size) != CPackageSource::EFind::kLoaded || data == nullptr) return 0;
  const CCarriedPackage carried = FindCarriedPackage(data, size);
  if (carried.state == CCarriedPackage::EState::kDamaged) {
    return Failure(EErrorKind::kPackage,
                   self + ": the package it carries is damaged: " + carried.problem);
  }
  return 0;
}

// The pre-check: opens and checks the package the run will apply, so that a missing or
// broken package is reported with its name and rule before the run starts. The run takes
// `*package` as it is and does not check it again.
// `implicit`: no command was named, so a program without a package lacks the command.
int OpenPackageToApply(CPackageSource& source, bool embedded, bool implicit,
                       CLoadedPackage* package) {
  if (embedded) {
    if (const int code = CheckCarriedPackage()) return code;
  }
  const CResult opened = LoadCheckedPackage(source, package);
  if (opened.ok()) return kExitOk;
  if (opened.IsNotFound() && embedded) {
    // Plain mrpatch run without a command: said once, whatever options came with it.
    if (implicit) return MissingCommand();
    return Failure(EErrorKind::kPackage,
                   "this program carries no package; name one with --package FILE");
  }
  const std::string invalid = embedded
                                  ? SelfExecutablePath() + ": the package it carries is damaged: "
                                  : source.Describe() + ": ";
  return Failure(EErrorKind::kPackage, PackageProblem(source, opened, invalid));
}

// What the mismatch report says about an installed archive that differs.
std::string DescribeMismatch(const CPackageIndex& index, const std::string& name) {
  std::string expected;
  for (const CPackageEntryInfo& e : index.entries) {
    if (e.name == name) expected = e.oldDigest;
  }
  std::vector<std::string> notes;
  const std::string path = g_installFolder + name;
  const std::string found = ArchiveDigestOfFile(*DefaultFileSystem(), path, &notes);
  if (found.empty()) {
    return name + ": not installed (" + path + " cannot be opened); the package expects index digest " +
           expected;
  }
  return name + ": installed index digest " + found + ", the package expects " + expected;
}

// What became of each entry, as the run tells it (worker thread) and the report reads it
// afterwards (main thread).
class CApplyReport : public CRunReport {
 public:
  struct COutcome {
    bool told = false;
    EEntryOutcome outcome = EEntryOutcome::kFailed;
    std::string reason;
    bool hasMethod = false;  // archive entries the apply stage got to
    EEntryMethod method = EEntryMethod::kRebuilt;
  };

  void Outcome(const std::string& name, EEntryOutcome outcome,
               const std::string& reason) override {
    std::lock_guard<std::mutex> hold(m_lock);
    COutcome& o = m_outcomes[name];
    // A failure stays a failure; the first reason is the one that counts.
    if (o.told && o.outcome == EEntryOutcome::kFailed) return;
    o.told = true;
    o.outcome = outcome;
    o.reason = reason;
  }
  void Method(const std::string& name, EEntryMethod method) override {
    std::lock_guard<std::mutex> hold(m_lock);
    COutcome& o = m_outcomes[name];
    o.hasMethod = true;
    o.method = method;
  }
  COutcome Of(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_outcomes.find(name);
    return it == m_outcomes.end() ? COutcome() : it->second;
  }

 private:
  mutable std::mutex m_lock;
  std::map<std::string, COutcome> m_outcomes;
};

const char* OutcomeText(EEntryOutcome o) {
  switch (o) {
    case EEntryOutcome::kPatched:
      return "patched";
    case EEntryOutcome::kAlreadyPatched:
      return "already patched";
    case EEntryOutcome::kLeftOut:
      return "left out";
    case EEntryOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

const char* MethodText(EEntryMethod m) {
  return m == EEntryMethod::kInPlace ? "in place" : "rebuilt";
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How the run ended.
struct CRunEnd {
  bool completed = false;
  double seconds = 0.0;
};

// Starts the run and draws its progress until it posts its result.
bool DriveRun(CPatchRun& run, CTerminalUi& ui, CProgressDisplay& display,
              const CPackageIndex& index, const CApplyReport& report, bool drawBar,
              bool dryRun, CRunEnd* end) {
  const auto started = std::chrono::steady_clock::now();
  if (!run.Start(nullptr, kResultMessage)) return false;
  uintptr_t result = kResultFailed;
  const CPatchStatus& status = run.Status();
  // The speed counts from the start of the apply stage, when the total is set: the time
  // spent comparing (and waiting for an answer) moves no package data. Progress that
  // counts as done before then (archives already patched) is not part of the speed.
  auto applying = started;
  bool totalSeen = false;
  uint32_t doneAtStart = 0;
  auto figures = [&](uint32_t done) {
    if (!totalSeen && status.Total() != 0) {
      totalSeen = true;
      applying = std::chrono::steady_clock::now();
      // Archives found already patched count as done from the start; the comparison has
      // told them all by the time the total is set.
      for (const CPackageEntryInfo& e : index.entries) {
        const CApplyReport::COutcome o = report.Of(e.name);
        if (o.told && o.outcome == EEntryOutcome::kAlreadyPatched) doneAtStart += e.dataSize;
      }
    }
    CProgressFigures f;
    f.total = status.Total();
    f.done = done;
    f.baseline = doneAtStart;
    f.seconds = totalSeen ? SecondsSince(applying) : 0.0;
    f.status = status.GetText();
    return f;
  };
  while (!ui.WaitForResult(kRefreshMilliseconds, &result)) display.Update(figures(status.Done()));
  run.FinishOrExit(kExitFailed);
  end->seconds = SecondsSince(started);
  end->completed = result == kResultCompleted;
  if (end->completed && drawBar && !dryRun) {
    // As the window does: a completed run shows a full bar.
    display.Update(figures(status.Total()));
  }
  display.Finish();
  return true;
}

// Every entry of the package with what became of it, and the counts.
struct CTally {
  COutcomeReport entries{17};
  size_t counts[4] = {0, 0, 0, 0};
  uint64_t written = 0;  // package data of the entries patched
  size_t Count(EEntryOutcome o) const { return counts[static_cast<int>(o)]; }
};

CTally Tally(const CPackageIndex& index, const CApplyReport& report, bool dryRun) {
  CTally tally;
  for (const CPackageEntryInfo& e : index.entries) {
    CApplyReport::COutcome o = report.Of(e.name);
    if (!o.told) {
      // An entry the run never got to was not patched: the run stopped first.
      o.outcome = EEntryOutcome::kFailed;
      o.reason = dryRun ? "the run would stop before this file"
                        : "the run stopped before this file; nothing was written for it";
    }
    ++tally.counts[static_cast<int>(o.outcome)];
    // The progress counts every entry the run got to, a failed one included (the bar
    // moves on past it), but a failed entry left nothing written: its temporary file
    // went, its archive got its old bytes back or was never touched.
    if (!dryRun && o.outcome == EEntryOutcome::kPatched) tally.written += e.dataSize;

    // "would patch      char1.pkg", "left out         x.pkg: reason",
    // "patched          char1.pkg (in place)".
    COutcomeReport::CRow row;
    row.label = o.outcome == EEntryOutcome::kPatched  ? (dryRun ? "would patch" : "patched")
                : o.outcome == EEntryOutcome::kFailed ? (dryRun ? "cannot patch" : "failed")
                                                      : OutcomeText(o.outcome);
    row.subject = e.name;
    const bool inPlace = o.hasMethod && o.method == EEntryMethod::kInPlace;
    if (inPlace && o.outcome != EEntryOutcome::kAlreadyPatched &&
        o.outcome != EEntryOutcome::kLeftOut) {
      row.subject += " (in place)";
    }
    row.detail = o.reason;
    row.fields = {COutcomeReport::String("name", e.name),
                  COutcomeReport::String("kind", EntryKindText(e.kind)),
                  COutcomeReport::String("outcome", OutcomeText(o.outcome)),
                  o.hasMethod ? COutcomeReport::String("method", MethodText(o.method))
                              : COutcomeReport::Null("method"),
                  COutcomeReport::StringOrNull("reason", o.reason)};
    tally.entries.Add(std::move(row));
  }
  return tally;
}

void PrintJsonReport(const CApplyOptions& options, const CTally& tally, const CRunEnd& end,
                     int code, CProgressDisplay& display) {
  CJsonWriter json;
  BeginJsonDocument(json)
      .Key("package").String(options.packagePath.empty() ? SelfExecutablePath()
                                                         : options.packagePath)
      .Key("installDir").String(g_installFolder)
      .Key("dryRun").Bool(options.dryRun)
      .Key("result").String(end.completed ? "completed" : "failed")
      .Key("exitCode").Number(static_cast<uint64_t>(code))
      .Key("seconds").Real(end.seconds);
  tally.entries.WriteEntries(json)
      .Key("totals").BeginObject()
      .Key("patched").Number(tally.Count(EEntryOutcome::kPatched))
      .Key("alreadyPatched").Number(tally.Count(EEntryOutcome::kAlreadyPatched))
      .Key("leftOut").Number(tally.Count(EEntryOutcome::kLeftOut))
      .Key("failed").Number(tally.Count(EEntryOutcome::kFailed))
      .EndObject()
      .Key("trace").BeginArray();
  for (const std::string& line : display.Lines()) json.String(line);
  json.EndArray();
  if (!end.completed) JsonError(json, EErrorKind::kRun, display.LastLine());
  PrintJsonDocument(json.EndObject());
}

void PrintTextReport(const CApplyOptions& options, const CTally& tally, const CRunEnd& end) {
  const COutputOptions& out = options.out;
  if (options.dryRun || out.verbose) tally.entries.PrintLines(std::cout);
  const size_t patched = tally.Count(EEntryOutcome::kPatched);
  const size_t already = tally.Count(EEntryOutcome::kAlreadyPatched);
  const size_t leftOut = tally.Count(EEntryOutcome::kLeftOut);
  const size_t failed = tally.Count(EEntryOutcome::kFailed);
  if (options.dryRun) {
    std::cout << "Dry run: " << patched << " would be patched, " << already
              << " already patched, " << leftOut << " left out, " << failed
              << " cannot be patched; nothing was written.\n";
  } else {
    std::cout << (end.completed ? " Patch is completed." : " Patch is failed.") << "\n";
    std::cout << patched << " patched, " << already << " already patched, " << leftOut
              << " left out, " << failed << " failed\n";
  }
  if (out.verbose) {
    char line[160];
    std::snprintf(line, sizeof line, "%s of package data written, in %.2f s",
                  FormatBytes(tally.written).c_str(), end.seconds);
    std::cout << line << "\n";
  }
  std::cout << std::flush;
}

// The report of a finished run (text or JSON), then the closing error or warning; returns
// the exit code.
int Report(const CApplyOptions& options, const CTally& tally, const CRunEnd& end,
           CProgressDisplay& display, const CTerminalUi& ui) {
  const COutputOptions& out = options.out;
  const size_t leftOut = tally.Count(EEntryOutcome::kLeftOut);
  const int code = !end.completed ? kExitFailed : leftOut > 0 ? kExitPartial : kExitOk;
  if (out.json) {
    PrintJsonReport(options, tally, end, code, display);
  } else if (!out.quiet) {
    PrintTextReport(options, tally, end);
  }
  if (!end.completed) {
    // The reason is the last trace line (a stop at the question was reported already).
    const std::string last = display.LastLine();
    if (!ui.StoppedAtQuestion() && !last.empty()) std::cerr << "mrpatch: " << last << "\n";
    return code;
  }
  if (leftOut > 0 && !out.quiet) {
    Warning(std::to_string(leftOut) + (leftOut == 1 ? " archive was" : " archives were") +
            " left out and not patched");
  }
  return code;
}

}  // namespace

int RunApply(const CArgs& args, bool implicit) {
  CApplyOptions options;
  int exit = kExitOk;
  if (!Parse(args, &options, &exit)) return exit;
  const COutputOptions& out = options.out;
  CFileSystem* files = DefaultFileSystem();
  const bool embedded = options.packagePath.empty();
  std::unique_ptr<CPackageSource> source =
      embedded ? NewEmbeddedPackageSource() : NewFilePackageSource(options.packagePath);
  CLoadedPackage package;
  // Without a command word, whether there is a package to apply at all comes first.
  const bool packageFirst = implicit && embedded;
  if (packageFirst) {
    if (const int code = OpenPackageToApply(*source, embedded, implicit, &package)) return code;
  }
  if (options.hasInstallDir && !files->Exists(options.installDir)) {
    return Failure(EErrorKind::kInstallFolder, options.installDir + ": no such install folder");
  }
  if (!packageFirst) {
    if (const int code = OpenPackageToApply(*source, embedded, implicit, &package)) return code;
  }
  // The run reads the index from its own copy; this one serves the report.
  const CPackageIndex index = package.index;

  const bool drawBar = out.DrawBar();
  // The report's lines go to standard output, unless the JSON document carries them.
  CProgressDisplay display(drawBar ? stderr : nullptr, out.quiet || out.json ? nullptr : stdout,
                           TerminalColumns(), TerminalTakesEscapes());
  CTerminalUi ui(options.answer, &display,
                 [&index](const std::string& name) { return DescribeMismatch(index, name); },
                 out.quiet);
  CApplyReport report;
  CPlatform platform;
  platform.files = files;
  platform.settings = DefaultSettings();
  platform.ui = &ui;
  platform.package = source.get();
  platform.threads = DefaultThreads();
  platform.trace = &display;
  platform.report = &report;

  CPatchRun run(platform);
  if (options.hasInstallDir) run.PresetInstallFolder(WithTrailingSeparator(options.installDir));
  run.SetDryRun(options.dryRun);
  run.SetPatchMethod(options.method);
  run.UseCheckedPackage(std::move(package));
  CRunEnd end;
  if (!DriveRun(run, ui, display, index, report, drawBar, options.dryRun, &end)) {
    return Failure("cannot start the patch thread");
  }
  return Report(options, Tally(index, report, options.dryRun), end, display, ui);
}
