/*
 * Appends JSON text to one string, working out commas, line breaks and indents from a stack
 * holding one flag per open container. Scalars and opening brackets pass through beforeValue,
 * while Key does the separating for object members and tells the value after it to add nothing.
 * Value walks a whole Json tree through these same calls.
 */
#include "base/json_writer.h"

namespace crv::base {

void JsonWriter::newline() {
  if (indent_ < 0) return;
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(indent_) * filled_.size(), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At the top level there is no flag to read, and back() on an empty vector is undefined.
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  newline();
}

void JsonWriter::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  filled_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool filled = filled_.back();
  // Popped before newline() so that the bracket lines up with the parent: at indent 2, members at
  // depth one get two spaces and their closing bracket none. An empty container skips the line
  // break and gives {} or [].
  filled_.pop_back();
  if (filled) newline();
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::BeginObject() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  newline();
  AppendJsonString(out_, key, escape_);
  out_ += indent_ < 0 ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s, escape_);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Written(std::string_view text) {
  beforeValue();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return Bool(v.get<bool>());
    case Json::value_t::number_integer:
      return Int(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Not passed to Int, whose signed parameter would turn values above the int64 maximum
      // negative.
      beforeValue();
      out_ += std::to_string(v.get<std::uint64_t>());
      return *this;
    case Json::value_t::number_float:
      beforeValue();
      // dump() writes NaN and the infinities as null.
      out_ += v.dump();
      return *this;
    case Json::value_t::string:
      return String(v.get_ref<const std::string&>());
    case Json::value_t::array:
      BeginArray();
      for (const Json& e : v) Value(e);
      return EndArray();
    case Json::value_t::object:
      BeginObject();
      for (const auto& [key, member] : v.items()) Key(key).Value(member);
      return EndObject();
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      break;
  }
  return Null();
}

}  // namespace crv::base
