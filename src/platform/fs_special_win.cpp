// Special entries are made only on POSIX systems; the Windows tests do without them.

#include "platform/fs_special.h"

namespace crv::platform {

Result<> CreateNamedPipe(const std::string& path) {
  return Fail("mkfifo " + path + ": made only on POSIX systems");
}

Result<> CreateSocketEntry(const std::string& path) {
  return Fail("bind " + path + ": made only on POSIX systems");
}

Result<> CreateNullDeviceNode(const std::string& path) {
  return Fail("mknod " + path + ": made only on POSIX systems");
}

}  // namespace crv::platform
