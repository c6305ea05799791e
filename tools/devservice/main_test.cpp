// The program itself: flags, the address line scripts read, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

// Runs the built program as a child process and checks it from outside, through its output, HTTP
// answers, exit status and saved records. Spawn starts it with stdout on a pipe, ReadLine takes
// the address from that pipe, and WaitExit collects the status. Each test closes the pipe's read
// end itself after the child has ended.
extern char** environ;

namespace crv::devservice {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
};

Child Spawn(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes the child's stdout, and its copy of the read end is closed so that only
  // the parent reads.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  std::string exe = CRV_DEVSERVICE_EXE;
  argv.push_back(exe.data());
  // argv holds pointers into these strings, so the copy must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now; otherwise a read would wait forever after the
  // child exits instead of seeing the end of the output.
  child.out = pipe_fds[0];
  return child;
}

// Reading one byte at a time leaves whatever follows the newline in the pipe. End of output or a
// read error also ends the line.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so it cannot pass for a clean exit with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, PrintsItsAddressFirstAndStopsCleanlyOnSigterm) {
  testing::TempDir data;
  Child child = Spawn({"--listen", "127.0.0.1:0", "--data", data.path().string()});
  ASSERT_GT(child.pid, 0);
  // This blocks until the child prints its address, so no sleep or retry is needed before
  // connecting. Port 0 avoids clashes with other running programs.
  const std::string first = ReadLine(child.out);
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  int port = std::stoi(first.substr(prefix.size()));
  ASSERT_GT(port, 0);

  auto health = testing::Fetch(static_cast<std::uint16_t>(port), "GET", "/admin/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.JsonBody()["ok"], true);
  auto created = testing::Fetch(static_cast<std::uint16_t>(port), "POST", "/admin/accounts",
                                R"({"name":"pilot"})");
  EXPECT_EQ(created.status, 200);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid), 0);
  ::close(child.out);
  // The records were saved in the data folder.
  EXPECT_NE(testing::ReadFile(data.path() / "state.json").find("\"pilot\""), std::string::npos);
}

TEST(Program, RefusesBadFlags) {
  // In order: an address outside loopback, no port, a port above 65535, a missing value and an
  // unknown flag.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "0.0.0.0:0"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:70000"},
      {"--data"},
      {"--unknown"},
  };
  for (const auto& args : cases) {
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(WaitExit(child.pid), 2) << args[0];
    ::close(child.out);
  }
}

}  // namespace
}  // namespace crv::devservice
