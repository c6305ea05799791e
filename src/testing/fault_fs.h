#pragma once

// A file system for tests that forwards to the real one but can pretend an entry is a link or
// junction (which Wine cannot make) and make chosen calls fail (a file held open by the game, a
// full disk), and that records the calls it saw.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace crv::testing {

// The calls that can be made to fail, by name.
enum class FsOp { kRename, kRemoveFile, kWrite, kCreate, kMakeDir, kOpenRead, kLstat, kReadDir };

class FaultFileSystem : public platform::ForwardingFileSystem {
 public:
  FaultFileSystem() : ForwardingFileSystem(platform::RealFileSystem()) {}

  // Lstat and listings report `path` (compared after lexical cleaning) as a link.
  void MarkLink(const std::string& path);
  // Calls of `op` whose (first) path satisfies `match` fail with a system failure naming the
  // path and `why`, `times` times (-1: always).
  void FailOn(FsOp op, std::function<bool(const std::string&)> match, std::string why,
              int times = -1);
  // Shorthand: paths whose last element is `name`.
  static std::function<bool(const std::string&)> Named(std::string name);
  void Clear();

  // The paths given to calls of `op`, in order.
  std::vector<std::string> Seen(FsOp op) const;

  Result<std::string> ReadFile(const std::string& path) override;
  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override;
  Result<> Rename(const std::string& from, const std::string& to) override;
  Result<> RemoveFile(const std::string& path) override;
  Result<> MakeDir(const std::string& path, int mode) override;
  Result<> MakeDirs(const std::string& path, int mode) override;
  Result<platform::FileInfo> Lstat(const std::string& path) override;
  Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override;
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override;
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                  int mode) override;

 private:
  struct Rule {
    FsOp op;
    std::function<bool(const std::string&)> match;
    std::string why;
    int times;
  };
  // The failure for a call, or success; records the call.
  Result<> check(FsOp op, const std::string& path);
  bool isLink(const std::string& path) const;

  mutable std::mutex mu_;
  std::set<std::string> links_;
  std::vector<Rule> rules_;
  std::vector<std::pair<FsOp, std::string>> seen_;
};

}  // namespace crv::testing
