#include "sync/log.h"

#include <chrono>

#include "base/path.h"
#include "base/timefmt.h"
#include "platform/clock.h"

namespace crv::sync {

std::unique_ptr<Log> Log::NewLog(const std::string& dir, platform::FileSystem& fs) {
  std::unique_ptr<Log> log(new Log());
  log->path_ = base::path::Join(dir, "agent.log");
  if (auto info = fs.Stat(log->path_); info && info->size > kRotateBytes) {
    static_cast<void>(fs.Rename(log->path_, log->path_ + ".1"));  // a failed rotation is ignored
  }
  if (auto file = fs.OpenAppend(log->path_, 0644)) {
    std::lock_guard lock(log->mu);
    log->f = std::move(*file);
  }
  return log;
}

void Log::Add(std::string message) {
  std::string line = base::FormatLogStamp(platform::LocalTime(std::chrono::system_clock::now()));
  line += ' ';
  line += message;
  std::lock_guard lock(mu);
  if (f) static_cast<void>(f->Append(line + "\n"));  // a failed write loses only the file copy
  lines.push_back(std::move(line));
  if (lines.size() > kRingSize) lines.pop_front();
}

std::vector<std::string> Log::Tail(std::size_t n) const {
  std::lock_guard lock(mu);
  const std::size_t k = std::min(n, lines.size());
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(k), lines.end());
}

}  // namespace crv::sync
