#pragma once

// CStopRequest: another thread asks a running patch run to stop (the user quit the
// window, the console was interrupted). The worker looks at it only at safe points:
// before it starts a new file, between the bounded chunks of a write, and right before
// it replaces an installed file; there it stops, removes the temporary files it wrote and
// reports EError::kStopped. Nothing is ever left half-replaced.
//
// A replacement is bracketed by BeginReplacement / EndReplacement, so that a thread that
// wants to end the process without waiting for the worker can first wait for a
// replacement in flight (WaitForNoReplacement) and then know that no other will begin.
//
// Thread-safe: Request and WaitForNoReplacement from any thread, the rest from the worker.

#include <atomic>
#include <chrono>
#include <thread>

class CStopRequest {
 public:
  CStopRequest() = default;
  CStopRequest(const CStopRequest&) = delete;
  CStopRequest& operator=(const CStopRequest&) = delete;

  // From now on the worker starts nothing new. Never blocks.
  void Request() { m_requested.store(true); }
  bool Requested() const { return m_requested.load(); }

  // Worker, right before an installed file is replaced. False when a stop was requested:
  // the file must not be replaced. True: replace it, then call EndReplacement.
  bool BeginReplacement() {
    // Sequentially consistent on both sides: either this load sees the request, or the
    // requester's WaitForNoReplacement sees this flag and waits for the replacement.
    m_replacing.store(true);
    if (m_requested.load()) {
      m_replacing.store(false);
      return false;
    }
    return true;
  }
  void EndReplacement() { m_replacing.store(false); }

  // After Request: waits up to `limit` until no replacement is in flight. True when none
  // is; from then on none begins. False when one was still going at the limit.
  bool WaitForNoReplacement(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_replacing.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<bool> m_requested{false};
  std::atomic<bool> m_replacing{false};
};
