#include "sync/log.h"

#include <chrono>

#include "base/path.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace crv::sync {

void Log::NoticeOnStderr(const std::string& text) { platform::WriteStderr("crv-agent: " + text + "\n"); }

std::unique_ptr<Log> Log::NewLog(const std::string& dir, platform::FileSystem& fs, Notice notice) {
  std::unique_ptr<Log> log(new Log());
  log->path_ = base::path::Join(dir, "agent.log");
  log->notice_ = std::move(notice);
  if (auto info = fs.Stat(log->path_); info && info->size > kRotateBytes) {
    static_cast<void>(fs.Rename(log->path_, log->path_ + ".1"));  // a failed rotation is ignored
  }
  auto file = fs.OpenAppend(log->path_, 0644);
  std::string text;
  {
    std::lock_guard lock(log->mu);
    if (file) {
      log->f = std::move(*file);
    } else {
      text = log->TakeNoticeLocked(file.error());
    }
  }
  if (!text.empty() && log->notice_) log->notice_(text);
  return log;
}

std::string Log::TakeNoticeLocked(const Error& failure) {
  if (noticed_) return {};
  noticed_ = true;
  return "The agent log " + path_ + " cannot be written (" + failure.text() +
         "). The agent keeps running and shows its recent lines on its control page; make the "
         "file writable or free some disk space to have them kept.";
}

void Log::Add(std::string message) {
  std::string line = base::FormatLogStamp(platform::LocalTime(std::chrono::system_clock::now()));
  line += ' ';
  // Names and texts from the service, the disk and the system end up in messages: a control
  // character among them must not end the line early or make up a line of its own.
  line += base::EscapeInvisible(message);
  std::string text;
  {
    std::lock_guard lock(mu);
    // A failed write loses only the file copy; the first one is told.
    if (f) {
      if (auto written = f->Append(line + "\n"); !written) text = TakeNoticeLocked(written.error());
    }
    lines.push_back(std::move(line));
    if (lines.size() > kRingSize) lines.pop_front();
  }
  if (!text.empty() && notice_) notice_(text);
}

std::vector<std::string> Log::Tail(std::size_t n) const {
  std::lock_guard lock(mu);
  const std::size_t k = std::min(n, lines.size());
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(k), lines.end());
}

}  // namespace crv::sync
