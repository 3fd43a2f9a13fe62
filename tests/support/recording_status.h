#pragma once

// A progress sink for stage tests: keeps every status text and failure in order and the
// bytes done.
// One thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "base/progress_sink.h"

class CRecordingStatus : public CProgressSink {
 public:
  void SetText(std::string text) override { m_texts.push_back(std::move(text)); }
  void AddDone(uint32_t count) override { m_done += count; }
  void ReportFailure(const CRunFailure& failure) override { m_failures.push_back(failure); }

  // Every text set, oldest first.
  const std::vector<std::string>& Texts() const { return m_texts; }
  // The current text: the last one set, or empty.
  std::string Text() const { return m_texts.empty() ? std::string() : m_texts.back(); }
  uint32_t Done() const { return m_done; }
  // Every failure reported, oldest first.
  const std::vector<CRunFailure>& Failures() const { return m_failures; }

 private:
  std::vector<std::string> m_texts;
  uint32_t m_done = 0;
  std::vector<CRunFailure> m_failures;
};
