#pragma once

// The agent directory and the settings file "config.json" in it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"

namespace crv::config {

// The built-in service address; a stored URL that is refused falls back to it.
inline constexpr char kDefaultServerURL[] = "https://livery.corvane.net";
inline constexpr std::int64_t kDefaultPollMinutes = 10;
// KiB/s for downloads while the game runs (uploads get a quarter); 0 pauses them.
inline constexpr std::int64_t kDefaultWhilePlayingKbps = 2048;
inline constexpr std::int64_t kDefaultUIPort = 48600;
// How many blob downloads run at once, and the most a user may set.
inline constexpr std::int64_t kDefaultDownloadConnections = 4;
inline constexpr std::int64_t kMaxDownloadConnections = 8;

// Message A and B of the server URL rule.
inline constexpr char kServerURLNeedsHttps[] =
    "server URL must use https (plain http is allowed only for 127.0.0.1, localhost or ::1)";
inline constexpr char kServerURLMalformed[] =
    "server URL must be https://host[:port] with no user:password part (IPv6 loopback is "
    "written http://[::1])";

// The agent directory, from the environment read afresh: CRV_AGENT_DIR verbatim when set and
// not empty; else LOCALAPPDATA joined with Corvane and CRV; else the home folder joined with
// .config and crv (relative when there is no home folder).
std::string Dir();

// Accepts https URLs with a host and no user information, and plain http only for the loopback
// hosts 127.0.0.1, localhost and ::1. Returns one of the two messages above otherwise.
Result<> ValidServerURL(const std::string& url);

// The settings. Loaded once at start-up and shared by every task.
//
// The public fields do not change after start-up and are read without the lock; every other
// field is reached only through the operations below, which take the settings lock `mu`.
class Config {
 public:
  // Reads, repairs and returns the settings from `dir`/config.json (`dir` is the agent
  // directory, Dir() outside tests), creating the directory (0700) first. A missing file gives
  // the defaults and writes nothing; a file that cannot be read or is not a JSON object of the
  // right shape is a failure and stays as it is.
  static Result<std::unique_ptr<Config>> Load(const std::string& dir, platform::FileSystem& fs);

  // Stores a new server URL (refused URLs change nothing). A URL that differs byte for byte
  // from the stored one drops the device token, which belongs to one server. Memory keeps the
  // new values even when the rewrite fails.
  Result<> SetServerURL(const std::string& url) CRV_EXCLUDES(mu);

  // Copies of ExtraDCSDirs and DisabledDirs.
  std::pair<std::vector<std::string>, std::vector<std::string>> Dirs() const CRV_EXCLUDES(mu);

  // Switches one DCS folder on (every entry with its folder key goes) or off (exactly one entry
  // for it, at the end of the list). On a failed rewrite the old list is kept.
  Result<> SetDirEnabled(const std::string& path, bool enabled) CRV_EXCLUDES(mu);

  // PollMinutes as a duration.
  std::chrono::minutes PollInterval() const { return std::chrono::minutes(PollMinutes); }

  // The device token in clear; empty when the PC is not linked. Safe to call from any task;
  // the service client calls it for every request.
  std::string Token() const CRV_EXCLUDES(mu);
  // Stores a new device token sealed (token.h), or forgets it when `t` is empty, and rewrites
  // the file. When sealing fails the token still serves until the process ends, while the
  // stored seal and the file stay as they were; the failure is returned. A failed rewrite is
  // returned with the new values kept in memory.
  Result<> SetToken(const std::string& t) CRV_EXCLUDES(mu);
  // The sealed token as stored in the file.
  std::string DeviceTokenProtected() const CRV_EXCLUDES(mu);

  // Full path of config.json.
  const std::string& path() const { return path_; }

  std::string ServerURL = kDefaultServerURL;
  std::string DeviceName;
  std::int64_t PollMinutes = kDefaultPollMinutes;
  std::int64_t UIPort = kDefaultUIPort;
  std::string LogLevel = "info";
  // "notify": whether the tray tells of liveries that arrived.
  bool Notify = true;
  // "while_playing_kbps": the download limit while DCS runs, in KiB/s; 0 pauses downloads.
  std::int64_t WhilePlayingKbps = kDefaultWhilePlayingKbps;
  // "download_connections": how many blob downloads run at once, 1 to 8.
  std::int64_t DownloadConnections = kDefaultDownloadConnections;

  // What Load repaired, each as told on standard error (without the time stamp): for a start
  // without a terminal to show as well.
  std::vector<std::string> Notices;

 private:
  explicit Config(platform::FileSystem& fs) : fs_(fs) {}
  // Tells of a repair on standard error, stamped with the time, and keeps it in Notices.
  void notice(const std::string& text);

  // The file's bytes: stored keys in order, two-space indent, no final line feed.
  std::string EncodeLocked() const CRV_REQUIRES(mu);
  // Rewrites config.json atomically.
  Result<> saveLocked() CRV_REQUIRES(mu);

  platform::FileSystem& fs_;
  std::string path_;

  mutable std::mutex mu;
  std::string DeviceTokenPx CRV_GUARDED_BY(mu);
  std::vector<std::string> ExtraDCSDirs CRV_GUARDED_BY(mu);
  std::vector<std::string> DisabledDirs CRV_GUARDED_BY(mu);
  std::string token CRV_GUARDED_BY(mu);
};

}  // namespace crv::config
