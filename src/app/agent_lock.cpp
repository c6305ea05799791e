/*
 * Makes the agent directory, since the lock file lives in it, then polls for the lock through
 * waitFor. A holder that outlasts the wait becomes the alreadyRunning error.
 */
#include "app/agent_lock.h"

#include "base/format.h"
#include "base/path.h"

namespace crv::app {

Error alreadyRunning(const std::string& dir) {
  return Error(fmt::format(
      "Corvane Livery Agent is already running for this user (agent directory {})", dir));
}

Result<std::unique_ptr<platform::InstanceLock>> holdAgentDir(const std::string& dir,
                                                             platform::FileSystem& fs,
                                                             std::chrono::milliseconds wait,
                                                             const HandOverHooks& hooks) {
  if (auto r = fs.MakeDirs(dir, 0700); !r) return Fail(r.error());
  const std::string path = base::path::Join(dir, kLockFileName);
  Result<std::unique_ptr<platform::InstanceLock>> lock = Fail("not tried");
  const bool settled = waitFor(hooks, wait, [&] {
    lock = platform::LockInstance(path);
    // Only kInUse is worth another try. Success and other errors both settle the wait, so the lock
    // returned below may be a failure.
    return lock || !lock.error().Is(kInUse);
  });
  if (!settled) return Fail(alreadyRunning(dir));
  return lock;
}

}  // namespace crv::app
