// Making special entries on POSIX systems.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errno_error_posix.h"
#include "platform/fs_special.h"
#include "platform/unique_fd_posix.h"

namespace crv::platform {

// Makes the FIFO and the device node with one system call each, and the socket entry by binding a
// socket that closes on return; an existing entry at the path makes each of them fail.
Result<> CreateNamedPipe(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return Fail(ErrnoError("mkfifo", path, errno));
  return {};
}

Result<> CreateSocketEntry(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating NUL must fit: with a 108-byte sun_path
  // the longest path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(ErrnoError("bind", path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("socket", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(ErrnoError("bind", path, errno));
  }
  return {};
}

Result<> CreateNullDeviceNode(const std::string& path) {
  // Major 1, minor 3 is the null device on Linux.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    return Fail(ErrnoError("mknod", path, errno));
  }
  return {};
}

}  // namespace crv::platform
