#pragma once

// The agent log: one human-readable line per event, in "agent.log" in the agent directory and
// in a ring of the most recent lines that the control page shows. It writes nothing to standard
// output or standard error and never fails.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"

namespace crv::sync {

class Log {
 public:
  static constexpr std::size_t kRingSize = 400;
  static constexpr std::int64_t kRotateBytes = 5'242'880;

  // Opens (dir)/agent.log for appending. A file larger than 5 MiB is first renamed to
  // agent.log.1, replacing an older one. When the file cannot be opened, the log keeps lines
  // in memory only. Never fails.
  static std::unique_ptr<Log> NewLog(const std::string& dir, platform::FileSystem& fs);
  static std::unique_ptr<Log> NewLog(const std::string& dir) {
    return NewLog(dir, platform::RealFileSystem());
  }

  // Adds one line: the local time as YYYY-MM-DD HH:MM:SS, a space, the formatted message. Any
  // task may call it; it blocks on nothing but the log's own lock.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) CRV_EXCLUDES(mu) {
    Add(fmt::format(format, std::forward<Args>(args)...));
  }

  // A copy of the last n lines of the ring, oldest first.
  std::vector<std::string> Tail(std::size_t n) const CRV_EXCLUDES(mu);

  const std::string& path() const { return path_; }

 private:
  Log() = default;
  void Add(std::string message) CRV_EXCLUDES(mu);

  std::string path_;
  mutable std::mutex mu;
  std::unique_ptr<platform::AppendFile> f CRV_GUARDED_BY(mu);  // absent when opening failed
  std::deque<std::string> lines CRV_GUARDED_BY(mu);
};

}  // namespace crv::sync
