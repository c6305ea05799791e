#pragma once

// JSON for the files the agent owns and the texts it hashes.
//
// Writing is done here rather than by the JSON library so that the escapes and indents are
// exactly ours. Reading is lenient: keys match in any letter case, unrecognised keys are
// ignored, an absent or null key leaves the field as it was, and a value of the wrong type is a
// failure.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::base {

// A JSON value that keeps the order of object members as written or read.
using Json = nlohmann::ordered_json;

enum class JsonEscape {
  // For the files the agent owns: additionally writes "<", ">" and "&" as \u003c, \u003e and
  // \u0026, so the text is safe to embed in HTML.
  kHtmlSafe,
  // For hashed texts: only the escapes JSON needs, every other character as its UTF-8 bytes.
  kMinimal,
};

// Appends `s` as a JSON string. Both forms escape '"' and '\', write U+0008, U+0009, U+000A,
// U+000C and U+000D as \b \t \n \f \r, other characters below U+0020 as \u00xx (lower-case
// hexadecimal), and U+2028 and U+2029 as \u2028 and \u2029. Bytes that are not UTF-8 are
// written as \ufffd.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape);

// The JSON text of `value`. With indent < 0 the text is compact (no spaces, no line breaks);
// otherwise every member and element stands on its own line, indented by `indent` spaces per
// level, with ": " after keys; empty objects and arrays are written {} and []. No line end
// after the last character.
std::string WriteJson(const Json& value, int indent, JsonEscape escape);

// Parses a JSON text. The failure names the position ("invalid JSON at byte 17: ...").
Result<Json> ParseJson(std::string_view text);

// Lenient access to the members of a JSON object.
class JsonObjectReader {
 public:
  // `where` names the object in failure texts, e.g. "config.json".
  JsonObjectReader(const Json& object, std::string where);

  // The member whose key equals `key` in any ASCII letter case (the last such member when
  // several match), or nullptr. A null member also gives nullptr.
  const Json* Find(std::string_view key) const;

  // Each reader leaves `out` unchanged when the key is absent or null, and fails without
  // changing `out` when the value has the wrong type.
  Result<> String(std::string_view key, std::string& out) const;
  Result<> Int(std::string_view key, std::int64_t& out) const;
  Result<> Bool(std::string_view key, bool& out) const;
  Result<> StringList(std::string_view key, std::vector<std::string>& out) const;

  const std::string& where() const { return where_; }

 private:
  Error TypeError(std::string_view key, const Json& value, std::string_view wanted) const;

  const Json& object_;
  std::string where_;
};

// The JSON type name of a value, for failure texts ("string", "number", "object", ...).
std::string_view JsonTypeName(const Json& value);

}  // namespace crv::base
