/*
 * Builds report fields and renders the collected rows two ways: padded text lines for people, and
 * an "entries" JSON array for --json. Both walk m_rows in the order Add appended them.
 */
#include "cli/outcome_report.h"

#include <utility>

COutcomeReport::CField COutcomeReport::String(std::string key, std::string text) {
  CField f;
  f.key = std::move(key);
  f.type = CField::EType::kString;
  f.text = std::move(text);
  return f;
}

COutcomeReport::CField COutcomeReport::Number(std::string key, uint64_t number) {
  CField f;
  f.key = std::move(key);
  f.type = CField::EType::kNumber;
  f.number = number;
  return f;
}

COutcomeReport::CField COutcomeReport::Null(std::string key) {
  CField f;
  f.key = std::move(key);
  // Only the key is set; the type keeps its default, kNull.
  return f;
}

COutcomeReport::CField COutcomeReport::StringOrNull(std::string key, std::string text) {
  return text.empty() ? Null(std::move(key)) : String(std::move(key), std::move(text));
}

void COutcomeReport::PrintLines(std::ostream& out) const {
  for (const CRow& row : m_rows) {
    std::string line = row.label;
    // Padding only: with a column of 17, "patched" becomes 17 characters, while a label that long
    // or longer is kept whole and runs straight into the subject.
    if (line.size() < m_labelColumn) line.resize(m_labelColumn, ' ');
    line += row.subject;
    if (!row.detail.empty()) line += ": " + row.detail;
    out << line << "\n";
  }
}

CJsonWriter& COutcomeReport::WriteEntries(CJsonWriter& json) const {
  json.Key("entries").BeginArray();
  for (const CRow& row : m_rows) {
    json.BeginObject();
    // Members follow the order of row.fields; repeated keys are written as given.
    for (const CField& f : row.fields) {
      json.Key(f.key);
      switch (f.type) {
        case CField::EType::kString:
          json.String(f.text);
          break;
        case CField::EType::kNumber:
          json.Number(f.number);
          break;
        case CField::EType::kNull:
          json.Null();
          break;
      }
    }
    json.EndObject();
  }
  return json.EndArray();
}
