#pragma once

// The one place where the worker leaves what the window shows: the current status text
// (replaced, never appended), two progress counters in bytes of package data, and the
// first failure of the run.
// Writers run on the worker thread (the stages write through CProgressSink); readers
// (through CPatchRun::GetProgress) on the user-interface thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/progress_sink.h"

class CPatchStatus : public CProgressSink {
 public:
  CPatchStatus() = default;
  CPatchStatus(const CPatchStatus&) = delete;
  CPatchStatus& operator=(const CPatchStatus&) = delete;

  // Worker thread.
  void SetTotal(uint32_t total) { m_total.store(total, std::memory_order_relaxed); }
  // Adds `count` to done, modulo 2^32. Only the worker writes, so load + store suffices.
  void AddDone(uint32_t count) override {
    m_done.store(m_done.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
  }
  void SetText(std::string text) override;
  // Keeps the first failure reported; later ones only went to the trace.
  void ReportFailure(const CRunFailure& failure) override;

  // Any thread. 0.0 before a total is set; done / total in single precision otherwise,
  // not clamped (above 1.0 when done exceeds total).
  float GetRatio() const;
  std::string GetText() const;
  // The first failure reported; false when there was none.
  bool FirstFailure(CRunFailure* failure) const;

  uint32_t Total() const { return m_total.load(std::memory_order_relaxed); }
  uint32_t Done() const { return m_done.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_total{0};
  std::atomic<uint32_t> m_done{0};
  std::string m_text;
  mutable std::mutex m_lock;  // guards m_text, m_failed and m_failure
  bool m_failed = false;
  CRunFailure m_failure;
};
