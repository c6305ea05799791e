#pragma once

// The system's cryptographic random source: key material for sealing the device token, and
// device tokens themselves.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace crv::platform {

// `n` bytes from the operating system's cryptographic generator (getrandom on Linux,
// BCryptGenRandom on Windows). Fails only when the system source fails.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace crv::platform
