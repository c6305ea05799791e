#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/path.h"
#include "platform/errno_error_posix.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "platform/unique_fd_posix.h"

extern char** environ;

namespace crv::platform {

const char kAgentExecutable[] = "crv-agent";

namespace {

constexpr char kDeleted[] = " (deleted)";

// What decides a process's agent directory: the first of CRV_AGENT_DIR, LOCALAPPDATA and HOME
// that is set and not empty, tagged with its name. Equal keys mean the same agent directory.
std::string AgentDirKey(const auto& lookup) {
  for (const char* name : {"CRV_AGENT_DIR", "LOCALAPPDATA", "HOME"}) {
    if (std::string v = lookup(name); !v.empty()) return std::string(name) + "=" + v;
  }
  return {};
}

// The value of `name` in a NUL-separated environment block, or empty.
std::string FromEnviron(const std::string& block, const std::string& name) {
  const std::string prefix = name + "=";
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    if (block.compare(at, prefix.size(), prefix) == 0) {
      return block.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return {};
}

// True when the process `pid` is an agent of this user for the agent directory `key`.
bool IsOurAgent(const std::string& pid, const std::string& key) {
  const std::string proc = "/proc/" + pid;
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return false;  // gone, a zombie, or a kernel thread
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  // A running program whose file was replaced (as self-install does) shows the old name so.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - (sizeof kDeleted - 1));
  if (base::path::Base(exe) != kAgentExecutable) return false;
  auto environ_block = RealFileSystem().ReadFile(proc + "/environ");
  if (!environ_block) return false;
  return AgentDirKey([&](const char* name) { return FromEnviron(*environ_block, name); }) == key;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The full path of `program`, searched in PATH when it has no folder; empty when not found.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string dirs = GetEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint32_t>> OtherAgentPIDs() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(ErrnoError("process snapshot", "/proc", errno));
  const std::string key = AgentDirKey([](const char* name) { return GetEnv(name).value_or(""); });
  const std::string self = std::to_string(::getpid());
  std::vector<std::uint32_t> pids;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name != self && IsOurAgent(name, key)) {
      pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("process snapshot", "/proc", err));
  return pids;
}

Result<std::vector<std::uint32_t>> ProgramPIDs(std::string_view program) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(ErrnoError("process snapshot", "/proc", errno));
  const uid_t self = ::getuid();
  std::vector<std::uint32_t> pids;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string proc = "/proc/" + name;
    struct stat st {};
    // A process that ends meanwhile reads as empty and is passed over.
    if (::stat(proc.c_str(), &st) == 0 && st.st_uid == self) {
      std::string comm = RealFileSystem().ReadFile(proc + "/comm").value_or("");
      if (comm.ends_with('\n')) comm.pop_back();
      std::string cmdline = RealFileSystem().ReadFile(proc + "/cmdline").value_or("");
      cmdline.resize(std::min(cmdline.size(), cmdline.find('\0')));
      if (RunsProgram(comm, cmdline, program)) pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("process snapshot", "/proc", err));
  return pids;
}

Result<> TerminatePID(std::uint32_t pid) {
  const pid_t p = static_cast<pid_t>(pid);
  // A process descriptor keeps naming this process even if its id is reused meanwhile.
  UniqueFd fd(PidfdOpen(p));
  if (!fd.valid()) return Fail(ErrnoError("open process " + std::to_string(pid), "", errno));
  if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) != 0) {
    return Fail(ErrnoError("terminate process " + std::to_string(pid), "", errno));
  }
  struct pollfd pfd {fd.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, 5000);
  } while (r < 0 && errno == EINTR);
  if (r != 1) return Fail("process " + std::to_string(pid) + " did not exit");
  return {};
}

Result<> StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& work_dir) {
  const std::string path = FindProgram(program);
  if (path.empty()) return Fail(ErrnoError("start", program, ENOENT));
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Reports the grandchild's exec failure (its errno); closes unread when exec succeeds.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoError("start", program, errno));
  UniqueFd read_end(report[0]), write_end(report[1]);
  // Started through an intermediate child that exits at once, so the program is not our child:
  // nobody would reap it, and it must not end with our session. Only async-signal-safe calls
  // happen between fork and exec.
  const pid_t child = ::fork();
  if (child < 0) return Fail(ErrnoError("start", program, errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) {
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
      }
      ::execve(path.c_str(), argv.data(), environ);
      const int err = errno;
      [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(ErrnoError("start", program, EAGAIN));
  }
  int exec_err = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof exec_err) return Fail(ErrnoError("start", program, exec_err));
  return {};
}

}  // namespace crv::platform
