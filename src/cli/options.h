#pragma once

// The command-line conventions every mrpatch command follows: long options as
// "--name value" or "--name=value", short ones as "-o value" or "-ovalue", short flags
// grouped ("-qv"), "--" ending the options (everything after it is an operand) and "-"
// alone as an operand.

#include <string>
#include <vector>

using CArgs = std::vector<std::string>;

// The one of `names` closest to `typed` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours each count 1), when it is close enough to be a
// slip: 1 edit for words up to 4 letters, 2 for longer ones. Empty when none is; the
// first of equally close names wins.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& names);
// "; did you mean 'NAME'?" for the closest of `names` with `prefix` ("--"), or "".
std::string DidYouMean(const std::string& typed, const std::vector<std::string>& names,
                       const std::string& prefix = "");

struct COptionSpec {
  int id;
  const char* longName;   // without "--"; null for a short-only option
  char shortName;         // 0 for a long-only option
  bool takesValue;
};

class COptionParser {
 public:
  enum class EItem { kOption, kOperand, kEnd, kError };

  COptionParser(const CArgs& args, std::vector<COptionSpec> specs)
      : m_args(args), m_specs(std::move(specs)) {}

  // The next option (its id and value) or operand (its text in `*value`). kError leaves
  // the reason in Error(); parsing does not go on after it.
  EItem Next(int* id, std::string* value);
  const std::string& Error() const { return m_error; }
  // The long names the parser knows ("package", ...), for suggestions.
  std::vector<std::string> LongNames() const;

 private:
  const COptionSpec* FindLong(const std::string& name) const;
  const COptionSpec* FindShort(char name) const;
  EItem Fail(std::string message);

  const CArgs& m_args;
  std::vector<COptionSpec> m_specs;
  size_t m_index = 0;
  size_t m_shortAt = 0;  // inside a group of short flags: the next letter's position
  bool m_operandsOnly = false;
  std::string m_error;
};
