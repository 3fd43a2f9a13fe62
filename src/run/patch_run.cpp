#include "run/patch_run.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "apply/apply_stage.h"
#include "apply/recover_journals.h"
#include "apply/undo_journal.h"
#include "package/package_loader.h"
#include "platform/platform.h"
#include "run/failure_reason.h"
#include "run/install_folder.h"
#include "verify/patch_file_list.h"
#include "zip/extract_zip.h"

CPatchRun::CPatchRun(const CPlatform& platform)
    : m_oldFile(std::make_unique<COldFileReader>(*platform.files)), m_platform(platform) {
  std::memset(&m_entry, 0, sizeof m_entry);
  std::memset(&m_block, 0, sizeof m_block);
}

CPatchRun::~CPatchRun() {
  if (m_hThread != nullptr && !ResultPosted()) {
    // A worker that has not delivered its result still uses this object, so it cannot be
    // destroyed; and nobody ended the run on purpose (that is FinishOrExit). End the
    // process, and let it fail: a worker that never posts must not pass for one that did.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "The patch run was destroyed before its worker posted a result; "
                 "exiting with code %d.\n",
                 kExitRunNeverPosted);
    std::fflush(stderr);
    EndProcessNow(kExitRunNeverPosted);
  }
  FinishOrExit(0);  // the result is posted: waits for the worker to end
  m_oldFile->Close();
}

void CPatchRun::PresetInstallFolder(std::string folder) {
  m_presetFolder = std::move(folder);
  m_hasPresetFolder = true;
}

bool CPatchRun::Start(WindowHandle hWnd, uint32_t resultMsg) {
  m_hWnd = hWnd;
  m_resultMsg = resultMsg;
  m_hThread = m_platform.threads->Start(&CPatchRun::PatchThreadProc, this);
  return m_hThread != nullptr;
}

uint32_t CPatchRun::PatchThreadProc(void* param) {
  static_cast<CPatchRun*>(param)->RunWorker();
  return 0;
}

void CPatchRun::GetProgress(float& ratio, std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  ratio = m_status.GetRatio();
  text = m_status.GetText();
}

bool CPatchRun::StopAndWait(std::chrono::milliseconds limit) {
  m_stop.Request();
  if (m_hThread == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ResultPosted()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // After posting, the worker only releases its own locals: this wait is short.
  m_hThread->Join();
  m_hThread.reset();
  return true;
}

uint32_t CPatchRun::RemoveUnfinishedFilesRoutine(void* param) {
  RemoveUnfinishedFiles();
  static_cast<std::atomic<bool>*>(param)->store(true, std::memory_order_release);
  return 0;
}

void CPatchRun::RemoveUnfinishedFilesQuickly() {
  // On a thread of its own: the worker may hold the platform's bookkeeping of unfinished
  // files in a long system call, and the process must end anyway. A worker that creates a
  // file after this waits until the process is gone.
  static std::atomic<bool> done{false};
  std::unique_ptr<CThread> remover =
      m_platform.threads->Start(&CPatchRun::RemoveUnfinishedFilesRoutine, &done);
  if (remover == nullptr) return;  // the next run overwrites or removes them
  const auto deadline = std::chrono::steady_clock::now() + kRemoveWait;
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not joined (destroying the handle lets the thread go): the process ends next, and
  // with it a remover that did not finish.
  remover.reset();
}

void CPatchRun::FinishOrExit(int exitCode) {
  if (m_hThread == nullptr) return;
  if (ResultPosted()) {
    // After posting, the worker only releases its own locals: this wait is short.
    m_hThread->Join();
    m_hThread.reset();
    return;
  }
  // The run is still going: it stops at its next safe point, normally well within the
  // grace, having removed its temporary files. One that does not get there (a long system
  // call, a question box, a folder browser) is left behind, but the process never ends in
  // the middle of a replacement: from here on none begins.
  if (!StopAndWait(kStopGrace)) {
    m_stop.WaitForNoReplacement(kReplacementWait);
    RemoveUnfinishedFilesQuickly();
  }
  // Either way the process ends here, at once and without destructors: nothing is
  // destroyed under a worker that may still run, and nothing waits for the windows
  // (the system takes them down with the process).
  std::fflush(stdout);
  std::fflush(stderr);
  EndProcessNow(exitCode);
}

void CPatchRun::UseCheckedPackage(CLoadedPackage package) {
  m_checkedPackage = std::move(package);
  m_hasCheckedPackage = true;
}

bool CPatchRun::LoadPackage() {
  CLoadedPackage loaded;
  if (m_hasCheckedPackage) {
    // Checked already, on these very bytes: the player sees the same step as ever.
    m_status.SetText(kPreparingPackageText);
    loaded = std::move(m_checkedPackage);
    m_hasCheckedPackage = false;
  } else if (!OpenPackage(*m_platform.package, *m_platform.trace, m_status, &loaded)) {
    return false;
  }
  m_index = std::move(loaded.index);
  m_pEntryStream = std::make_unique<CMemoryInputStream>(loaded.data, loaded.size);
  m_pDataStream = std::make_unique<CMemoryInputStream>(loaded.data, loaded.size);
  m_pPackage = loaded.data;
  m_packageSize = loaded.size;
  return true;
}

CApplyStage CPatchRun::ApplyStage() {
  CApplyStage stage(*m_platform.files, *m_platform.trace, m_status, g_installFolder, m_index,
                    CApplyState{m_entry, m_block, *m_pEntryStream, *m_pDataStream, *m_oldFile,
                                m_method},
                    &m_stop);
  stage.SetReport(m_platform.report);
  return stage;
}

bool CPatchRun::ApplyPatch(std::vector<std::string> names) {
  if (m_pEntryStream == nullptr || m_pDataStream == nullptr) {
    m_platform.trace->Line("The patch package is not loaded: nothing was patched.");
    return false;
  }
  const bool ok = ApplyStage().ApplyPatch(names);
  // The package is not read again in this run.
  m_pEntryStream.reset();
  m_pDataStream.reset();
  return ok;
}

bool CPatchRun::WritePatchedFile(std::string temporaryPath) {
  if (m_pEntryStream == nullptr || m_pDataStream == nullptr) return false;
  return ApplyStage().WritePatchedFile(temporaryPath);
}

bool CPatchRun::ReplacePatchedFiles(std::vector<std::string> names) {
  if (m_pEntryStream == nullptr || m_pDataStream == nullptr) return false;
  return ApplyStage().ReplacePatchedFiles(names);
}

bool CPatchRun::ExtractZipInPlace(std::string path, std::string entryName) {
  const CResult extracted =
      ExtractDeliveredFile(*m_platform.files, *m_platform.trace, path, entryName, &m_stop);
  if (!extracted.ok()) {
    m_platform.trace->Line(path + ": cannot extract " + entryName + ": " + extracted.message());
  }
  return extracted.ok();
}

void CPatchRun::PostResult(uintptr_t wParam) {
  // Mark first: once the front end has the message it may end the program and wait for
  // this thread, which from here on touches nothing of the run object.
  WindowHandle window = m_hWnd;
  uint32_t message = m_resultMsg;
  CUserInterface* ui = m_platform.ui;
  m_resultPosted.store(true, std::memory_order_release);
  ui->PostResult(window, message, wParam);
}

void CPatchRun::EndRun(bool completed) {
  if (!completed) {
    // The status line behind the failure box tells the player why, in a few words.
    CRunFailure failure;
    std::string reason;
    if (m_stop.Requested()) {
      reason = FailureReason(CRunFailure{ERunStage::kWrite, EError::kStopped, std::string()});
    } else if (m_status.FirstFailure(&failure)) {
      reason = FailureReason(failure);
    } else {
      reason = kFailureReasonUnknown;
    }
    m_status.SetText(reason);
  }
  PostResult(completed ? kResultCompleted : kResultFailed);
}

bool CPatchRun::ForeseeRecovery() {
  CTrace& trace = *m_platform.trace;
  std::vector<CJournalVerdict> verdicts;
  const CResult r = AssessUndoJournals(*m_platform.files, g_installFolder, &verdicts);
  if (!r.ok()) {
    trace.Line("Cannot look for interrupted patches in " + g_installFolder + ": " + r.message());
    m_status.ReportFailure(CRunFailure{ERunStage::kRecovery, r.kind(), std::string()});
    return false;
  }
  std::vector<std::string> restored;
  bool stops = false;
  for (const CJournalVerdict& v : verdicts) {
    trace.Line(v.archiveName + ": an in-place patch was interrupted; " + NextRunText(v));
    if (v.action == EJournalAction::kRestore) restored.push_back(v.archiveName);
    if (v.action == EJournalAction::kKeepAside || v.action == EJournalAction::kRefuse) {
      if (!stops) m_status.ReportFailure(v.failure);
      stops = true;
    }
  }
  if (stops) {
    trace.Line("Interrupted patches could not be settled: a real run would not apply the "
               "patch.");
    return false;
  }
  if (!restored.empty()) {
    m_recoveredFiles = std::make_unique<CRecoveredFiles>(*m_platform.files, g_installFolder,
                                                         std::move(restored));
    m_platform.files = m_recoveredFiles.get();
  }
  return true;
}

void CPatchRun::RunWorker() {
  CTrace& trace = *m_platform.trace;
  // The folder's lock (taken once the folder is known) is released before the result is
  // posted: the front end may end the process then.
  std::unique_ptr<CFolderLock> folderLock;
  auto finish = [&](bool completed) {
    folderLock.reset();
    EndRun(completed);
  };
  // Between stages: a stop request ends the run before the next one begins.
  auto stopped = [&]() {
    if (!m_stop.Requested()) return false;
    trace.Line("Stopped before the patch was finished: run it again to finish.");
    finish(false);
    return true;
  };

  // 1. Install folder.
  if (m_hasPresetFolder) {
    g_installFolder = m_presetFolder;
  } else {
    LookupInstallFolder(m_platform, m_hWnd);
  }
  if (stopped()) return;
  if (g_installFolder.empty()) {
    trace.Line("No install folder: the patch was not applied.");
    m_status.ReportFailure(
        CRunFailure{ERunStage::kInstallFolder, EError::kNotFound, std::string()});
    EndRun(false);
    return;
  }

  // From here on every file of the run is reached through the folder, held open: a link
  // inside it, or a folder of it swapped for one while the run goes, leads nowhere.
  const CResult confined = m_platform.files->Confine(g_installFolder, &m_confined);
  if (!confined.ok()) {
    trace.Line("The install folder cannot be opened: " + confined.message());
    m_status.ReportFailure(CRunFailure{ERunStage::kInstallFolder, confined.kind(), std::string()});
    EndRun(false);
    return;
  }
  m_platform.files = m_confined.get();
  m_oldFile = std::make_unique<COldFileReader>(*m_confined);

  // One run per folder: a second one at the same time would read archives the first is
  // replacing. The lock is held until the result is known, and a run that does not hold
  // it writes nothing. A dry run writes nothing, the lock file included.
  bool readOnlyFolder = false;
  if (!m_dryRun) {
    const CResult locked = m_platform.files->LockFolder(g_installFolder, &folderLock);
    if (locked.IsBusy()) {
      trace.Line("another patch run is using this folder: " + g_installFolder);
      m_status.ReportFailure(CRunFailure{ERunStage::kInstallFolder, EError::kBusy, std::string()});
      EndRun(false);
      return;
    }
    if (!locked.ok() && locked.IsAccessDenied() &&
        !m_platform.files->Exists(g_installFolder + kFolderLockName)) {
      // The folder takes no new file (read-only, say): nothing can be written in it. The
      // run makes the checks a dry run makes, so that the trace names every file that
      // cannot be changed, and fails.
      trace.Line("The install folder takes no new file: " + locked.message() +
                 "; nothing is written");
      readOnlyFolder = true;
    } else if (!locked.ok()) {
      // Something else stands at the lock's name (a folder, a link, a pipe, another
      // account's file): another run could be writing without a lock we can see.
      trace.Line("The install folder cannot be locked: " + locked.message() +
                 "; nothing was written");
      m_status.ReportFailure(
          CRunFailure{ERunStage::kInstallFolder, EError::kAccessDenied, kFolderLockName});
      EndRun(false);
      return;
    }
  }
  const bool checkOnly = m_dryRun || readOnlyFolder;

  // Archives an interrupted in-place patch left half written are settled first, old or
  // new, before anything reads them (under the folder's lock). A dry run writes nothing:
  // it says what a real run would do, and compares as a real run would after it.
  if (checkOnly) {
    if (!ForeseeRecovery()) {
      finish(false);
      return;
    }
  } else {
    CRunFailure failure;
    if (!RecoverInterruptedPatches(*m_platform.files, trace, g_installFolder, &failure)) {
      trace.Line("Interrupted patches could not be settled: the patch was not applied.");
      m_status.ReportFailure(failure);
      finish(false);
      return;
    }
  }

  // 2. Package.
  if (!LoadPackage()) {
    finish(false);
    return;
  }
  if (stopped()) return;

  // 3. Comparison with the installed files.
  bool completed = false;
  {
    CPatchFileList list(m_platform, m_index);
    if (!list.CompareLocalFiles(m_hWnd, m_pPackage, m_packageSize)) {
      if (!list.RefusedEntry().empty()) {
        // The user would not go on without an archive that is another version.
        m_status.ReportFailure(
            CRunFailure{ERunStage::kComparison, EError::kCorrupt, list.RefusedEntry()});
      } else if (!list.BadNameEntry().empty()) {
        m_status.ReportFailure(
            CRunFailure{ERunStage::kPackage, EError::kInvalidArgument, list.BadNameEntry()});
      } else if (list.NotClientFolder()) {
        m_status.ReportFailure(
            CRunFailure{ERunStage::kComparison, EError::kNotFound, std::string()});
      }
      finish(false);
      return;
    }
    if (stopped()) return;
    // 4. Total before the apply stage begins.
    const uint32_t total = list.GetTotalBytes();
    std::vector<std::string> names;
    list.CopyNames(names);
    m_status.SetTotal(total);
    // Archives an earlier run already brought to the new version are done.
    m_status.AddDone(list.GetPatchedBytes());

    // 5. Apply; a dry run stops at the checks before the first write. An installed
    // archive found damaged is left as it is, the others are patched, and the run fails:
    // that archive is not the new version.
    if (list.DamagedCount() > 0) {
      // Reported before anything the apply stage may find: it is what the player must mend.
      m_status.ReportFailure(
          CRunFailure{ERunStage::kVerify, EError::kCorrupt, list.FirstDamaged()});
    }
    if (checkOnly) {
      EInstallOrder order = EInstallOrder::kTwoPasses;
      completed = ApplyStage().CheckBeforeWriting(names, &order);
      if (readOnlyFolder) {
        // Whatever the checks found, nothing was written: the run did not patch.
        m_status.ReportFailure(
            CRunFailure{ERunStage::kWrite, EError::kAccessDenied, std::string()});
        completed = false;
      } else if (completed) {
        for (const std::string& name : names) {
          if (m_platform.report != nullptr) {
            m_platform.report->Outcome(name, EEntryOutcome::kPatched, "");
          }
        }
      }
      m_pEntryStream.reset();
      m_pDataStream.reset();
    } else {
      completed = ApplyPatch(names);
    }
    completed = completed && list.DamagedCount() == 0;
  }

  // 6. The result is the last thing the run does.
  finish(completed);
}
