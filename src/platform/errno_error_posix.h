#pragma once

// Turns an errno value into an Error with the operation and path in front. POSIX twins only.

#include <string_view>

#include "base/error.h"

namespace crv::platform {

// "op path: <strerror text>", or "op: <text>" when path is empty. ENOENT and ENOTDIR are
// kNotFound, EEXIST is kExists, everything else kSystem; code() holds the errno value.
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace crv::platform
