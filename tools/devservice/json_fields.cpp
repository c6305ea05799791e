/*
 * Parses request bodies and picks typed members out of them, reporting bad input as ApiError
 * values. A body first goes through ParseJsonObject, and the getters then look members up in the
 * resulting object through Member. They share one order of checks: missing or null first, then the
 * type, then the conversion.
 */
#include "json_fields.h"

#include <limits>

namespace crv::devservice {

namespace {

ApiError Invalid(std::string_view key, std::string_view what) {
  return ApiError{422, std::string(key) + ": " + std::string(what)};
}

// The pointer refers into the object, so it holds only while the object lives unchanged. A member
// that is present but null gives a non-null pointer, which is why callers test both cases.
const Json* Member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> AsInt(const Json& value) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // Without the range check 9223372036854775808, one above the largest int64, would turn negative;
  // here it counts as not an integer.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // Negative numbers arrive here. Floating-point values are refused even when whole, so 1.0 is not
  // accepted for 1.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::expected<Json, ApiError> ParseJsonObject(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the type so that the two 400 messages stay distinct.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(ApiError{400, "body is not valid JSON"});
  if (!value.is_object()) return std::unexpected(ApiError{400, "body must be a JSON object"});
  return value;
}

std::expected<std::int64_t, ApiError> GetInt(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::unexpected(Invalid(key, "required"));
  auto i = AsInt(*v);
  if (!i) return std::unexpected(Invalid(key, "must be an integer"));
  return *i;
}

std::expected<std::string, ApiError> GetString(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::unexpected(Invalid(key, "required"));
  if (!v->is_string()) return std::unexpected(Invalid(key, "must be a string"));
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, ApiError> GetStringArray(const Json& object,
                                                                 std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::unexpected(Invalid(key, "required"));
  if (!v->is_array()) return std::unexpected(Invalid(key, "must be an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One item of another type refuses the whole array, with no partial result. An empty array
    // passes and gives an empty vector.
    if (!item.is_string()) return std::unexpected(Invalid(key, "must be an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::int64_t>, ApiError> GetOptionalInt(const Json& object,
                                                                    std::string_view key) {
  const Json* v = Member(object, key);
  // This is a success that holds an empty optional, so callers check for the error first and for
  // the absent value second.
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  auto i = AsInt(*v);
  if (!i) return std::unexpected(Invalid(key, "must be an integer or null"));
  return i;
}

std::expected<std::optional<std::string>, ApiError> GetOptionalString(const Json& object,
                                                                      std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(Invalid(key, "must be a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<bool>, ApiError> GetOptionalBool(const Json& object,
                                                             std::string_view key) {
  const Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(Invalid(key, "must be true or false"));
  return std::optional<bool>(v->get<bool>());
}

}  // namespace crv::devservice
