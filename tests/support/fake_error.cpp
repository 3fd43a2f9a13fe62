/*
 * Builds failure results for the fake file systems. The message is the path, a colon and a space,
 * then either the caller's words or the usual system wording for the kind. Kinds the switch does
 * not list fall back to the kind's own name from ErrorKindName.
 */
#include "support/fake_error.h"

namespace {

const char* WordsOf(EError kind) {
  switch (kind) {
    case EError::kNotFound:
      return "No such file or directory";
    case EError::kAccessDenied:
      return "Permission denied";
    case EError::kNoSpace:
      return "No space left on device";
    case EError::kBusy:
      return "Resource temporarily unavailable";
    case EError::kExists:
      return "File exists";
    case EError::kIsFolder:
      return "Is a directory";
    case EError::kIo:
      return "Input/output error";
    case EError::kInvalidArgument:
      return "Invalid argument";
    case EError::kTooLarge:
      return "File too large";
    case EError::kUnsupported:
      return "Operation not supported";
    default:
      return ErrorKindName(kind);
  }
}

}  // namespace

CResult FakeError(const std::string& path, EError kind) {
  return FakeError(path, kind, WordsOf(kind));
}

CResult FakeError(const std::string& path, EError kind, const char* words) {
  return CResult::Error(kind, path + ": " + words);
}
