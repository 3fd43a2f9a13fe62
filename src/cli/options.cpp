#include "cli/options.h"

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
  if (m_shortAt > 0) {
    // The rest of a group such as "-qv".
    const std::string& arg = m_args[m_index];
    const COptionSpec* spec = FindShort(arg[m_shortAt]);
    if (spec == nullptr) return Fail("unknown option '-" + std::string(1, arg[m_shortAt]) + "'");
    *id = spec->id;
    ++m_shortAt;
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
    if (m_shortAt >= arg.size()) {
      m_shortAt = 0;
      ++m_index;
    }
    return EItem::kOption;
  }
  if (m_index >= m_args.size()) return EItem::kEnd;
  const std::string& arg = m_args[m_index];
  if (m_operandsOnly || arg.size() < 2 || arg[0] != '-') {
    *value = arg;
    ++m_index;
    return EItem::kOperand;
  }
  if (arg == "--") {
    m_operandsOnly = true;
    ++m_index;
    return Next(id, value);
  }
  if (arg[1] != '-') {
    m_shortAt = 1;
    return Next(id, value);
  }
  const size_t equals = arg.find('=');
  const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                      : equals - 2);
  const COptionSpec* spec = FindLong(name);
  if (spec == nullptr) return Fail("unknown option '--" + name + "'");
  *id = spec->id;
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
