// Making links on POSIX systems.

#include <unistd.h>

#include <cerrno>

#include "platform/errno_error_posix.h"
#include "platform/fs_links.h"

namespace crv::platform {

// Hands the link to symlink(2), which neither checks that the target exists nor cares about its
// kind, and refuses junctions without touching the disk.
Result<> CreateSymlink(const std::string& target, const std::string& link, bool /*directory*/) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(ErrnoError("symlink", link, errno));
  }
  return {};
}

Result<> CreateJunction(const std::string& /*target*/, const std::string& link) {
  return Fail("junction " + link + ": junctions exist only on Windows");
}

}  // namespace crv::platform
