/*
 * Builds an Error from an errno value: "open", "/x" and ENOENT give "open /x: No such file or
 * directory", of kind kNotFound.
 */
#include "platform/errno_error_posix.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace crv::platform {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  // ENOTDIR means a parent in the path is no folder, so nothing can exist there.
  const ErrorKind& kind = (err == ENOENT || err == ENOTDIR) ? kNotFound
                          : err == EEXIST                   ? kExists
                                                            : kSystem;
  return Error(kind, std::move(text), err);
}

}  // namespace crv::platform
