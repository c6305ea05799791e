#pragma once

// Base64 in the two alphabets the agent uses: the standard one ("+", "/", padded with "=") for
// the sealed device token in the settings file, and the URL-safe one ("-", "_", no padding)
// for device tokens.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::base {

// Standard alphabet, padded with "=" to a multiple of four characters.
std::string Base64Encode(std::string_view bytes);

// Decodes the padded standard form. Fails for a length that is not a multiple of four, a
// character outside the alphabet (white space included), or "=" anywhere but at the end.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding: 32 bytes give 43 characters.
std::string Base64URLEncode(std::string_view bytes);

}  // namespace crv::base
