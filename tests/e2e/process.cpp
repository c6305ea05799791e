/*
 * Runs child programs for the tests and judges how they ended. Start spawns the child with its
 * output going to two temporary files, which Stdout and Stderr read afresh on each call, so a test
 * can look while the child still runs. Wait, or else the destructor, reaps the child and then has
 * CheckEnd search those files for a hang or a crash. status_ stays empty until Wait has reaped the
 * child; Signal and Stopped test it so as not to touch a pid the system may have reused.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace crv::e2e {

Process Process::Start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env) {
  // The pid keeps parallel test processes apart and the counter the children of one process: the
  // second start in process 812 gets crv-e2e-out-812-1.
  static std::atomic<int> counter{0};
  Process p;
  const std::string base = std::filesystem::temp_directory_path().string() + "/crv-e2e-out-" +
                           std::to_string(::getpid()) + "-" + std::to_string(counter++);
  p.out_path_ = base + ".stdout";
  p.err_path_ = base + ".stderr";

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    // Splits at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  // envp and argp point into the strings of env_strings and args, so both vectors are complete
  // before the first pointer is taken and must outlive the spawn.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, p.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a test can end everything the program started (Wine's helpers).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid; the kill of -pid_ and the
  // comparison in GroupRuns depend on it.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&p.pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  for (const std::string& word : argv) {
    if (word.find(CRV_WINE_RUN) != std::string::npos) p.under_wine_ = true;
  }
  return p;
}

// The source gives up its pid and paths, so its destructor neither kills the child nor deletes the
// output files.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      status_(o.status_),
      out_path_(std::move(o.out_path_)),
      err_path_(std::move(o.err_path_)),
      under_wine_(o.under_wine_),
      end_checked_(o.end_checked_) {
  o.pid_ = -1;
  o.out_path_.clear();
  o.err_path_.clear();
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Must come before the files are removed, since it reads them.
  if (pid_ > 0) CheckEnd();
  if (!out_path_.empty()) {
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
  }
}

// Polls every 10 ms and looks at the child before the clock, so a limit of 0 still checks once.
// The status is kept because a child can be reaped only once.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      CheckEnd();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    struct timespec ts {0, 10'000'000};
    ::nanosleep(&ts, nullptr);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Not a pure query: it may reap the child and run CheckEnd, which can fail the test.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

bool Process::Stopped() const {
  if (pid_ <= 0 || status_) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
  // The program name may itself hold a ')', so the last one counts: in "812 (a) b) T 1" the state
  // is T.
  const auto after_name = stat.rfind(')');
  // After the name: a space, then the state ('T': stopped by a signal).
  return after_name != std::string::npos && after_name + 2 < stat.size() &&
         stat[after_name + 2] == 'T';
}

void Process::CheckEnd() {
  if (end_checked_) return;
  end_checked_ = true;
  // The agent's exit watchdog ends a stop that hangs with the orderly status; only its line on
  // standard error tells.
  if (Stderr().find("did not stop within 5 seconds; ending it") != std::string::npos) {
    ADD_FAILURE() << "the program hung while stopping and was ended by its exit watchdog\n"
                  << "standard error:\n"
                  << Stderr();
  }
  if (!under_wine_) return;
  // The report goes to standard error; a run through `script` shows it in the terminal's
  // record, which is standard output here.
  const std::string report = CrashReport(Stderr() + "\n" + Stdout());
  if (!report.empty()) {
    // Its end only: Wine's traces, when a test turns them on, make the whole of it long.
    const std::string err = Stderr();
    // Of 10000 bytes the last 4000 are shown; the size test keeps the unsigned subtraction from
    // wrapping on shorter output.
    ADD_FAILURE() << "the program crashed under Wine (its exit status is no proof): " << report
                  << "\nend of standard error:\n"
                  << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  }
}

std::string CrashReport(const std::string& output) {
  // Wine's own reports of an exception nobody handled, and the C++ runtime's last words.
  static const char* const kSigns[] = {
      "wine: Unhandled", "Unhandled exception:", "terminate called", "Assertion failed"};
  std::istringstream lines(output);
  // The earliest matching line wins, whichever sign it holds.
  for (std::string line; std::getline(lines, line);) {
    for (const char* sign : kSigns) {
      if (line.find(sign) != std::string::npos) return line;
    }
  }
  return "";
}

bool Process::GroupRuns(const std::string& command) const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = ReadFile(entry.path() / "stat");
    const auto after_name = stat.rfind(')');
    // Entries that are no process, or whose process has just ended, read as empty and are skipped
    // here.
    if (after_name == std::string::npos) continue;
    // After the name: state, parent id, group id.
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    if (!(fields >> state >> parent >> group) || group != pid_) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    // The kernel separates arguments with NUL bytes; as spaces they let `command` span several
    // arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.starts_with(command)) return true;
  }
  return false;
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Copies until end of file without asking for the size, which /proc reports as 0.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace crv::e2e
