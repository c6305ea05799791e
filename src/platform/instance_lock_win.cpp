// The instance lock on Windows: the file open with a share mode of 0.

#include <utility>

#include "platform/instance_lock.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

// While this handle is open, every other open of the file fails with a sharing violation, in
// this process as in any other.
class WinInstanceLock final : public InstanceLock {
 public:
  explicit WinInstanceLock(UniqueHandle h) : h_(std::move(h)) {}

 private:
  UniqueHandle h_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& path) {
  // No security attributes: the handle is not inheritable, so no program the agent starts
  // carries the lock on past the agent's end.
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
      return Fail(WinError("lock", path, err).Mark(kInUse));
    }
    return Fail(WinError("lock", path, err));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<WinInstanceLock>(std::move(h)));
}

}  // namespace crv::platform
