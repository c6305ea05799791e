// Background mode for a thread: the scope's own bookkeeping everywhere, the thread's nice value
// and I/O class on Linux, the thread's priority given back on Windows. Every scope runs on a
// thread of its own, so that a thread left at nice 19 (an unprivileged one cannot raise it
// again) is never the one that runs the other tests.

#include "platform/priority.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ioprio_posix.h"
#endif

namespace crv::platform {
namespace {

// Runs `body` on a new thread and waits for it.
template <typename F>
void OnNewThread(F body) {
  std::thread(body).join();
}

TEST(BackgroundScopeTest, InBackgroundFollowsTheScopesThatAreOnOfTheCallingThreadOnly) {
  OnNewThread([] {
    EXPECT_FALSE(InBackground());
    {
      BackgroundScope off(false);
      EXPECT_FALSE(InBackground()) << "a scope that is off";
    }
    {
      BackgroundScope on(true);
      EXPECT_TRUE(InBackground());
      {
        BackgroundScope inner_off(false);
        EXPECT_TRUE(InBackground()) << "an inner scope that is off keeps the outer one";
      }
      {
        BackgroundScope inner(true);
        EXPECT_TRUE(InBackground());
      }
      EXPECT_TRUE(InBackground()) << "the end of an inner scope keeps the outer one";
      bool helper_in_background = true;
      OnNewThread([&] { helper_in_background = InBackground(); });
      EXPECT_FALSE(helper_in_background) << "a new thread starts outside any scope";
    }
    EXPECT_FALSE(InBackground());
  });
}

#ifdef _WIN32

// Background mode itself cannot be read back, and Wine refuses it (ERROR_INVALID_PARAMETER),
// which the scope ignores. What can be read is that the thread's priority is what it was once
// the scope has ended, nested or not: on Windows a mode begun and never ended would show here.
TEST(BackgroundScopeTest, TheThreadsPriorityIsGivenBackWhenTheScopeEnds) {
  OnNewThread([] {
    const int before = ::GetThreadPriority(::GetCurrentThread());
    ASSERT_NE(before, THREAD_PRIORITY_ERROR_RETURN);
    {
      BackgroundScope on(true);
      BackgroundScope inner(true);
    }
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);
    EXPECT_FALSE(InBackground());
  });
}

#else

// The priorities of one thread of this process.
struct Priorities {
  int nice = 0;
  long io = 0;  // ioprio_get's value: class and level
  bool operator==(const Priorities&) const = default;
};

Priorities Of(pid_t tid) {
  Priorities p;
  errno = 0;
  p.nice = ::getpriority(PRIO_PROCESS, tid);
  EXPECT_EQ(errno, 0) << "getpriority";
  p.io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
  EXPECT_GE(p.io, 0) << "ioprio_get: errno " << errno;
  return p;
}

std::ostream& operator<<(std::ostream& os, const Priorities& p) {
  return os << "nice " << p.nice << ", I/O class " << IOPRIO_PRIO_CLASS(p.io) << " level "
            << (p.io & ((1 << IOPRIO_CLASS_SHIFT) - 1));
}

// A process started at nice 19 or in the idle I/O class (a test run under `nice`) cannot show
// the scope lowering its threads.
bool AlreadyInBackground(const Priorities& p) {
  return p.nice >= 19 || IOPRIO_PRIO_CLASS(p.io) == IOPRIO_CLASS_IDLE;
}

TEST(BackgroundScopeTest, OnLowersTheCallingThreadForCpuAndDiskUntilItEnds) {
  const pid_t bystander = ::gettid();
  const Priorities bystander_before = Of(bystander);
  Priorities before, after;
  OnNewThread([&] {
    const pid_t self = ::gettid();
    before = Of(self);
    if (AlreadyInBackground(before)) return;
    {
      BackgroundScope off(false);
      EXPECT_EQ(Of(self), before) << "a scope that is off changes nothing";
    }
    {
      BackgroundScope on(true);
      const Priorities inside = Of(self);
      EXPECT_EQ(inside.nice, 19) << inside;
      EXPECT_EQ(IOPRIO_PRIO_CLASS(inside.io), IOPRIO_CLASS_IDLE) << inside;
      EXPECT_EQ(Of(bystander), bystander_before) << "another thread is left as it was";
      { BackgroundScope inner(true); }
      EXPECT_EQ(Of(self), inside) << "the end of an inner scope keeps the outer one's mode";
    }
    after = Of(self);
  });
  if (AlreadyInBackground(before)) {
    GTEST_SKIP() << "this process runs in background mode already (" << before
                 << "): no change to see";
  }
  EXPECT_EQ(after.io, before.io) << "the I/O priority returns: " << after;
  EXPECT_EQ(Of(bystander), bystander_before);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: whether the nice value returns depends on RLIMIT_NICE, so it is "
                    "not checked (now "
                 << after << ", was " << before << ")";
  }
  EXPECT_EQ(after.nice, before.nice) << "the nice value returns where raising it is allowed";
}

#endif

}  // namespace
}  // namespace crv::platform
