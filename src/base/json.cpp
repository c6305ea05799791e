#include "base/json.h"

#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/json_writer.h"
#include "base/unicode.h"

namespace crv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a JSON string holds as they are: printable ASCII but '"' and the backslash, and
// for the HTML-safe form also not '<', '>' and '&'.
constexpr std::array<bool, 256> PlainBytes(bool html_safe) {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) {
    plain[b] = b != '"' && b != '\\' && !(html_safe && (b == '<' || b == '>' || b == '&'));
  }
  return plain;
}
constexpr std::array<bool, 256> kPlainHtmlSafe = PlainBytes(true);
constexpr std::array<bool, 256> kPlainMinimal = PlainBytes(false);

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}


// The parser's message without its "[json.exception.parse_error.101] " tag, cut to a length
// that fits a log line: a failure may quote the offending token, which can be megabytes long.
std::string ShortMessage(std::string_view what) {
  constexpr std::size_t kMaxMessage = 160;
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.size() <= kMaxMessage) return std::string(what);
  return std::string(what.substr(0, kMaxMessage)) + "...";
}

// Builds a Json from the parser's events in time linear in the input. The library's own
// builder looks up every new key among the keys already in its object (an ordered object is a
// list), which is quadratic in the number of keys; this one indexes the keys of large objects.
// A repeated key keeps its first place and takes the last value, as the library's does.
class JsonBuilder {
 public:
  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const std::exception& e) {
    error_byte_ = position;
    error_ = ShortMessage(e.what());
    return false;
  }

  Json Take() { return std::move(root_); }
  std::size_t error_byte() const { return error_byte_; }
  const std::string& error() const { return error_; }

 private:
  // Objects up to this size are searched for a repeated key; larger ones get an index.
  static constexpr std::size_t kIndexFrom = 16;

  using Members = Json::object_t::Container;

  struct Frame {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key -> place
  };

  bool Open(Json container) {
    Json* placed = Place(std::move(container));
    stack_.push_back({placed, nullptr});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }

  // Stores `v` where the parser stands: as the root, the next element of the open array, or
  // the member named by the last key of the open object. Returns where it now lives.
  Json* Place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      auto& elements = top.value->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    auto& members = static_cast<Members&>(top.value->get_ref<Json::object_t&>());
    if (const auto at = Lookup(top, members); at < members.size()) {
      members[at].second = std::move(v);
      return &members[at].second;
    }
    if (top.index) top.index->emplace(key_, members.size());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  // The place of key_ among the open object's members, or members.size() when it is new.
  std::size_t Lookup(Frame& top, const Members& members) {
    if (!top.index && members.size() >= kIndexFrom) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
    }
    if (top.index) {
      const auto it = top.index->find(key_);
      return it == top.index->end() ? members.size() : it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key_) return i;
    }
    return members.size();
  }

  Json root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::size_t error_byte_ = 0;
  std::string error_;
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape) {
  out.push_back('"');
  // Plain ASCII runs, which are nearly all of the text the agent writes, are copied whole.
  const std::array<bool, 256>& plain =
      escape == JsonEscape::kHtmlSafe ? kPlainHtmlSafe : kPlainMinimal;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
      }
      if (b < 0x20 || (escape == JsonEscape::kHtmlSafe && (b == '<' || b == '>' || b == '&'))) {
        AppendU4(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    std::size_t len;
    const char32_t c = DecodeUtf8(s, i, len);
    if (c == kReplacementChar && len == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      AppendU4(out, static_cast<unsigned>(c));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string WriteJson(const Json& value, int indent, JsonEscape escape) {
  return JsonWriter(indent, escape).Value(value).Take();
}

Result<Json> ParseJson(std::string_view text) {
  JsonBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    // The parser reports its own failures through the builder; what is left (memory) is still
    // a failure of this input, never of the process.
    return Fail("invalid JSON: " + ShortMessage(e.what()));
  }
  if (!parsed) {
    return Fail("invalid JSON at byte " + std::to_string(builder.error_byte()) + ": " +
                builder.error());
  }
  return builder.Take();
}

std::string_view JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

JsonObjectReader::JsonObjectReader(const Json& object, std::string where)
    : object_(object), where_(std::move(where)) {}

const Json* JsonObjectReader::Find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : object_.items()) {
    if (EqualFoldAscii(k, key)) found = &v;
  }
  return (found != nullptr && !found->is_null()) ? found : nullptr;
}

Error JsonObjectReader::TypeError(std::string_view key, const Json& value,
                                  std::string_view wanted) const {
  return Error(where_ + ": " + std::string(key) + ": expected " + std::string(wanted) + ", got " +
               std::string(JsonTypeName(value)));
}

Result<> JsonObjectReader::String(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(key, *v, "a string"));
  out = v->get<std::string>();
  return {};
}

Result<> JsonObjectReader::Int(std::string_view key, std::int64_t& out) const {
  const Json* v = Find(key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return Fail(TypeError(key, *v, "a 64-bit integer"));
}

Result<> JsonObjectReader::Bool(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(TypeError(key, *v, "true or false"));
  out = v->get<bool>();
  return {};
}

Result<> JsonObjectReader::StringList(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = Find(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(TypeError(key, *v, "a list of strings"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_null()) {
      list.emplace_back();  // a null element reads as an empty text
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return Fail(TypeError(key, e, "a list of strings"));
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace crv::base
