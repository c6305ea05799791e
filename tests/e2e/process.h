#pragma once

// Starting a program as a user would, for the end-to-end tests: with its own environment
// additions, standard output and error captured to files, waited for with a deadline.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crv::e2e {

class Process {
 public:
  // Starts argv[0] (searched in PATH) with the current environment plus `env` (a value of
  // nullopt removes the variable). Standard input is /dev/null. A run under Wine (a word of
  // argv is the Wine runner) is checked at its end for Wine's crash report: see CrashReport.
  static Process Start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();  // kills the process (and its group) if it still runs

  // The exit status, or nullopt when the process has not ended within `limit`. A process ended
  // by a signal gives 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  bool Running();
  // True while the process is stopped (by SIGSTOP, its own or another's).
  bool Stopped() const;

  // True when a process of this one's group (those it started, unless they left the group)
  // has a command line that begins with `command`.
  bool GroupRuns(const std::string& command) const;

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  // Fails the current test when the program was ended by the agent's exit watchdog, or a run
  // under Wine left a crash report; once per process, at its end (seen by Wait, or the
  // destructor).
  void CheckEnd();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
  bool under_wine_ = false;
  bool end_checked_ = false;
};

// The first line of `output` that reports a crash of a Windows program under Wine, or empty.
// Wine can end with status 0 after an unhandled exception, so its report is the only sign.
std::string CrashReport(const std::string& output);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// Polls `pred` every 50 ms until it is true or `limit` passes; returns its last value.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace crv::e2e
