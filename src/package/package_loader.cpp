#include "package/package_loader.h"

#include <utility>

#include "package/package_check.h"

bool OpenPackage(CPackageSource& source, CTrace& trace, CProgressSink& status,
                 CLoadedPackage* out) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  switch (source.Load(&data, &size)) {
    case CPackageSource::EFind::kMissing:
      trace.Line("No patch package found (" + source.Describe() + ").");
      return false;
    case CPackageSource::EFind::kNotLoadable:
      trace.Line("The patch package cannot be loaded (" + source.Describe() + ").");
      return false;
    case CPackageSource::EFind::kLoaded:
      break;
  }

  status.SetText("Creating PatchData....");
  if (data == nullptr) {
    trace.Line("The patch package cannot be read (" + source.Describe() + ").");
    return false;
  }

  // Every later pass trusts the package's offsets; check them all before any is used.
  CPackageCheck check = ValidatePackage(data, size);
  if (!check.ok) {
    trace.Line(check.Describe());
    return false;
  }
  out->data = data;
  // The check refuses packages larger than a cursor can cover, so the size fits.
  out->size = static_cast<uint32_t>(size);
  out->index = std::move(check.index);
  return true;
}
