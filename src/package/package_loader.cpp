#include "package/package_loader.h"

#include <utility>

#include "package/package_check.h"

bool OpenPackage(CPackageSource& source, CTrace& trace, CProgressSink& status,
                 CLoadedPackage* out) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  auto fail = [&](EError kind, const std::string& line) {
    trace.Line(line);
    status.ReportFailure(CRunFailure{ERunStage::kPackage, kind, std::string()});
    return false;
  };
  switch (source.Load(&data, &size)) {
    case CPackageSource::EFind::kMissing:
      return fail(EError::kNotFound, "No patch package found (" + source.Describe() + ").");
    case CPackageSource::EFind::kNotLoadable:
      return fail(EError::kOther,
                  "The patch package cannot be loaded (" + source.Describe() + ").");
    case CPackageSource::EFind::kLoaded:
      break;
  }

  status.SetText("Creating PatchData....");
  if (data == nullptr) {
    return fail(EError::kOther, "The patch package cannot be read (" + source.Describe() + ").");
  }

  // Every later pass trusts the package's offsets; check them all before any is used.
  CPackageCheck check = ValidatePackage(data, size);
  if (!check.ok) return fail(EError::kCorrupt, check.Describe());
  out->data = data;
  // The check refuses packages larger than a cursor can cover, so the size fits.
  out->size = static_cast<uint32_t>(size);
  out->index = std::move(check.index);
  return true;
}
