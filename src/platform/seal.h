#pragma once

// Sealing a small secret so that only the current user on this computer can open it again.
//
// Windows: the data protection API for the current user (CryptProtectData), never showing a
// prompt. Elsewhere there is no such service, so the seal is AES-256-GCM under a random
// 32-byte key of this user, kept outside the agent directory in a folder only the user can
// open ($XDG_DATA_HOME/corvane, else ~/.local/share/corvane) and made on first use. Either way a
// sealed value copied to another account or computer does not open there.

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::platform {

// Seals `plain`; `entropy` is a second secret that must be given again to unseal. Returns the
// sealed bytes (binary).
Result<std::string> Seal(std::string_view plain, std::string_view entropy);

// Opens bytes made by Seal with the same entropy, for the same user on the same computer.
// Fails for anything else (another user or computer, damaged bytes, other entropy).
Result<std::string> Unseal(std::string_view sealed, std::string_view entropy);

}  // namespace crv::platform
