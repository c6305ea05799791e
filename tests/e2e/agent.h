#pragma once

// The agent under test: the native binary or the Windows .exe under Wine, started the same way.

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace crv::e2e {

enum class Build { kNative, kWindows };

std::string BuildName(Build b);

class AgentRunner {
 public:
  explicit AgentRunner(Build build) : build_(build) {}

  // Empty when the build can run here; otherwise why not (the test then skips or fails).
  std::string Unavailable() const;

  // The command line that runs the agent with `args`.
  std::vector<std::string> Command(const std::vector<std::string>& args) const;

  // Starts the agent with `args` and the given environment additions.
  Process Start(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env) const;

  // A folder path as the agent sees it: unchanged for the native build, the Z: drive path for
  // the .exe under Wine.
  std::string AgentPath(const std::string& unix_path) const;

  Build build() const { return build_; }

 private:
  Build build_;
};

// A fresh folder removed at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace crv::e2e
