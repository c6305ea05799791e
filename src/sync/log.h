#pragma once

// The agent log: one human-readable line per event, in "agent.log" in the agent directory and
// in a ring of the most recent lines that the control page shows. It never fails. The one thing
// it tells outside itself is that its file cannot be written (read-only, a folder in its place,
// a full disk): once, through its notice, so that a user does not look for lines that are not
// there.

#include <cstddef>
#include <deque>
#include <functional>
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

  // Receives the full sentence that says the file cannot be written. Called at most once per
  // log, on the thread that found it out, with no lock of the log held.
  using Notice = std::function<void(const std::string&)>;
  // The notice used when none is given: "crv-agent: " and the sentence on standard error.
  static void NoticeOnStderr(const std::string& text);

  // Opens (dir)/agent.log for appending. A file larger than 5 MiB is first renamed to
  // agent.log.1, replacing an older one. When the file cannot be opened the log keeps lines in
  // memory only; that, or the first failed write of a line, goes to `notice`. Never fails.
  static std::unique_ptr<Log> NewLog(const std::string& dir, platform::FileSystem& fs,
                                     Notice notice = NoticeOnStderr);

  // Adds one line: the local time as YYYY-MM-DD HH:MM:SS, a space, the formatted message with
  // its control and invisible characters escaped as base::EscapeInvisible does (a line feed as
  // \n, a tab as \t, others as \xNN or \uNNNN), so that one call is always one line. Any task
  // may call it; it blocks on nothing but the log's own lock.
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
  // The notice for a failure of the file, or an empty text when one was already given.
  std::string TakeNoticeLocked(const Error& failure) CRV_REQUIRES(mu);

  std::string path_;
  Notice notice_;
  bool noticed_ CRV_GUARDED_BY(mu) = false;
  mutable std::mutex mu;
  std::unique_ptr<platform::AppendFile> f CRV_GUARDED_BY(mu);  // absent when opening failed
  std::deque<std::string> lines CRV_GUARDED_BY(mu);
};

}  // namespace crv::sync
