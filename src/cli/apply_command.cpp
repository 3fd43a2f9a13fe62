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
#include "cli/commands.h"
#include "cli/json_text.h"
#include "cli/progress_display.h"
#include "cli/terminal.h"
#include "cli/terminal_ui.h"
#include "package/package_check.h"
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

// 0 when parsed, else the exit code to return.
int Parse(const CArgs& args, CApplyOptions* o, bool* help) {
  std::vector<COptionSpec> specs = {{kOptPackage, "package", 0, true},
                                    {kOptInstallDir, "install-dir", 0, true},
                                    {kOptYes, "yes", 'y', false},
                                    {kOptNo, "no", 0, false},
                                    {kOptDryRun, "dry-run", 'n', false},
                                    {kOptInPlace, "in-place", 0, false},
                                    {kOptRebuild, "rebuild", 0, false}};
  AddCommonOptions(&specs, true);
  COptionParser parser(args, specs);
  int id = 0;
  std::string value;
  for (;;) {
    const COptionParser::EItem item = parser.Next(&id, &value);
    if (item == COptionParser::EItem::kEnd) return 0;
    if (item == COptionParser::EItem::kError) return UsageError("apply", "apply: " + parser.Error());
    if (item == COptionParser::EItem::kOperand) {
      return UsageError("apply", "apply: unexpected argument '" + value + "'");
    }
    if (TakeCommonOption(id, &o->out, help)) continue;
    switch (id) {
      case kOptPackage:
        if (value.empty()) return UsageError("apply", "apply: --package needs a file");
        o->packagePath = value;
        break;
      case kOptInstallDir:
        if (value.empty()) return UsageError("apply", "apply: --install-dir needs a folder");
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
          return UsageError("apply", "apply: --in-place and --rebuild exclude each other");
        }
        o->method = wanted;
        break;
      }
      case kOptYes:
      case kOptNo: {
        const auto wanted = id == kOptYes ? CTerminalUi::EAnswer::kYes : CTerminalUi::EAnswer::kNo;
        if (o->answer != CTerminalUi::EAnswer::kAsk && o->answer != wanted) {
          return UsageError("apply", "apply: --yes and --no exclude each other");
        }
        o->answer = wanted;
        break;
      }
    }
  }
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

// Opens the package the run will read and checks it, so that a missing or broken package
// is reported with its name and rule before the run starts. Keeps the entries found.
// `implicit`: no command was named, so a program without a package lacks the command.
int CheckPackage(CPackageSource& source, bool embedded, bool implicit, CPackageCheck* check) {
  if (embedded) {
    if (const int code = CheckCarriedPackage()) return code;
  }
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  const CPackageSource::EFind found = source.Load(&data, &size);
  if (found == CPackageSource::EFind::kMissing && embedded) {
    // Plain mrpatch run without a command: said once, whatever options came with it.
    if (implicit) return MissingCommand();
    return Failure(EErrorKind::kPackage,
                   "this program carries no package; name one with --package FILE");
  }
  if (found != CPackageSource::EFind::kLoaded || data == nullptr) {
    return Failure(EErrorKind::kPackage, CannotOpenPackage(source));
  }
  *check = ValidatePackage(data, size);
  if (!check->ok) {
    if (embedded) {
      return Failure(EErrorKind::kPackage, SelfExecutablePath() +
                                               ": the package it carries is damaged: " +
                                               check->Describe());
    }
    return Failure(EErrorKind::kPackage, source.Describe() + ": " + check->Describe());
  }
  return kExitOk;
}

// What the mismatch report says about an installed archive that differs.
std::string DescribeMismatch(const CPackageCheck& check, const std::string& name) {
  std::string expected;
  for (const CPackageEntryInfo& e : check.index.entries) {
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

// One line per entry: "would patch      char1.pkg", "left out         x.pkg: reason",
// "patched          char1.pkg (in place)".
std::string OutcomeLine(const std::string& name, EEntryOutcome o, const std::string& reason,
                        bool dryRun, bool inPlace) {
  const char* label = o == EEntryOutcome::kPatched    ? (dryRun ? "would patch" : "patched")
                      : o == EEntryOutcome::kFailed   ? (dryRun ? "cannot patch" : "failed")
                                                      : OutcomeText(o);
  std::string line = std::string(label);
  line.resize(17, ' ');
  line += name;
  if (inPlace && o != EEntryOutcome::kAlreadyPatched && o != EEntryOutcome::kLeftOut) {
    line += " (in place)";
  }
  if (!reason.empty()) line += ": " + reason;
  return line;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int RunApply(const CArgs& args, bool implicit) {
  CApplyOptions options;
  bool help = false;
  if (const int code = Parse(args, &options, &help)) return code;
  if (help) {
    std::cout << kApplyUsage;
    return kExitOk;
  }
  const COutputOptions& out = options.out;
  CFileSystem* files = DefaultFileSystem();
  const bool embedded = options.packagePath.empty();
  std::unique_ptr<CPackageSource> source =
      embedded ? NewEmbeddedPackageSource() : NewFilePackageSource(options.packagePath);
  CPackageCheck check;
  // Without a command word, whether there is a package to apply at all comes first.
  const bool packageFirst = implicit && embedded;
  if (packageFirst) {
    if (const int code = CheckPackage(*source, embedded, implicit, &check)) return code;
  }
  if (options.hasInstallDir && !files->Exists(options.installDir)) {
    return Failure(EErrorKind::kInstallFolder, options.installDir + ": no such install folder");
  }
  if (!packageFirst) {
    if (const int code = CheckPackage(*source, embedded, implicit, &check)) return code;
  }

  const bool drawBar = out.DrawBar();
  // The report's lines go to standard output, unless the JSON document carries them.
  CProgressDisplay display(drawBar ? stderr : nullptr, out.quiet || out.json ? nullptr : stdout,
                           TerminalColumns(), TerminalTakesEscapes());
  CTerminalUi ui(options.answer, &display,
                 [&check](const std::string& name) { return DescribeMismatch(check, name); },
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
  const auto started = std::chrono::steady_clock::now();
  if (!run.Start(nullptr, kResultMessage)) return Failure("cannot start the patch thread");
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
      for (const CPackageEntryInfo& e : check.index.entries) {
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
  auto show = [&] { display.Update(figures(status.Done())); };
  while (!ui.WaitForResult(kRefreshMilliseconds, &result)) show();
  run.FinishOrExit(kExitFailed);
  const double seconds = SecondsSince(started);
  const bool completed = result == kResultCompleted;
  if (completed && drawBar && !options.dryRun) {
    // As the window does: a completed run shows a full bar.
    display.Update(figures(status.Total()));
  }
  display.Finish();

  // Every entry of the package, with what became of it. An entry the run never got to
  // was not patched: the run stopped first.
  struct CRow {
    const CPackageEntryInfo* entry;
    CApplyReport::COutcome o;
  };
  std::vector<CRow> rows;
  size_t counts[4] = {0, 0, 0, 0};
  for (const CPackageEntryInfo& e : check.index.entries) {
    CApplyReport::COutcome o = report.Of(e.name);
    if (!o.told) {
      o.outcome = EEntryOutcome::kFailed;
      o.reason = options.dryRun ? "the run would stop before this file"
                                : "the run stopped before this file; nothing was written for it";
    }
    ++counts[static_cast<int>(o.outcome)];
    rows.push_back({&e, o});
  }
  const size_t patched = counts[static_cast<int>(EEntryOutcome::kPatched)];
  const size_t already = counts[static_cast<int>(EEntryOutcome::kAlreadyPatched)];
  const size_t leftOut = counts[static_cast<int>(EEntryOutcome::kLeftOut)];
  const size_t failed = counts[static_cast<int>(EEntryOutcome::kFailed)];
  const int code = !completed ? kExitFailed : leftOut > 0 ? kExitPartial : kExitOk;

  if (out.json) {
    CJsonWriter json;
    BeginJsonDocument(json)
        .Key("package").String(embedded ? SelfExecutablePath() : options.packagePath)
        .Key("installDir").String(g_installFolder)
        .Key("dryRun").Bool(options.dryRun)
        .Key("result").String(completed ? "completed" : "failed")
        .Key("exitCode").Number(static_cast<uint64_t>(code))
        .Key("seconds").Real(seconds)
        .Key("entries").BeginArray();
    for (const CRow& row : rows) {
      json.BeginObject()
          .Key("name").String(row.entry->name)
          .Key("kind").String(EntryKindText(row.entry->kind))
          .Key("outcome").String(OutcomeText(row.o.outcome))
          .Key("method");
      if (row.o.hasMethod) {
        json.String(MethodText(row.o.method));
      } else {
        json.Null();
      }
      json.Key("reason");
      if (row.o.reason.empty()) {
        json.Null();
      } else {
        json.String(row.o.reason);
      }
      json.EndObject();
    }
    json.EndArray()
        .Key("totals").BeginObject()
        .Key("patched").Number(patched)
        .Key("alreadyPatched").Number(already)
        .Key("leftOut").Number(leftOut)
        .Key("failed").Number(failed)
        .EndObject()
        .Key("trace").BeginArray();
    for (const std::string& line : display.Lines()) json.String(line);
    json.EndArray();
    if (!completed) JsonError(json, EErrorKind::kRun, display.LastLine());
    PrintJsonDocument(json.EndObject());
  } else if (!out.quiet) {
    if (options.dryRun || out.verbose) {
      for (const CRow& row : rows) {
        std::cout << OutcomeLine(row.entry->name, row.o.outcome, row.o.reason, options.dryRun,
                                 row.o.hasMethod && row.o.method == EEntryMethod::kInPlace)
                  << "\n";
      }
    }
    if (options.dryRun) {
      std::cout << "Dry run: " << patched << " would be patched, " << already
                << " already patched, " << leftOut << " left out, " << failed
                << " cannot be patched; nothing was written.\n";
    } else {
      std::cout << (completed ? " Patch is completed." : " Patch is failed.") << "\n";
      std::cout << patched << " patched, " << already << " already patched, " << leftOut
                << " left out, " << failed << " failed\n";
    }
    if (out.verbose) {
      // The package data of the entries this run patched. The progress counts every
      // entry it got to, a failed one included (the bar moves on past it), but a failed
      // entry left nothing written: its temporary file went, its archive got its old
      // bytes back or was never touched.
      uint64_t written = 0;
      if (!options.dryRun) {
        for (const CRow& row : rows) {
          if (row.o.outcome == EEntryOutcome::kPatched) written += row.entry->dataSize;
        }
      }
      char line[160];
      std::snprintf(line, sizeof line, "%s of package data written, in %.2f s",
                    FormatBytes(written).c_str(), seconds);
      std::cout << line << "\n";
    }
    std::cout << std::flush;
  }
  if (!completed) {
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
