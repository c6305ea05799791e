// Small text encodings used across the service: hex, Base64, URL query components, decimal
// numbers, random identifiers and timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace crv::devservice {

std::string HexLower(std::string_view bytes);

// `s` with the ASCII letters A-Z in lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

// URL-safe Base64 alphabet (A-Z a-z 0-9 - _) without "=" padding.
std::string Base64UrlEncode(std::string_view bytes);

// Standard Base64 (A-Z a-z 0-9 + /) with optional "=" padding; none for malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

// Decodes one URL query component: "+" is a space, "%XX" a byte. None for a broken escape.
std::optional<std::string> UrlDecodeComponent(std::string_view text);

// Splits "a=1&b=2" into decoded pairs; a later repeat of a name replaces the earlier value.
// Pairs whose decoding fails are left out.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// Strict decimal: optional "-", digits only, within 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// Bytes from the system's cryptographic random source, as lower-case hex of 2*n characters.
std::string RandomHex(std::size_t n);
// 32 random bytes in URL-safe Base64: a bearer token of 43 characters.
std::string RandomToken();

// "2024-05-01T12:34:56Z": RFC 3339 in UTC, whole seconds.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace crv::devservice
