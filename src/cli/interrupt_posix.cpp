/*
 * Ignores SIGPIPE and blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
 * thread it starts later, skipping any signal already ignored. A detached thread waits for these
 * signals in sigwait. On one, it removes the unfinished files, reports the interruption and exits
 * with 128 plus the signal number.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cli/interrupt.h"
#include "cli/terminal.h"
#include "platform/platform.h"

namespace {

void WaitForInterruption(sigset_t signals) {
  int signal = 0;
  // sigwait returns nonzero only on failure; the loop retries until a signal arrives.
  while (sigwait(&signals, &signal) != 0) {
  }
  RemoveUnfinishedFiles();
  // A progress bar may stand on the line: start a new one.
  const std::string text =
      std::string(StderrIsTerminal() ? "\n" : "") + "mrpatch: " + kInterruptedText + "\n";
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  // _exit rather than exit, so that no exit handlers or static destructors run while other threads
  // are still working.
  _exit(128 + signal);
}

}  // namespace

void HandleInterruptions() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current;
      if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(WaitForInterruption, signals).detach();
  });
}
