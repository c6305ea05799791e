#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ioprio_posix.h"
#include "platform/priority.h"

namespace crv::platform {
namespace {

constexpr int kBackgroundNice = 19;

// What the outermost scope found on entry, to set back when it ends. PRIO_PROCESS and
// IOPRIO_WHO_PROCESS with a thread id address that one thread on Linux.
struct Saved {
  long io = -1;  // ioprio_get's answer; -1 when it failed, and then left alone
  int nice = 0;
  bool nice_known = false;
};
thread_local Saved saved;

}  // namespace

void BackgroundScope::Enter() {
  const pid_t tid = ::gettid();
  saved.io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
  // -1 is a nice value as well as the failure answer; errno tells them apart.
  errno = 0;
  saved.nice = ::getpriority(PRIO_PROCESS, tid);
  saved.nice_known = !(saved.nice == -1 && errno != 0);
  ::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
}

void BackgroundScope::Leave() {
  const pid_t tid = ::gettid();
  // Without the privilege to raise it (EPERM under RLIMIT_NICE 0) the thread keeps nice 19; the
  // I/O priority is set back on its own so that at least it returns.
  if (saved.nice_known) ::setpriority(PRIO_PROCESS, tid, saved.nice);
  if (saved.io >= 0) ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, saved.io);
}

}  // namespace crv::platform
