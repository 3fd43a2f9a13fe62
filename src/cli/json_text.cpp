/*
 * Makes JSON string literals from bytes and builds documents as text. CJsonWriter keeps a stack of
 * open levels. Every value method first calls BeforeValue, which writes the comma and spacing the
 * current level needs unless the value follows a Key. The caller must pair each Begin call with
 * its End.
 */
#include "cli/json_text.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned min = 0;
  unsigned code = 0;
  // 0xC0 and 0xC1 are not accepted as lead bytes, because they could only start overlong two-byte
  // forms. Longer overlong forms are caught by `min`: E0 80 80 decodes to 0, which is below 0x800.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates; ED A0 80 decodes to
  // 0xD800 and is refused.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JsonString(const std::string& bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t n = Utf8Length(bytes, i)) {
      out.append(bytes, i, n);
      i += n;
      continue;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
    ++i;
  }
  return out + "\"";
}

// A value after a Key follows the ": " directly. At the top level nothing is written before a
// value.
void CJsonWriter::BeforeValue(bool isContainer) {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (m_levels.empty()) return;
  CLevel& level = m_levels.back();
  if (!level.empty) m_text += ",";
  // In an array, each container starts on a new indented line and marks the level, so EndArray
  // puts the closing bracket on a line of its own. Two objects give "[\n  {...},\n  {...}\n]". Any
  // other value after the first gets ", ".
  if (level.isArray && isContainer) {
    // One object per line in a list of entries.
    m_text += "\n  ";
    level.brokeLines = true;
  } else if (!level.empty) {
    m_text += " ";
  }
  level.empty = false;
}

CJsonWriter& CJsonWriter::BeginObject() {
  BeforeValue(true);
  m_text += "{";
  // A new level is an empty object; brokeLines matters only for arrays.
  m_levels.push_back({false, true, false});
  return *this;
}

CJsonWriter& CJsonWriter::EndObject() {
  m_levels.pop_back();
  m_text += "}";
  return *this;
}

CJsonWriter& CJsonWriter::BeginArray() {
  BeforeValue(true);
  m_text += "[";
  m_levels.push_back({true, true, false});
  return *this;
}

CJsonWriter& CJsonWriter::EndArray() {
  if (m_levels.back().brokeLines) m_text += "\n";
  m_levels.pop_back();
  m_text += "]";
  return *this;
}

CJsonWriter& CJsonWriter::Key(const std::string& key) {
  BeforeValue(false);
  m_text += JsonString(key) + ": ";
  m_afterKey = true;
  return *this;
}

CJsonWriter& CJsonWriter::String(const std::string& bytes) {
  BeforeValue(false);
  m_text += JsonString(bytes);
  return *this;
}

CJsonWriter& CJsonWriter::Number(uint64_t value) {
  BeforeValue(false);
  m_text += std::to_string(value);
  return *this;
}

CJsonWriter& CJsonWriter::Signed(int64_t value) {
  BeforeValue(false);
  m_text += std::to_string(value);
  return *this;
}

CJsonWriter& CJsonWriter::Real(double value) {
  BeforeValue(false);
  char text[64];
  // Always three decimals: 1.5 gives 1.500 and 2 gives 2.000.
  std::snprintf(text, sizeof text, "%.3f", value);
  m_text += text;
  return *this;
}

CJsonWriter& CJsonWriter::Bool(bool value) {
  BeforeValue(false);
  m_text += value ? "true" : "false";
  return *this;
}

CJsonWriter& CJsonWriter::Null() {
  BeforeValue(false);
  m_text += "null";
  return *this;
}
