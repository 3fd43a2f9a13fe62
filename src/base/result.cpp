/*
 * Maps each error kind to the short name that messages and tests show for it.
 */
#include "base/result.h"

const char* ErrorKindName(EError kind) {
  switch (kind) {
    case EError::kNone: return "ok";
    case EError::kNotFound: return "not found";
    case EError::kAccessDenied: return "access denied";
    case EError::kNoSpace: return "no space";
    case EError::kBusy: return "busy";
    case EError::kExists: return "exists";
    case EError::kIsFolder: return "is a folder";
    case EError::kIo: return "I/O error";
    case EError::kCorrupt: return "corrupt";
    case EError::kInvalidArgument: return "invalid argument";
    case EError::kTooLarge: return "too large";
    case EError::kUnsupported: return "unsupported";
    case EError::kStopped: return "stopped";
    case EError::kNotDurable: return "not durable";
    case EError::kLink: return "a link";
    case EError::kNotRegular: return "not a regular file";
    case EError::kOther: return "error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it gets
  // the same name as kOther.
  return "error";
}
