/*
 * Implements the option parser and the suggestions its errors carry. Next works as a small state
 * machine over m_index (the current word) and m_shortAt (the position inside a group of short
 * flags, 0 outside one). Each call consumes one option or operand and leaves the state so that the
 * next call resumes there. Fail moves m_index past the last word. An unknown long option gets a
 * "did you mean" built by ClosestName over the known long names.
 */
#include "cli/options.h"

#include <algorithm>

std::string ClosestName(const std::string& typed, const std::vector<std::string>& names) {
  const size_t allowed = typed.size() <= 4 ? 1 : 2;
  std::string best;
  // Starting one above the limit lets only names within it qualify; the strict comparison further
  // down keeps the first of equally close names.
  size_t bestDistance = allowed + 1;
  for (const std::string& name : names) {
    // Optimal string alignment distance over three rows of the table.
    const size_t n = typed.size();
    const size_t m = name.size();
    // The length difference is a lower bound on the distance, so names that cannot qualify skip
    // the table.
    if ((n > m ? n - m : m - n) > allowed) continue;
    // `before` holds row i-2, which the swap test needs; `previous` holds row i-1 and `current`
    // row i.
    std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
    for (size_t j = 0; j <= m; ++j) previous[j] = j;
    for (size_t i = 1; i <= n; ++i) {
      current[0] = i;
      for (size_t j = 1; j <= m; ++j) {
        const size_t cost = typed[i - 1] == name[j - 1] ? 0 : 1;
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        // A swap of neighbours costs 1: "pakcage" against "package" scores 1 through
        // before[j-2]+1, not 2 substitutions.
        if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1]) {
          current[j] = std::min(current[j], before[j - 2] + 1);
        }
      }
      // After the rotation `previous` is the row just filled, so after the loop previous[m] is the
      // distance; for an empty `typed` it stays m from the initialisation.
      before.swap(previous);
      previous.swap(current);
    }
    if (previous[m] < bestDistance) {
      bestDistance = previous[m];
      best = name;
    }
  }
  return best;
}

std::string DidYouMean(const std::string& typed, const std::vector<std::string>& names,
                       const std::string& prefix) {
  const std::string closest = ClosestName(typed, names);
  if (closest.empty()) return std::string();
  return "; did you mean '" + prefix + closest + "'?";
}

std::vector<std::string> COptionParser::LongNames() const {
  std::vector<std::string> names;
  for (const COptionSpec& s : m_specs) {
    if (s.longName != nullptr) names.push_back(s.longName);
  }
  return names;
}

const COptionSpec* COptionParser::FindLong(const std::string& name) const {
  for (const COptionSpec& s : m_specs) {
    if (s.longName != nullptr && name == s.longName) return &s;
  }
  return nullptr;
}

const COptionSpec* COptionParser::FindShort(char name) const {
  for (const COptionSpec& s : m_specs) {
    if (s.shortName != 0 && s.shortName == name) return &s;
  }
  return nullptr;
}

COptionParser::EItem COptionParser::Fail(std::string message) {
  m_error = std::move(message);
  m_index = m_args.size();
  return EItem::kError;
}

COptionParser::EItem COptionParser::Next(int* id, std::string* value) {
  value->clear();
  // Inside a group m_index still names the grouped word.
  if (m_shortAt > 0) {
    // The rest of a group such as "-qv".
    const std::string& arg = m_args[m_index];
    const COptionSpec* spec = FindShort(arg[m_shortAt]);
    if (spec == nullptr) {
      // "-package" is most likely a long option written with one dash.
      const std::string hint =
          m_shortAt == 1 && arg.size() > 2 ? DidYouMean(arg.substr(1), LongNames(), "--") : "";
      return Fail("unknown option '-" + std::string(1, arg[m_shortAt]) + "'" + hint);
    }
    *id = spec->id;
    ++m_shortAt;
    // An option taking a value ends the group: "-ofile" gives "file", and "-qo x" gives q, then o
    // with "x".
    if (spec->takesValue) {
      // The rest of the word, or the next word, is the value.
      if (m_shortAt < arg.size()) {
        *value = arg.substr(m_shortAt);
      } else if (m_index + 1 < m_args.size()) {
        *value = m_args[++m_index];
      } else {
        return Fail("option '-" + std::string(1, spec->shortName) + "' needs a value");
      }
      m_shortAt = 0;
      ++m_index;
      return EItem::kOption;
    }
    // If the flag was the last letter, move to the next word; otherwise stay for the next letter.
    if (m_shortAt >= arg.size()) {
      m_shortAt = 0;
      ++m_index;
    }
    return EItem::kOption;
  }
  if (m_index >= m_args.size()) return EItem::kEnd;
  const std::string& arg = m_args[m_index];
  // Operands are every word after "--", a lone "-" or empty word, and any word not starting with a
  // dash.
  if (m_operandsOnly || arg.size() < 2 || arg[0] != '-') {
    *value = arg;
    ++m_index;
    return EItem::kOperand;
  }
  if (arg == "--") {
    m_operandsOnly = true;
    ++m_index;
    // The recursion yields the next item; a second "--" is then taken as an operand.
    return Next(id, value);
  }
  if (arg[1] != '-') {
    m_shortAt = 1;
    return Next(id, value);
  }
  const size_t equals = arg.find('=');
  // For "--out=x" the name is "out" and the value "x"; "--out=" gives an empty value.
  const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                      : equals - 2);
  const COptionSpec* spec = FindLong(name);
  if (spec == nullptr) {
    return Fail("unknown option '--" + name + "'" + DidYouMean(name, LongNames(), "--"));
  }
  *id = spec->id;
  // Advanced first so that m_index already names a separate value word.
  ++m_index;
  if (!spec->takesValue) {
    if (equals != std::string::npos) return Fail("option '--" + name + "' takes no value");
    return EItem::kOption;
  }
  if (equals != std::string::npos) {
    *value = arg.substr(equals + 1);
  } else if (m_index < m_args.size()) {
    *value = m_args[m_index++];
  } else {
    return Fail("option '--" + name + "' needs a value");
  }
  return EItem::kOption;
}
