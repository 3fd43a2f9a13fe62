#pragma once

// The first thing that went wrong with one entry: the step it happened in, its portable
// kind and a text for the trace. What fails after it is a consequence of it, so only the
// first failure is kept.

#include <string>
#include <utility>

#include "base/progress_sink.h"
#include "base/result.h"

class CEntryFailure {
 public:
  bool failed() const { return m_kind != EError::kNone; }
  ERunStage stage() const { return m_stage; }
  EError kind() const { return m_kind; }
  const std::string& text() const { return m_text; }

  // Keeps the first failure only; a kind of kNone counts as kOther.
  void Set(ERunStage stage, EError kind, std::string text) {
    if (failed()) return;
    m_stage = stage;
    m_kind = kind == EError::kNone ? EError::kOther : kind;
    m_text = std::move(text);
  }
  // "<what>: <the result's message>", with the result's kind.
  void Set(ERunStage stage, const CResult& r, const std::string& what) {
    Set(stage, r.kind(), what + ": " + r.message());
  }
  // The failure as a result (Ok when there is none).
  CResult ToResult() const { return failed() ? CResult::Error(m_kind, m_text) : CResult::Ok(); }

 private:
  ERunStage m_stage = ERunStage::kWrite;
  EError m_kind = EError::kNone;
  std::string m_text;
};
