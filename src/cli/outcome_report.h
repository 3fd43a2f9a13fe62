#pragma once

// The per-entry report of the commands that tell, for every entry of a package, what its
// file became (apply) or what it is (verify). As text, one line per entry: a label in a
// column of its own, the entry, and what more there is to say:
//   "patched          char1.pkg (in place)"
//   "other version  char2.pkg: index digest 1234..."
// Under --json, an "entries" array with one object per entry, holding the members the
// command gives it, in its order.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/json_text.h"

class COutcomeReport {
 public:
  // One member of an entry's JSON object: a string, a number or null.
  struct CField {
    enum class EType { kString, kNumber, kNull };
    std::string key;
    EType type = EType::kNull;
    std::string text;
    uint64_t number = 0;
  };
  static CField String(std::string key, std::string text);
  static CField Number(std::string key, uint64_t number);
  static CField Null(std::string key);
  // A string, or null when `text` is empty.
  static CField StringOrNull(std::string key, std::string text);

  struct CRow {
    std::string label;    // the first column ("patched", "new", ...)
    std::string subject;  // what follows it: the entry's name and any remark
    std::string detail;   // after ": " when not empty
    std::vector<CField> fields;
  };

  // `labelColumn`: the width of the first column, padding included.
  explicit COutcomeReport(size_t labelColumn) : m_labelColumn(labelColumn) {}

  void Add(CRow row) { m_rows.push_back(std::move(row)); }
  const std::vector<CRow>& Rows() const { return m_rows; }

  // The text lines, each ended by a line break.
  void PrintLines(std::ostream& out) const;
  // "entries": [...] into an open object.
  CJsonWriter& WriteEntries(CJsonWriter& json) const;

 private:
  size_t m_labelColumn;
  std::vector<CRow> m_rows;
};
