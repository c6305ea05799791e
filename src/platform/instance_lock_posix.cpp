// The instance lock on POSIX systems: flock(2) on a descriptor of its own.

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "platform/errno_error_posix.h"
#include "platform/instance_lock.h"
#include "platform/unique_fd_posix.h"

namespace crv::platform {
namespace {

// The lock belongs to the open file description, so a second open of the same file, in this
// process or another, cannot take it while the first descriptor stays open.
class PosixInstanceLock final : public InstanceLock {
 public:
  explicit PosixInstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& path) {
  // Close-on-exec: a program the agent starts (a browser, its own installed copy) must not
  // carry the lock on past the agent's end.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(ErrnoError("lock", path, errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return Fail(ErrnoError("lock", path, err).Mark(kInUse));
    return Fail(ErrnoError("lock", path, err));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<PosixInstanceLock>(std::move(fd)));
}

}  // namespace crv::platform
