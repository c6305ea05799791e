/*
 * Hides from the tests which build they run: the native agent is started directly, the Windows one
 * through the Wine runner, with folder paths put in the form it expects. TempFolder gives a test a
 * directory that lasts as long as the object does.
 */
#include "agent.h"

#include <unistd.h>

#include <atomic>

namespace crv::e2e {

std::string BuildName(Build b) { return b == Build::kNative ? "native" : "windows"; }

std::string AgentRunner::Unavailable() const {
  if (build_ == Build::kNative) return "";
  const std::string exe = CRV_WINDOWS_AGENT;
  if (exe.empty()) return "no Windows build configured (CRV_WINDOWS_AGENT)";
  if (!std::filesystem::exists(exe)) return exe + " is not built";
  return "";
}

std::vector<std::string> AgentRunner::Command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (build_ == Build::kNative) {
    argv.push_back(CRV_AGENT_BIN);
  } else {
    argv.push_back(CRV_WINE_RUN);
    argv.push_back(CRV_WINDOWS_AGENT);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Process AgentRunner::Start(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) const {
  return Process::Start(Command(args), env);
}

std::string AgentRunner::AgentPath(const std::string& unix_path) const {
  if (build_ == Build::kNative) return unix_path;
  // For example, "/tmp/a" becomes "Z:\tmp\a".
  std::string p = "Z:" + unix_path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

TempFolder::TempFolder() {
  // The process id keeps parallel test processes apart and the counter keeps folders within one
  // apart; remove_all clears what an earlier process with the same id left.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path().string() + "/crv-e2e-" +
          std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace crv::e2e
