#pragma once

// Sealing of the device token for the settings file. The token is sealed for the current user
// on this computer (platform/seal.h) with a fixed second secret, and stored as standard padded
// Base64 under "device_token_protected". Config::Token and Config::SetToken (config.h) hold the
// clear and sealed forms.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::config {

// The second secret given to every seal and unseal: 13 ASCII bytes. Changing it makes every
// token sealed before unreadable.
std::string tokenEntropy();

// The sealed form of a token: Base64 text safe to store in the settings file.
Result<std::string> protect(std::string_view token);

// The token inside a sealed text. Fails for text that is not padded standard Base64, and for
// a seal made by another user, on another computer, or damaged.
Result<std::string> unprotect(std::string_view sealed);

}  // namespace crv::config
