#pragma once

// JSON text written as it goes, for records too large to build as a Json first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace crv::base {

// Writes the text WriteJson gives for the same values, member by member, without building a
// Json first. The state file holds every installed file of every livery and is written at the
// end of each cycle; building it as a tree spent more time in the allocator than in writing.
//
// Calls must nest like the text they write: inside an object each value follows a Key, inside
// an array values follow each other, and every Begin has its End. Misuse is not detected.
class JsonWriter {
 public:
  // `indent` and `escape` as WriteJson's.
  JsonWriter(int indent, JsonEscape escape) : indent_(indent), escape_(escape) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the open object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A whole value, written as WriteJson writes it at this depth.
  JsonWriter& Value(const Json& v);
  // A whole value given as the text a writer of the same form wrote for it at the same depth
  // (what text() gained while it was written), copied as it is.
  JsonWriter& Written(std::string_view text);

  // The text so far; complete once every container is closed.
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Writes what separates a value from the one before it in an open array; nothing after a
  // key or at the top.
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();

  std::string out_;
  const int indent_;
  const JsonEscape escape_;
  // One entry per open object or array: whether it holds a member or element yet.
  std::vector<bool> filled_;
  bool afterKey_ = false;
};

}  // namespace crv::base
