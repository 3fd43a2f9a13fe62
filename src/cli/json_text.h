#pragma once

// JSON output for the commands' --json documents.

#include <cstdint>
#include <string>
#include <vector>

// A JSON string literal for a byte string: quotes, backslashes and control characters are
// escaped; valid UTF-8 passes through; any other byte becomes \u00XX (read as Latin-1),
// so the output is always valid JSON whatever code page a name was written in.
std::string JsonString(const std::string& bytes);

// Writes one JSON document into a text, placing the commas itself. Objects and arrays
// nest; inside an object every value is preceded by Key(). Arrays of objects put each
// object on its own line, so that a document lists one entry per line.
class CJsonWriter {
 public:
  CJsonWriter& BeginObject();
  CJsonWriter& EndObject();
  CJsonWriter& BeginArray();
  CJsonWriter& EndArray();
  CJsonWriter& Key(const std::string& key);
  CJsonWriter& String(const std::string& bytes);
  CJsonWriter& Number(uint64_t value);
  CJsonWriter& Signed(int64_t value);
  CJsonWriter& Real(double value);  // fixed, 3 decimals
  CJsonWriter& Bool(bool value);
  CJsonWriter& Null();
  // The document, ended by a line break.
  std::string Text() const { return m_text + "\n"; }

 private:
  void BeforeValue(bool isContainer);

  std::string m_text;
  struct CLevel {
    bool isArray;
    bool empty;
    bool brokeLines;
  };
  std::vector<CLevel> m_levels;
  bool m_afterKey = false;
};
