#pragma once

// Opening the patch package for a run: find it, show that it is being prepared, check
// its whole structure once and keep what the check learned (the package index).
//
// Worker thread.

#include <cstdint>

#include "base/progress_sink.h"
#include "package/package_index.h"
#include "platform/platform.h"

// A package ready to be read: its bytes in place (not owned; they live as long as the
// source) and its index.
struct CLoadedPackage {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  CPackageIndex index;
};

// Loads the package from `source`. Once the source has found and loaded it, the status
// text becomes "Creating PatchData...." (before the bytes are known to be readable).
// False, after one trace line that says why, when the package is missing, cannot be
// loaded, cannot be read or breaks a rule of the format; `*out` is then unchanged, and
// the failure (step kPackage) went to `status` as well.
bool OpenPackage(CPackageSource& source, CTrace& trace, CProgressSink& status,
                 CLoadedPackage* out);
