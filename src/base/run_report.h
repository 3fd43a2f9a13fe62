#pragma once

// What became of each entry of a patch run, for a front end that reports per entry (the
// command line's closing summary and its JSON document). The stages tell it as they
// decide: the comparison about archives already patched, left out at the question or
// stopped at; the apply stage about every entry it installs or fails to install. An entry
// the run never got to (the run stopped before it) is not told.
//
// Worker thread only; a report's readers are its own business.

#include <string>

enum class EEntryOutcome {
  kPatched,         // the new file is installed (in a dry run: it would be)
  kAlreadyPatched,  // the installed archive is the new version already
  kLeftOut,         // not the version the package expects; the user chose to go on without it
  kFailed,          // not patched; the reason says why
};

// How an archive entry is patched.
enum class EEntryMethod {
  kRebuilt,  // the new archive written beside the installed one, then renamed over it
  kInPlace,  // the new bytes written into the installed archive behind an undo journal
};

class CRunReport {
 public:
  virtual ~CRunReport() = default;
  // `reason` is empty for kPatched and kAlreadyPatched.
  virtual void Outcome(const std::string& name, EEntryOutcome outcome,
                       const std::string& reason) = 0;
  // How the archive entry `name` is (in a dry run: would be) patched; told before it is
  // written, and for archive entries only. The default ignores it.
  virtual void Method(const std::string& name, EEntryMethod method) {
    (void)name;
    (void)method;
  }
};
