#pragma once

// The handling every mrpatch command gives its command line: its own options and the
// common ones (-h/--help, -q/--quiet, -v/--verbose, --no-progress, --json), an empty
// value refused, an operand refused unless the command takes operands, a parse error as
// a usage error, and --help printing the command's usage once the line has parsed.

#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"

// One of a command's own options.
struct CCommandOption {
  COptionSpec spec;
  // What an empty value lacks: "a file" gives "<label>: --package needs a file"; null
  // gives "<label>: an option needs a value".
  const char* needs = nullptr;
};

struct CCommandSyntax {
  const char* command;  // the command of the "Try 'mrpatch <command> --help'." hint; "" for none
  const char* label;    // what usage errors begin with: "apply" gives "apply: ..."
  const char* usage;    // printed for --help
  std::vector<CCommandOption> options;
};

// Takes one own option (`value` is not empty when the option takes one). kExitOk to go
// on; another exit code ends the parse (the handler reported the error, CommandUsageError).
using COptionHandler = std::function<int(int id, const std::string& value)>;
// Takes one operand; the same return values. Null: the command takes no operands.
using COperandHandler = std::function<int(const std::string& operand)>;

// Parses `args` for the command `syntax` describes; common options go to `*out`. True
// when the command goes on. False when it ends here with `*code`: its usage was printed
// (--help, kExitOk) or a usage error was reported (kExitUsage, or what a handler
// returned). The first error ends the parse, --help included.
bool ParseCommandLine(const CCommandSyntax& syntax, const CArgs& args, COutputOptions* out,
                      const COptionHandler& onOption, const COperandHandler& onOperand,
                      int* code);

// "mrpatch: <label>: <message>" and the --help hint of the command; returns kExitUsage.
int CommandUsageError(const CCommandSyntax& syntax, const std::string& message);
