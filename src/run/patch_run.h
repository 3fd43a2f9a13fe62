#pragma once

// CPatchRun: the state of the one patch run a program performs, and the worker routine
// that drives it: install folder lookup, package load, comparison with the installed
// files, apply, and exactly one result message to the front end.
//
// Threads: the front end (user-interface thread) calls the constructor, Start,
// GetProgress, RequestStop and FinishOrExit; everything else runs on the worker thread.
//
// A failed run leaves, as its status text, one line for the player saying why
// (run/failure_reason.h), and then posts its result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apply/apply_stage.h"
#include "apply/old_file_reader.h"
#include "base/install_folder.h"
#include "base/stop_request.h"
#include "package/memory_stream.h"
#include "package/package_format.h"
#include "package/package_index.h"
#include "package/package_loader.h"
#include "platform/platform.h"
#include "run/patch_status.h"


// Result message: wParam 1 = completed, 0 = failed, lParam 0.
constexpr uint32_t kResultMessage = 1034;  // WM_USER + 10
constexpr uintptr_t kResultCompleted = 1;
constexpr uintptr_t kResultFailed = 0;

// Exit code of a process that destroyed a run object whose worker had not posted its
// result: the front end always ends a run through FinishOrExit, so this is a fault (a
// worker that hangs, or a path that never posts). Distinct from the programs' own codes.
constexpr int kExitRunNeverPosted = 70;

// How long FinishOrExit lets a worker that was asked to stop reach a safe point, remove
// its temporary files and end, before the process ends without it. Together with the
// worker's longest stretch between two safe points (one bounded write) this keeps the
// time from a quit to the end of the process under half a second.
constexpr std::chrono::milliseconds kStopGrace{250};
// How long the process waits, at most, for a replacement the worker had already begun
// when the stop came (a rename, retried for a moment when another program holds the
// file), so that it never ends in the middle of one.
constexpr std::chrono::milliseconds kReplacementWait{3000};
// How long the process waits, at most, for the files of a worker that did not stop in
// time to be removed; those that are not are removed or rewritten by the next run.
constexpr std::chrono::milliseconds kRemoveWait{150};

class CPatchRun {
 public:
  explicit CPatchRun(const CPlatform& platform);
  // Waits for a worker that has posted its result. Never destroys state the worker may
  // still use: when the worker was started and has not posted, the destructor says so on
  // the standard error stream and ends the process at once with kExitRunNeverPosted (a
  // front end that quits mid-run calls FinishOrExit first and never gets here).
  ~CPatchRun();
  CPatchRun(const CPatchRun&) = delete;
  CPatchRun& operator=(const CPatchRun&) = delete;

  // Use `folder` (ending in a separator) instead of looking the install folder up.
  // Call before Start.
  void PresetInstallFolder(std::string folder);
  // A dry run: every check a real run makes before its first write (the package, the
  // comparison with its question, the free space, the files to replace), then the
  // result, with nothing written. Call before Start.
  void SetDryRun(bool dryRun) { m_dryRun = dryRun; }
  // How archive entries are patched (automatic unless set). Call before Start.
  void SetPatchMethod(EPatchMethod method) { m_method = method; }
  // The package of `platform.package`, already loaded and checked by the front end
  // (LoadCheckedPackage, package/package_loader.h): LoadPackage takes it as it is instead
  // of loading and checking it again, which on a large package is a whole pass over its
  // bytes. Call before Start.
  void UseCheckedPackage(CLoadedPackage package);

  // Stores the window and message number, then starts the worker. False when no thread
  // could be created.
  bool Start(WindowHandle hWnd, uint32_t resultMsg);

  // The worker routine; `param` is the CPatchRun. Returns 0.
  static uint32_t PatchThreadProc(void* param);

  // Snapshot for the painter: run lock, then the status store's lock.
  void GetProgress(float& ratio, std::string& text);

  // Asks the worker to stop at its next safe point: it starts no new file and replaces
  // no installed file from then on, removes its temporary files and posts "failed".
  // Any thread; never blocks.
  void RequestStop() { m_stop.Request(); }
  bool StopRequested() const { return m_stop.Requested(); }

  // Asks the worker to stop and waits up to `limit` for it to post its result. True when
  // it has (or no worker was started); the thread is then joined.
  bool StopAndWait(std::chrono::milliseconds limit);

  // The front end is ending. When the worker has delivered its result, wait for it to
  // finish and return. Otherwise the run is still going (the user quit mid-run): ask it
  // to stop and give it kStopGrace to get there (it then removes its temporary files);
  // when it does not, wait for a replacement it may be in the middle of and remove the
  // files it was still writing (RemoveUnfinishedFiles); then end the process at once with
  // `exitCode`, without running destructors, so that nothing the worker may still use is
  // destroyed under it. A run that finished is unaffected.
  void FinishOrExit(int exitCode);

  bool ResultPosted() const { return m_resultPosted.load(std::memory_order_acquire); }
  const CPatchStatus& Status() const { return m_status; }

  // Stages, worker thread only. Each returns whether it succeeded; a failure has
  // already been written as a trace line. Each hands the run's state to the stage that
  // does the work (package/package_loader.h, apply/apply_stage.h, zip/extract_zip.h).
  //
  // Finds and validates the package (or takes the one UseCheckedPackage gave), keeps its
  // index and opens both cursors over it.
  bool LoadPackage();
  // Builds and installs every listed entry, then destroys both cursors. True when every
  // listed entry was installed; false at once when no package is loaded.
  bool ApplyPatch(std::vector<std::string> names);
  // Writes the current entry's new file to `temporaryPath`; true when it was written
  // completely and closed. Before, the record of the entry is in m_entry, the entry
  // cursor stands at its first block header and m_oldFile was opened for it.
  bool WritePatchedFile(std::string temporaryPath);
  // Verifies and moves every written file into place. True when all were installed.
  bool ReplacePatchedFiles(std::vector<std::string> names);
  // Turns the zip archive at `path` into the file stored in it under `entryName`.
  // True when `path` now holds that whole entry with a matching CRC-32.
  bool ExtractZipInPlace(std::string path, std::string entryName);

 private:
  void RunWorker();
  // Removes the files the worker was still writing, waiting at most kRemoveWait.
  void RemoveUnfinishedFilesQuickly();
  static uint32_t RemoveUnfinishedFilesRoutine(void* param);
  // Posts completed, or (after leaving the player's reason as the status text) failed.
  void EndRun(bool completed);
  // Dry run: says what a real run's recovery would do with every pending undo journal,
  // and from then on reads the archives it would restore as restored. False, with the
  // failure reported, when a real run would stop there.
  bool ForeseeRecovery();
  void PostResult(uintptr_t wParam);
  // The apply stage over this run's state; the cursors must exist.
  CApplyStage ApplyStage();

  // Fields of the run, in their fixed order.
  WindowHandle m_hWnd = nullptr;
  uint32_t m_resultMsg = 0;
  std::mutex m_lock;  // run lock, held by GetProgress
  PatchEntryRecord m_entry;
  PatchBlock m_block;
  std::unique_ptr<CMemoryInputStream> m_pEntryStream;
  std::unique_ptr<CMemoryInputStream> m_pDataStream;
  std::unique_ptr<CThread> m_hThread;
  // The run's view of the file system confined to the install folder, once the folder is
  // known (m_platform.files then points at it); declared before everything that uses it.
  std::unique_ptr<CFileSystem> m_confined;
  std::unique_ptr<COldFileReader> m_oldFile;
  CPatchStatus m_status;
  const uint8_t* m_pPackage = nullptr;
  uint32_t m_packageSize = 0;

  // Additions of this implementation.
  CPlatform m_platform;
  // A dry run's view of the install folder as recovery would leave it (its files then
  // point here): archives a real run would restore read as restored.
  std::unique_ptr<CFileSystem> m_recoveredFiles;
  CPackageIndex m_index;  // of the loaded package, from its validation
  // The package the front end checked, until LoadPackage takes it.
  CLoadedPackage m_checkedPackage;
  bool m_hasCheckedPackage = false;
  std::string m_presetFolder;
  bool m_hasPresetFolder = false;
  bool m_dryRun = false;
  EPatchMethod m_method = EPatchMethod::kAutomatic;
  std::atomic<bool> m_resultPosted{false};
  CStopRequest m_stop;
};
