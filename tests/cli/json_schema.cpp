/*
 * Reads JSON text into CJson trees and checks a parsed value against a subset of JSON Schema.
 * ParseJson drives CReader, a recursive-descent reader that moves one byte cursor through the text
 * and fills the tree in place. CheckSchema walks the value and the schema together: it follows
 * "$ref" through the root's "$defs", goes down into object members and array items, and adds one
 * path-tagged message for each violation rather than stopping at the first.
 */
#include "cli/json_schema.h"

#include <cmath>
#include <cstdlib>
#include <regex>

// Searches in document order, so the first member with the key wins. A value without members,
// including every non-object, gives nullptr.
const CJson* CJson::Find(const std::string& key) const {
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

namespace {

class CReader {
 public:
  explicit CReader(const std::string& text) : m_text(text) {}

  // Exactly one value is accepted. For "[1] [2]" the first array parses, and the run then fails at
  // the second '[' as text after the document.
  bool Document(CJson* value) {
    if (!Value(value, 0)) return false;
    Space();
    if (m_at != m_text.size()) return Fail("text after the document");
    return true;
  }
  const std::string& Error() const { return m_error; }

 private:
  // Keeps only the first message with its byte offset, so the innermost failure survives as the
  // recursion unwinds.
  bool Fail(const std::string& what) {
    if (m_error.empty()) m_error = what + " at byte " + std::to_string(m_at);
    return false;
  }
  void Space() {
    while (m_at < m_text.size() &&
           (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' ||
            m_text[m_at] == '\t')) {
      ++m_at;
    }
  }
  // compare limits the length to what remains, so text that ends in "tru" compares unequal and
  // fails instead of reading past the end.
  bool Literal(const char* word) {
    const std::string w(word);
    if (m_text.compare(m_at, w.size(), w) != 0) return Fail("unknown word");
    m_at += w.size();
    return true;
  }
  // Starts with m_at on the opening quote and ends just after the closing one. Bytes at 0x80 and
  // above are copied unchanged.
  bool String(std::string* out) {
    ++m_at;  // opening quote
    while (m_at < m_text.size()) {
      const unsigned char c = static_cast<unsigned char>(m_text[m_at++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (m_at >= m_text.size()) break;
      const char e = m_text[m_at++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (m_at + 4 > m_text.size()) return Fail("short \\u escape");
          const std::string hex = m_text.substr(m_at, 4);
          if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return Fail("bad \\u escape");
          }
          m_at += 4;
          const unsigned code = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
          // Kept as UTF-8; surrogate pairs are not needed by these documents.
          if (code < 0x80) {
            *out += static_cast<char>(code);
          } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }
  // Takes the longest run of number-like bytes and requires the whole run to match the grammar, so
  // "01", "1." and "-" fail. In "[12,3]" the run stops at the comma. A byte that starts no other
  // kind of value also ends up here with an empty run and is reported as a bad number.
  bool Number(CJson* v) {
    static const std::regex kNumber("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
    size_t end = m_at;
    while (end < m_text.size() && std::string("+-0123456789.eE").find(m_text[end]) != std::string::npos) {
      ++end;
    }
    const std::string n = m_text.substr(m_at, end - m_at);
    if (!std::regex_match(n, kNumber)) return Fail("bad number");
    v->type = CJson::EType::kNumber;
    v->number = std::strtod(n.c_str(), nullptr);
    // "2" counts as integral, but "2.0" and "1e3" do not, even though their values are whole.
    v->integral = n.find_first_of(".eE") == std::string::npos;
    m_at = end;
    return true;
  }
  bool Value(CJson* v, int depth) {
    // The root is at depth 0, so a value more than 64 levels below it fails before the recursion
    // can go deeper.
    if (depth > 64) return Fail("nested too deeply");
    Space();
    if (m_at >= m_text.size()) return Fail("document ends early");
    const char c = m_text[m_at];
    if (c == '{') {
      v->type = CJson::EType::kObject;
      ++m_at;
      Space();
      if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, true;
      for (;;) {
        Space();
        if (m_at >= m_text.size() || m_text[m_at] != '"') return Fail("expected a key");
        std::string key;
        if (!String(&key)) return false;
        // A repeated key is refused, so Find can never return an earlier member in place of a
        // later one.
        if (v->Find(key) != nullptr) return Fail("duplicate key " + key);
        Space();
        if (m_at >= m_text.size() || m_text[m_at] != ':') return Fail("expected ':'");
        ++m_at;
        CJson member;
        if (!Value(&member, depth + 1)) return false;
        v->members.emplace_back(key, std::move(member));
        Space();
        if (m_at < m_text.size() && m_text[m_at] == ',') {
          ++m_at;
          continue;
        }
        if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, true;
        return Fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v->type = CJson::EType::kArray;
      ++m_at;
      Space();
      if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, true;
      for (;;) {
        CJson item;
        if (!Value(&item, depth + 1)) return false;
        v->items.push_back(std::move(item));
        Space();
        if (m_at < m_text.size() && m_text[m_at] == ',') {
          ++m_at;
          continue;
        }
        if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, true;
        return Fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v->type = CJson::EType::kString;
      return String(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = CJson::EType::kBool;
      v->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->type = CJson::EType::kNull;
      return Literal("null");
    }
    return Number(v);
  }

  const std::string& m_text;
  size_t m_at = 0;
  std::string m_error;
};

// "integer" matches only a number whose text was integral, while "number" matches every number.
bool HasType(const CJson& v, const std::string& type) {
  switch (v.type) {
    case CJson::EType::kNull: return type == "null";
    case CJson::EType::kBool: return type == "boolean";
    case CJson::EType::kNumber:
      return type == "number" || (type == "integer" && v.integral);
    case CJson::EType::kString: return type == "string";
    case CJson::EType::kArray: return type == "array";
    case CJson::EType::kObject: return type == "object";
  }
  return false;
}

bool Equal(const CJson& a, const CJson& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case CJson::EType::kNull: return true;
    case CJson::EType::kBool: return a.boolean == b.boolean;
    case CJson::EType::kNumber: return a.number == b.number;
    case CJson::EType::kString: return a.text == b.text;
    default: return false;  // enums of containers are not used
  }
}

}  // namespace

// Resets *value first so that a reused tree drops its old contents. On failure, *value may still
// hold a partly built tree.
bool ParseJson(const std::string& text, CJson* value, std::string* error) {
  CReader reader(text);
  *value = CJson();
  if (reader.Document(value)) return true;
  *error = reader.Error();
  return false;
}

void CheckSchema(const CJson& value, const CJson& schema, const CJson& root,
                 const std::string& path, std::vector<std::string>* errors) {
  // Only "#/$defs/NAME" resolves, and only against root's $defs. Any other form adds one error and
  // skips every other keyword here. A resolved target is checked in addition to this schema's own
  // keywords below.
  if (const CJson* ref = schema.Find("$ref")) {
    const std::string prefix = "#/$defs/";
    const CJson* defs = root.Find("$defs");
    const CJson* target =
        ref->text.compare(0, prefix.size(), prefix) == 0 && defs != nullptr
            ? defs->Find(ref->text.substr(prefix.size()))
            : nullptr;
    if (target == nullptr) {
      errors->push_back(path + ": unresolved $ref " + ref->text);
      return;
    }
    CheckSchema(value, *target, root, path, errors);
  }
  // A string names one type; an array lists types, any of which may match. A wrong type ends the
  // check of this value, so one mistake gives one message instead of a cascade.
  if (const CJson* type = schema.Find("type")) {
    bool ok = false;
    if (type->type == CJson::EType::kString) {
      ok = HasType(value, type->text);
    } else {
      for (const CJson& t : type->items) ok = ok || HasType(value, t.text);
    }
    if (!ok) {
      errors->push_back(path + ": wrong type");
      return;
    }
  }
  if (const CJson* options = schema.Find("enum")) {
    bool ok = false;
    for (const CJson& o : options->items) ok = ok || Equal(value, o);
    if (!ok) errors->push_back(path + ": not one of the allowed values");
  }
  if (const CJson* minimum = schema.Find("minimum")) {
    if (value.type == CJson::EType::kNumber && value.number < minimum->number) {
      errors->push_back(path + ": below the minimum");
    }
  }
  // regex_search matches anywhere in the text unless the pattern anchors itself with ^ and $.
  if (const CJson* pattern = schema.Find("pattern")) {
    if (value.type == CJson::EType::kString &&
        !std::regex_search(value.text, std::regex(pattern->text))) {
      errors->push_back(path + ": does not match " + pattern->text);
    }
  }
  // Each option is checked into a scratch list whose messages are discarded. Only the count of
  // options with no errors matters, so a value that fits two options gives "matches 2 of oneOf,
  // not 1".
  if (const CJson* oneOf = schema.Find("oneOf")) {
    int matches = 0;
    for (const CJson& option : oneOf->items) {
      std::vector<std::string> sub;
      CheckSchema(value, option, root, path, &sub);
      if (sub.empty()) ++matches;
    }
    if (matches != 1) {
      errors->push_back(path + ": matches " + std::to_string(matches) + " of oneOf, not 1");
    }
  }
  // These keywords apply only to objects, so other kinds pass them unless type forbids them.
  if (value.type == CJson::EType::kObject) {
    if (const CJson* required = schema.Find("required")) {
      for (const CJson& key : required->items) {
        if (value.Find(key.text) == nullptr) errors->push_back(path + ": lacks " + key.text);
      }
    }
    // A member not named in properties is refused only when additionalProperties is the boolean
    // false. A schema-valued additionalProperties is not applied.
    const CJson* properties = schema.Find("properties");
    const CJson* additional = schema.Find("additionalProperties");
    for (const auto& m : value.members) {
      const CJson* sub = properties != nullptr ? properties->Find(m.first) : nullptr;
      if (sub != nullptr) {
        CheckSchema(m.second, *sub, root, path + "." + m.first, errors);
      } else if (additional != nullptr && additional->type == CJson::EType::kBool &&
                 !additional->boolean) {
        errors->push_back(path + ": unexpected member " + m.first);
      }
    }
  }
  // Every item is checked against the one items schema. For path "x", item 2 of member "files"
  // reports as "x.files[2]".
  if (value.type == CJson::EType::kArray) {
    if (const CJson* items = schema.Find("items")) {
      for (size_t i = 0; i < value.items.size(); ++i) {
        CheckSchema(value.items[i], *items, root, path + "[" + std::to_string(i) + "]", errors);
      }
    }
  }
}
