#pragma once

// Opening a patch package: find it, load its bytes, check its whole structure and its
// entry checksums once, and keep what the check learned (the package index). Every
// program that reads a package (the run, mrpatch's commands, the builder's read-back)
// opens it here, so a package is never taken into use on a different check.

#include <cstdint>
#include <functional>

#include "base/progress_sink.h"
#include "base/result.h"
#include "package/package_check.h"
#include "package/package_index.h"
#include "platform/platform.h"

// A package ready to be read: its bytes in place (not owned; they live as long as the
// source, or the memory, they came from) and its index.
struct CLoadedPackage {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  CPackageIndex index;
};

// Checks the package in the `size` bytes at `data` (validation and entry checksums).
// Ok: `*out` holds the bytes and the index. A broken rule: kind kCorrupt, the message
// is CPackageCheck::Describe(), and `*out` is unchanged. `*check` (optional) receives
// the whole check either way: the broken rule, or a valid package's index too.
CResult CheckPackageBytes(const uint8_t* data, uint64_t size, CLoadedPackage* out,
                          CPackageCheck* check = nullptr);

// Finds and loads the package of `source`, then checks it as CheckPackageBytes does.
// `onLoaded` (optional) is called once the source has found and loaded the package,
// before its bytes are known to be readable and before the check (which reads every byte
// of a large package). Failures, each with one line that says why:
//   kNotFound  the source has no package: "No patch package found (<source>)."
//   kOther     the source cannot load it: "The patch package cannot be loaded (<source>).",
//              or its bytes cannot be read: "The patch package cannot be read (<source>)."
//   kCorrupt   a broken rule of the format or a checksum that does not match
//              (CPackageCheck::Describe(); `*check` has the rule)
// `*out` is changed only on success.
CResult LoadCheckedPackage(CPackageSource& source, CLoadedPackage* out,
                           CPackageCheck* check = nullptr,
                           const std::function<void()>& onLoaded = nullptr);

// The status text while the package is prepared.
constexpr char kPreparingPackageText[] = "Creating PatchData....";

// The run's step: loads the package as LoadCheckedPackage does. Once the source has found
// and loaded it, the status text becomes "Creating PatchData....". False, after one trace
// line that says why (the failure's message), when the package is missing, cannot be
// loaded, cannot be read or breaks a rule of the format; `*out` is then unchanged, and the
// failure (step kPackage) went to `status` as well.
//
// Worker thread.
bool OpenPackage(CPackageSource& source, CTrace& trace, CProgressSink& status,
                 CLoadedPackage* out);
