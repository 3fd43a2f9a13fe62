#pragma once

// Where the worker-side stages leave what the user sees: one current status text
// (replaced, never appended) and the progress done, in bytes of package data. The run's
// status store (run/patch_status.h) is the sink of a patch run; a stage takes the sink
// so that it needs nothing of the run.
//
// Worker thread only: a sink's readers are its own business.

#include <cstdint>
#include <string>

class CProgressSink {
 public:
  virtual ~CProgressSink() = default;
  // Replaces the status text.
  virtual void SetText(std::string text) = 0;
  // Adds `count` bytes to the progress done, modulo 2^32.
  virtual void AddDone(uint32_t count) = 0;
};
