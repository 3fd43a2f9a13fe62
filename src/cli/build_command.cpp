// mrpatch build: the package that turns an old client folder into a new one
// (see build/package_builder.h). The build runs on a thread of its own while the main
// thread draws the progress bar.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "build/file_digests.h"
#include "build/package_builder.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/json_text.h"
#include "cli/output_file.h"
#include "cli/progress_display.h"
#include "cli/terminal.h"

// Help text shown by the build syntax; cli.cpp's command table also returns it for "mrpatch help
// build".
const char kBuildUsage[] =
    "usage: mrpatch build --old DIR --new DIR -o PACKAGE [options]\n"
    "\n"
    "Makes the package that turns the client in --old into the client in --new.\n"
    "Unchanged files are left out; a changed \".pkg\" archive becomes a delta against the\n"
    "old one; every other changed or added file travels whole, zipped.\n"
    "  --old DIR          the client as installed now\n"
    "  --new DIR          the client as it must become\n"
    "  -o, --output PACKAGE  the package to write (- for standard output, not a\n"
    "                     terminal); never inside --old or --new\n"
    "  -f, --force        replace PACKAGE when it exists (only ever a regular file)\n"
    "  --block-size N     bytes per hashed window of an old archive (default: by size)\n"
    "  --json             print one JSON document instead of the listing\n"
    "  -q, --quiet        print nothing but errors\n"
    "  -v, --verbose      also print per-entry block figures and the time taken\n"
    "  --no-progress      no progress bar\n"
    "  -h, --help         this text\n";

namespace {

// Ids that the take callback in RunBuild dispatches on; each one names a row of the syntax table
// there.
enum EBuildOption { kOptOld = 1, kOptNew, kOptOutput, kOptBlockSize, kOptForce };

// How long the main thread waits on the worker between redraws: about ten bar updates a second.
constexpr int kRefreshMilliseconds = 100;

// `info` is standard output, or standard error when the package goes to standard output.
void PrintText(std::ostream& info, const std::string& outputName, const CBuildReport& report,
               const CFileDigests& digests, double seconds, const COutputOptions& out) {
  // One line per entry: name, kind, new size, block count and the bytes the package carries for
  // it. The copied-bytes figure is added only under --verbose and only for archive deltas.
  for (const CBuiltEntry& e : report.entries) {
    info << "  " << e.name << ": " << KindName(e.kind) << ", " << FormatBytes(e.newFileSize)
              << ", " << CountOf(e.blockCount, "block", "blocks") << ", "
         << FormatBytes(e.dataSize) << " carried";
    if (out.verbose && e.kind == CBuiltEntry::EKind::kArchiveDelta) {
      info << ", " << FormatBytes(e.copiedBytes) << " taken from the old archive";
    }
    info << "\n";
  }
  // Warnings go through Warning to standard error whatever `info` is, so they never mix into a
  // package written to standard output.
  for (const std::string& name : report.oldOnly) {
    Warning(name + ": only in the old folder; a package cannot remove it, it stays installed");
  }
  for (const std::string& note : report.warnings) Warning(note);
  for (const std::string& note : digests.notes()) Warning(note);
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f s", seconds);
  // For example, with 3 entries and 1 unchanged file: "out.pkg: 3 entries (1 file unchanged), 5120
  // bytes, built in 1.25 s".
  info << outputName << ": " << CountOf(report.entries.size(), "entry", "entries") << " ("
            << CountOf(report.unchanged, "file", "files") << " unchanged), " << report.packageSize
            << " bytes, built in " << elapsed << "\n";
}

void PrintJson(const std::string& outputName, const CBuildReport& report,
               const CFileDigests& digests, double seconds) {
  CJsonWriter json;
  BeginJsonDocument(json)
      .Key("package").String(outputName)
      .Key("size").Number(report.packageSize)
      .Key("seconds").Real(seconds)
      .Key("entries").BeginArray();
  // The totals are summed while the entries are written, so the "totals" object needs no second
  // pass over the report.
  uint64_t carried = 0;
  uint64_t copied = 0;
  for (const CBuiltEntry& e : report.entries) {
    carried += e.dataSize;
    copied += e.copiedBytes;
    json.BeginObject()
        .Key("name").String(e.name)
        .Key("kind").String(KindName(e.kind))
        .Key("newFileSize").Number(e.newFileSize)
        .Key("dataSize").Number(e.dataSize)
        .Key("blockCount").Number(e.blockCount)
        .Key("copiedBytes").Number(e.copiedBytes)
        .EndObject();
  }
  json.EndArray().Key("oldOnly").BeginArray();
  for (const std::string& name : report.oldOnly) json.String(name);
  json.EndArray().Key("warnings").BeginArray();
  for (const std::string& note : report.warnings) json.String(note);
  // Report warnings come before the digest notes, the same order the text listing prints them.
  for (const std::string& note : digests.notes()) json.String(note);
  json.EndArray()
      .Key("totals").BeginObject()
      .Key("entries").Number(report.entries.size())
      .Key("unchanged").Number(report.unchanged)
      .Key("dataSize").Number(carried)
      .Key("copiedBytes").Number(copied)
      .EndObject();
  // PrintJsonDocument picks standard output or standard error as JsonDocumentsToStandardError set.
  // It also marks the document printed, so RunCommand adds no failure document.
  PrintJsonDocument(json.EndObject());
}

}  // namespace

// Parses the options, prepares the output, runs BuildPackage on a worker thread while this thread
// redraws progress, and then completes the package with target.Finish. Only after the package is
// complete does it print the report.
int RunBuild(const CArgs& args) {
  CBuildOptions options;
  const CCommandSyntax syntax{"build", "build", kBuildUsage,
                              {{{kOptOld, "old", 0, true}},
                               {{kOptNew, "new", 0, true}},
                               {{kOptOutput, "output", 'o', true}},
                               {{kOptBlockSize, "block-size", 0, true}},
                               {{kOptForce, "force", 'f', false}}}};
  COutputOptions out;
  bool force = false;
  // Called for each option found. Only --block-size can return something other than kExitOk: the
  // usage error for a bad value.
  auto take = [&](int id, const std::string& value) {
    if (id == kOptForce) force = true;
    if (id == kOptOld) options.oldFolder = value;
    if (id == kOptNew) options.newFolder = value;
    if (id == kOptOutput) options.output = value;
    if (id == kOptBlockSize) {
      char* end = nullptr;
      // The end check refuses trailing text: "64k" stops at 'k'. An empty value gives 0, which the
      // lower bound refuses, and "-8" wraps to a huge unsigned value that fails the upper bound.
      // 4096 passes; 1001 fails the multiple-of-8 test.
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0' || n < 8 || n > (1u << 20) || n % 8 != 0) {
        return CommandUsageError(syntax, "--block-size must be a multiple of 8 from 8 to 1048576");
      }
      options.delta.blockSize = static_cast<uint32_t>(n);
    }
    return kExitOk;
  };
  int exit = kExitOk;
  // On false, ParseCommandLine has set `exit` (help shown or a usage error), and that code is
  // returned unchanged.
  if (!ParseCommandLine(syntax, args, &out, take, nullptr, &exit)) return exit;
  // The three required values are checked only after parsing, because the syntax table marks them
  // as taking a value, not as mandatory.
  if (options.oldFolder.empty())
    return UsageError("build", "build: no old folder given (--old DIR)");
  if (options.newFolder.empty())
    return UsageError("build", "build: no new folder given (--new DIR)");
  if (options.output.empty()) return UsageError("build", "build: no output given (-o PACKAGE)");

  CFileSystem& files = *DefaultFileSystem();
  // Both input folders are registered before Prepare checks the target, so the output is vetted
  // before any build work starts.
  COutputFile target(files, options.output, force);
  // With the package on standard output, JSON documents are switched to standard error before
  // anything is printed.
  if (target.ToStandardOutput()) JsonDocumentsToStandardError();
  target.AddInputFolder(options.oldFolder);
  target.AddInputFolder(options.newFolder);
  CResult checked = target.Prepare();
  if (!checked.ok()) return Failure(EErrorKind::kOutput, "build: " + checked.message());
  // BuildPackage writes to the path COutputFile chooses. The reports show target.Name() instead.
  options.output = target.WritePath();
  CFileDigests digests(files);
  CBuildReport report;
  CBuildProgress progress;
  // The worker updates `progress` through options.progress while figures() reads it from this
  // thread; the file counters are read with load().
  options.progress = &progress;
  const auto started = std::chrono::steady_clock::now();
  CResult r;
  bool finished = false;
  std::mutex lock;
  std::condition_variable done;
  // The worker captures everything by reference. It stores the result and sets `finished` under
  // `lock`, so the waiting thread's predicate cannot miss the notification.
  std::thread worker([&] {
    CResult result = BuildPackage(files, digests, options, &report);
    std::lock_guard<std::mutex> hold(lock);
    r = result;
    finished = true;
    done.notify_all();
  });
  {
    // When no bar is drawn, the display gets a null stream instead of stderr.
    const bool drawBar = out.DrawBar();
    CProgressDisplay display(drawBar ? stderr : nullptr, nullptr, TerminalColumns(),
                             TerminalTakesEscapes());
    // Until the build has planned its work there are no byte totals, so only the name being
    // compared is shown and the clock reads zero.
    auto figures = [&] {
      CProgressFigures f;
      f.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (progress.planned) {
        f.total = progress.bytesTotal;
        f.done = progress.bytesDone + progress.bytesCurrent;
        f.filesDone = static_cast<int64_t>(progress.filesDone.load());
        f.filesTotal = static_cast<int64_t>(progress.filesTotal.load());
        f.status = progress.Current();
      } else {
        f.seconds = 0.0;  // comparing the folders: nothing to measure yet
        f.status = "comparing " + progress.Current();
      }
      return f;
    };
    // wait_for releases the lock while it sleeps and checks `finished` again under it. The loop
    // ends once the worker has stored its result.
    std::unique_lock<std::mutex> hold(lock);
    while (!done.wait_for(hold, std::chrono::milliseconds(kRefreshMilliseconds),
                          [&] { return finished; })) {
      display.Update(figures());
    }
    // A last update only on success, so the bar shows the final figures; a failed build just
    // closes the bar.
    if (r.ok()) display.Update(figures());
    display.Finish();
  }
  // By now the worker has stored its result; the join only waits for the thread to end.
  worker.join();
  // Measured after the join, so the time covers the whole build.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The output is completed only after a successful build, and a failure there is reported like a
  // build failure. Not-found errors count as input errors; all others count as run errors.
  if (r.ok()) r = target.Finish();
  if (!r.ok()) {
    return Failure(r.IsNotFound() ? EErrorKind::kInput : EErrorKind::kRun,
                   "build: " + r.message());
  }
  // With the package on standard output, the report goes to standard error.
  std::ostream& info = target.ToStandardOutput() ? std::cerr : std::cout;
  // --json wins over --quiet: the JSON document is printed even when the listing would be
  // suppressed.
  if (out.json) {
    PrintJson(target.Name(), report, digests, seconds);
  } else if (!out.quiet) {
    PrintText(info, target.Name(), report, digests, seconds, out);
  }
  return kExitOk;
}
