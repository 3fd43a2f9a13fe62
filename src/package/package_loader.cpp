#include "package/package_loader.h"

#include <utility>

CResult CheckPackageBytes(const uint8_t* data, uint64_t size, CLoadedPackage* out,
                          CPackageCheck* check) {
  // Every later pass trusts the package's offsets; check them all before any is used.
  CPackageCheck local;
  CPackageCheck& checked = check != nullptr ? *check : local;
  checked = ValidatePackage(data, size);
  if (!checked.ok) return CResult::Error(EError::kCorrupt, checked.Describe());
  out->data = data;
  // The check refuses packages larger than a cursor can cover, so the size fits.
  out->size = static_cast<uint32_t>(size);
  // The caller's copy of the check keeps the index too (mrpatch inspect lists it).
  out->index = check != nullptr ? checked.index : std::move(checked.index);
  return CResult::Ok();
}

CResult LoadCheckedPackage(CPackageSource& source, CLoadedPackage* out, CPackageCheck* check,
                           const std::function<void()>& onLoaded) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  switch (source.Load(&data, &size)) {
    case CPackageSource::EFind::kMissing:
      return CResult::Error(EError::kNotFound,
                            "No patch package found (" + source.Describe() + ").");
    case CPackageSource::EFind::kNotLoadable:
      return CResult::Error(EError::kOther,
                            "The patch package cannot be loaded (" + source.Describe() + ").");
    case CPackageSource::EFind::kLoaded:
      break;
  }
  if (onLoaded) onLoaded();
  if (data == nullptr) {
    return CResult::Error(EError::kOther,
                          "The patch package cannot be read (" + source.Describe() + ").");
  }
  return CheckPackageBytes(data, size, out, check);
}

bool OpenPackage(CPackageSource& source, CTrace& trace, CProgressSink& status,
                 CLoadedPackage* out) {
  const CResult r =
      LoadCheckedPackage(source, out, nullptr, [&status] { status.SetText(kPreparingPackageText); });
  if (r.ok()) return true;
  trace.Line(r.message());
  status.ReportFailure(CRunFailure{ERunStage::kPackage, r.kind(), std::string()});
  return false;
}
