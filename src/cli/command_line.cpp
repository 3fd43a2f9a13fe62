/*
 * Turns a command's argument list into calls on its handlers. ParseCommandLine puts the common
 * option specs after the command's own and drives a COptionParser item by item. It keeps the
 * common options in COutputOptions itself and refuses an empty value for an own option that takes
 * one. Other own options go to onOption and operands to onOperand. A --help is only remembered
 * during the loop and acted on once the whole line has parsed.
 */
#include "cli/command_line.h"

#include <iostream>

namespace {

// The common ids start at 1000 (ECommonOption), above a command's own ids such as embed's 1 to 4.
// None of these options takes a value.
void AddCommonOptions(std::vector<COptionSpec>* specs) {
  specs->push_back({kOptHelp, "help", 'h', false});
  specs->push_back({kOptQuiet, "quiet", 'q', false});
  specs->push_back({kOptVerbose, "verbose", 'v', false});
  specs->push_back({kOptNoProgress, "no-progress", 0, false});
  specs->push_back({kOptJson, "json", 0, false});
}

// Takes a common option; false when `id` is not one.
bool TakeCommonOption(int id, COutputOptions* o, bool* help) {
  switch (id) {
    case kOptHelp:
      *help = true;
      return true;
    case kOptQuiet:
      o->quiet = true;
      return true;
    case kOptVerbose:
      o->verbose = true;
      return true;
    case kOptJson:
      o->json = true;
      return true;
    case kOptNoProgress:
      o->noProgress = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

int CommandUsageError(const CCommandSyntax& syntax, const std::string& message) {
  return UsageError(syntax.command, std::string(syntax.label) + ": " + message);
}

bool ParseCommandLine(const CCommandSyntax& syntax, const CArgs& args, COutputOptions* out,
                      const COptionHandler& onOption, const COperandHandler& onOperand,
                      int* code) {
  // The command's own options first: of two equally close names, a suggestion names the
  // command's own.
  std::vector<COptionSpec> specs;
  for (const CCommandOption& o : syntax.options) specs.push_back(o.spec);
  AddCommonOptions(&specs);
  COptionParser parser(args, specs);
  bool help = false;
  int id = 0;
  std::string value;
  for (;;) {
    const COptionParser::EItem item = parser.Next(&id, &value);
    if (item == COptionParser::EItem::kEnd) break;
    if (item == COptionParser::EItem::kError) {
      *code = CommandUsageError(syntax, parser.Error());
      return false;
    }
    // With a null operand handler, every operand is a usage error.
    if (item == COptionParser::EItem::kOperand) {
      *code = onOperand ? onOperand(value)
                        : CommandUsageError(syntax, "unexpected argument '" + value + "'");
      // A nonzero code from either handler ends the parse at once, and the rest of the line is
      // never read.
      if (*code != kExitOk) return false;
      continue;
    }
    if (TakeCommonOption(id, out, &help)) continue;
    for (const CCommandOption& o : syntax.options) {
      // An empty value is refused before onOption runs, so a handler may count on a value-taking
      // option's value being present.
      if (o.spec.id != id || !o.spec.takesValue || !value.empty()) continue;
      *code = CommandUsageError(syntax, o.needs == nullptr
                                            ? std::string("an option needs a value")
                                            : "--" + std::string(o.spec.longName) + " needs " +
                                                  o.needs);
      return false;
    }
    *code = onOption(id, value);
    if (*code != kExitOk) return false;
  }
  // Handled only after the loop, so an error anywhere on the line wins over --help. False with
  // kExitOk tells the caller to stop without failing.
  if (help) {
    std::cout << syntax.usage;
    *code = kExitOk;
    return false;
  }
  return true;
}
