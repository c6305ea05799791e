// Reading request bodies: a JSON object with typed members. The service reads member names
// exactly as written (no letter-case folding) and refuses values of the wrong type, so a client
// that sends a malformed request learns it from a 422 instead of being silently accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"

namespace crv::devservice {

using Json = nlohmann::json;

// Compact text; byte sequences that are not UTF-8 are replaced rather than failing.
std::string DumpJson(const Json& value, int indent = -1);

// 400 when the text is not JSON or not an object.
std::expected<Json, ApiError> ParseJsonObject(std::string_view text);

// Required members: 422 when missing or of the wrong type.
std::expected<std::int64_t, ApiError> GetInt(const Json& object, std::string_view key);
std::expected<std::string, ApiError> GetString(const Json& object, std::string_view key);
std::expected<std::vector<std::string>, ApiError> GetStringArray(const Json& object,
                                                                 std::string_view key);

// Optional members: none when missing or null; 422 when of the wrong type.
std::expected<std::optional<std::int64_t>, ApiError> GetOptionalInt(const Json& object,
                                                                    std::string_view key);
std::expected<std::optional<std::string>, ApiError> GetOptionalString(const Json& object,
                                                                      std::string_view key);
std::expected<std::optional<bool>, ApiError> GetOptionalBool(const Json& object,
                                                             std::string_view key);

}  // namespace crv::devservice
