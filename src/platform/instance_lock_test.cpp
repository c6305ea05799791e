// The instance lock: one holder at a time, in this process or across processes, and the hold
// ends with its holder.

#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace crv::platform {
namespace {

TEST(InstanceLockTest, OneHolderAtATimeAndReleasedOnDestruction) {
  testing::TempDir dir;
  const std::string path = dir.Join("agent.lock");
  auto first = LockInstance(path);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(dir.Exists("agent.lock"));

  // A second object of the same process is a second holder like any other.
  auto second = LockInstance(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kInUse)) << second.error().text();
  EXPECT_EQ(second.error().text().rfind("lock " + path + ": ", 0), 0u) << second.error().text();

  first->reset();
  auto again = LockInstance(path);
  EXPECT_TRUE(again) << again.error().text();
}

TEST(InstanceLockTest, AMissingFolderIsTheSystemsFailure) {
  testing::TempDir dir;
  auto lock = LockInstance(dir.Join("missing/agent.lock"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(kInUse)) << lock.error().text();
  EXPECT_TRUE(IsNotFound(lock.error())) << lock.error().text();
}

#ifndef _WIN32
// A child process talking to the test through two pipes: it writes one byte once it has done
// its part, and ends when the test closes its end of the other pipe.
class Child {
 public:
  // Forks; the child runs `body` with the pipe to read from and the one to write to. The
  // constructor returns once the child has written its byte.
  explicit Child(void (*body)(int in, int out)) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      body(to_child[0], from_child[1]);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    char byte = 0;
    EXPECT_EQ(::read(from_child[0], &byte, 1), 1);
    ::close(from_child[0]);
  }
  // Lets the child end and waits for it.
  void End() {
    ::close(to_child_);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
};

TEST(InstanceLockTest, AnotherProcessHoldsItUntilItEnds) {
  testing::TempDir dir;
  static std::string path;
  path = dir.Join("agent.lock");
  // The child never lets go by hand: only its end releases the lock.
  Child child([](int in, int out) {
    if (auto lock = LockInstance(path)) static_cast<void>(lock->release());
    char byte = 1;
    static_cast<void>(::write(out, &byte, 1));
    static_cast<void>(::read(in, &byte, 1));
    ::_exit(0);
  });

  auto held = LockInstance(path);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kInUse)) << held.error().text();

  child.End();
  auto taken = LockInstance(path);
  EXPECT_TRUE(taken) << taken.error().text();
}

TEST(InstanceLockTest, AStartedProgramDoesNotCarryTheHoldOn) {
  testing::TempDir dir;
  auto lock = LockInstance(dir.Join("agent.lock"));
  ASSERT_TRUE(lock) << lock.error().text();
  // A program the holder started, still running after the holder let go.
  Child program([](int in, int out) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execl("/bin/sh", "sh", "-c", "echo; cat >/dev/null", static_cast<char*>(nullptr));
  });

  lock->reset();
  auto taken = LockInstance(dir.Join("agent.lock"));
  EXPECT_TRUE(taken) << "the program kept the lock: " << taken.error().text();
  program.End();
}
#endif

}  // namespace
}  // namespace crv::platform
