#pragma once

// A small JSON reader and a checker for the subset of JSON Schema that docs/ uses for
// mrpatch's --json documents: type, properties, required, additionalProperties (false),
// items, enum, minimum, pattern, oneOf and local "$ref": "#/$defs/NAME".

#include <map>
#include <memory>
#include <string>
#include <vector>

struct CJson {
  enum class EType { kNull, kBool, kNumber, kString, kArray, kObject };
  EType type = EType::kNull;
  bool boolean = false;
  double number = 0.0;
  bool integral = false;  // written without fraction or exponent
  std::string text;
  std::vector<CJson> items;
  std::vector<std::pair<std::string, CJson>> members;  // in document order

  const CJson* Find(const std::string& key) const;
};

// Parses a whole document (surrounding white space allowed). False with `*error` set when
// `text` is not one JSON value.
bool ParseJson(const std::string& text, CJson* value, std::string* error);

// Checks `value` against `schema`; `root` resolves "$ref". Each violation is appended to
// `*errors` as "<json path>: <what>".
void CheckSchema(const CJson& value, const CJson& schema, const CJson& root,
                 const std::string& path, std::vector<std::string>* errors);
