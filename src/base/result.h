#pragma once

// CResult: the outcome of an operation that can fail for a reason worth telling the
// user. A failure carries a portable kind that callers may test ("was it not found?",
// "is the disk full?"), the operating system's own error number when there is one
// (errno or GetLastError, 0 otherwise) and a one-line message for a trace line.
//
// The kind is decided in one place per platform (PosixError, WindowsError); portable
// code names a kind directly and never passes an operating-system number.

#include <string>
#include <utility>

enum class EError {
  kNone,             // success
  kNotFound,         // no such file or folder
  kAccessDenied,     // permission denied, read-only file or volume
  kNoSpace,          // the volume is full
  kBusy,             // locked or in use by another process
  kExists,           // the target already exists
  kIsFolder,         // a folder where a file was expected
  kIo,               // the device failed to read or write
  kCorrupt,          // data that does not have the shape it must have
  kInvalidArgument,  // a request that cannot be carried out as asked
  kTooLarge,         // a size beyond what the format or the call can hold
  kUnsupported,      // the system or file system cannot do it
  kStopped,          // the run was asked to stop (the user quit) before it got there
  kNotDurable,       // done, but not confirmed on the storage device (a flush failed)
  kLink,             // a symbolic link, junction or other reparse point where none may stand
  kNotRegular,       // a pipe, device or socket where a regular file was expected
  kOther,            // anything else; the message says what
};

// A short name of the kind, for messages and tests ("not found", "no space", ...).
const char* ErrorKindName(EError kind);

class CResult {
 public:
  CResult() = default;
  static CResult Ok() { return CResult(); }
  static CResult Error(EError kind, std::string message, int osCode = 0) {
    CResult r;
    r.m_kind = kind == EError::kNone ? EError::kOther : kind;
    r.m_osCode = osCode;
    r.m_message = std::move(message);
    return r;
  }
  // The same failure, its message put in context: "<context>: <message>".
  CResult WithContext(const std::string& context) const {
    CResult r = *this;
    r.m_message = context + ": " + m_message;
    return r;
  }

  bool ok() const { return m_kind == EError::kNone; }
  EError kind() const { return m_kind; }
  // The operating system's error number, 0 when the failure did not come from it.
  int osCode() const { return m_osCode; }
  const std::string& message() const { return m_message; }

  bool IsNotFound() const { return m_kind == EError::kNotFound; }
  bool IsAccessDenied() const { return m_kind == EError::kAccessDenied; }
  bool IsNoSpace() const { return m_kind == EError::kNoSpace; }
  bool IsBusy() const { return m_kind == EError::kBusy; }
  bool IsLink() const { return m_kind == EError::kLink; }

 private:
  EError m_kind = EError::kNone;
  int m_osCode = 0;
  std::string m_message;
};
