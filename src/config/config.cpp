#include "config/config.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "base/unicode.h"
#include "config/token.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace crv::config {
namespace {

constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;

bool InRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// The offset of the first byte that does not belong to a valid UTF-8 sequence, if any.
std::optional<std::size_t> FirstInvalidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (base::DecodeUtf8(s, i, len) == base::kReplacementChar && len == 1) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::string Dir() {
  if (auto dir = platform::GetEnv("CRV_AGENT_DIR"); dir && !dir->empty()) return *dir;
  if (auto local = platform::GetEnv("LOCALAPPDATA"); local && !local->empty()) {
    return base::path::Join(*local, "Corvane", "CRV");
  }
  return base::path::Join(platform::HomeDir(), ".config", "crv");
}

Result<> ValidServerURL(const std::string& url) {
  auto parsed = base::ParseUrl(url);
  if (!parsed || parsed->host.empty() || parsed->has_userinfo) return Fail(kServerURLMalformed);
  // Every call appends its API path to the address: after a query or a fragment the path
  // would land inside it and every request would go to the same wrong place.
  if (parsed->rest.find_first_of("?#") != std::string::npos) return Fail(kServerURLMalformed);
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    const std::string host = base::LowerAscii(parsed->Hostname());
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return {};
  }
  return Fail(kServerURLNeedsHttps);
}

void Config::notice(const std::string& text) {
  const auto now = platform::LocalTime(std::chrono::system_clock::now());
  platform::WriteStderr(base::FormatLogStamp(now) + " " + text + "\n");
  Notices.push_back(text);
}

Result<std::unique_ptr<Config>> Config::Load(const std::string& dir, platform::FileSystem& fs) {
  if (auto r = fs.MakeDirs(dir, kDirMode); !r) return Fail(r.error());

  std::unique_ptr<Config> c(new Config(fs));
  c->path_ = base::path::Join(dir, "config.json");

  auto bytes = fs.ReadFile(c->path_);
  if (!bytes && !IsNotFound(bytes.error())) return Fail(bytes.error());
  if (bytes) {
    // An editor that saved the file in a legacy code page is the likely cause; the JSON
    // parser's own message would not say so.
    if (auto bad = FirstInvalidUtf8(*bytes)) {
      return Fail(c->path_ + ": not valid UTF-8 at byte offset " + std::to_string(*bad) +
                  "; the file must be saved as UTF-8 (in a text editor: save it with the "
                  "encoding UTF-8), then the agent started again");
    }
    auto json = base::ParseJson(*bytes);
    if (!json) return Fail(json.error().Wrap(c->path_));
    // A file holding only null decodes to the defaults, like an object without keys.
    if (!json->is_null()) {
      if (!json->is_object()) {
        return Fail(c->path_ + ": expected a JSON object, got " +
                    std::string(base::JsonTypeName(*json)));
      }
      const base::JsonObjectReader in(*json, c->path_);
      std::lock_guard lock(c->mu);
      for (auto r : {in.String("server_url", c->ServerURL), in.String("device_name", c->DeviceName),
                     in.String("device_token_protected", c->DeviceTokenPx),
                     in.Int("poll_minutes", c->PollMinutes),
                     in.StringList("extra_dcs_dirs", c->ExtraDCSDirs),
                     in.StringList("disabled_dcs_dirs", c->DisabledDirs),
                     in.Int("ui_port", c->UIPort), in.String("log_level", c->LogLevel),
                     in.Bool("notify", c->Notify)}) {
        if (!r) return Fail(r.error());
      }
      // A rate that is not a whole number of KiB/s from 0 up would leave the game without a
      // limit or the agent without downloads; the default serves instead, and the user is told.
      if (const base::Json* kbps = in.Find("while_playing_kbps"); kbps && !kbps->is_null()) {
        if (kbps->is_number_integer() && kbps->get<std::int64_t>() >= 0) {
          c->WhilePlayingKbps = kbps->get<std::int64_t>();
        } else {
          c->notice("config: stored while_playing_kbps " + kbps->dump() +
                    " is not allowed; using " + std::to_string(kDefaultWhilePlayingKbps));
        }
      }
      if (const base::Json* n = in.Find("download_connections"); n && !n->is_null()) {
        if (n->is_number_integer() &&
            InRange(n->get<std::int64_t>(), 1, kMaxDownloadConnections)) {
          c->DownloadConnections = n->get<std::int64_t>();
        } else {
          c->notice("config: stored download_connections " + n->dump() +
                    " is not allowed (1 to " + std::to_string(kMaxDownloadConnections) +
                    "); using " + std::to_string(kDefaultDownloadConnections));
        }
      }
    }
  }

  if (!InRange(c->PollMinutes, 2, 1440)) c->PollMinutes = kDefaultPollMinutes;
  if (!InRange(c->UIPort, 1024, 65535)) c->UIPort = kDefaultUIPort;

  if (c->ServerURL.empty() || !ValidServerURL(c->ServerURL)) {
    c->notice("config: stored server URL " + base::Quote(c->ServerURL) +
              " is not allowed; resetting to " + kDefaultServerURL +
              " and clearing the device token");
    std::lock_guard lock(c->mu);
    c->ServerURL = kDefaultServerURL;
    c->DeviceTokenPx.clear();
    c->token.clear();
    if (auto r = c->saveLocked(); !r) return Fail(r.error());
  }

  if (c->DeviceName.empty()) c->DeviceName = platform::HostName();
  // A seal that does not open (another account or computer, damaged text) leaves the PC not
  // linked, silently; the stale seal stays until a new token or server replaces it.
  {
    std::lock_guard lock(c->mu);
    if (!c->DeviceTokenPx.empty()) {
      if (auto t = unprotect(c->DeviceTokenPx)) c->token = std::move(*t);
    }
  }
  return c;
}

Result<> Config::SetServerURL(const std::string& url) {
  if (auto r = ValidServerURL(url); !r) return r;
  std::lock_guard lock(mu);
  if (url != ServerURL) {
    DeviceTokenPx.clear();
    token.clear();
  }
  ServerURL = url;
  return saveLocked();
}

std::pair<std::vector<std::string>, std::vector<std::string>> Config::Dirs() const {
  std::lock_guard lock(mu);
  return {ExtraDCSDirs, DisabledDirs};
}

Result<> Config::SetDirEnabled(const std::string& path, bool enabled) {
  const std::string clean = base::path::Clean(path);
  const std::string key = base::path::DirKey(clean);
  std::lock_guard lock(mu);
  std::vector<std::string> next;
  for (const std::string& d : DisabledDirs) {
    if (base::path::DirKey(d) != key) next.push_back(d);
  }
  if (!enabled) next.push_back(clean);
  std::vector<std::string> old = std::exchange(DisabledDirs, std::move(next));
  if (auto r = saveLocked(); !r) {
    DisabledDirs = std::move(old);
    return r;
  }
  return {};
}

std::string Config::Token() const {
  std::lock_guard lock(mu);
  return token;
}

std::string Config::DeviceTokenProtected() const {
  std::lock_guard lock(mu);
  return DeviceTokenPx;
}

std::string Config::EncodeLocked() const {
  base::Json j = base::Json::object();
  j["server_url"] = ServerURL;
  j["device_name"] = DeviceName;
  if (!DeviceTokenPx.empty()) j["device_token_protected"] = DeviceTokenPx;
  j["poll_minutes"] = PollMinutes;
  if (!ExtraDCSDirs.empty()) j["extra_dcs_dirs"] = ExtraDCSDirs;
  if (!DisabledDirs.empty()) j["disabled_dcs_dirs"] = DisabledDirs;
  j["ui_port"] = UIPort;
  j["log_level"] = LogLevel;
  // Written only when changed, so that the file of a user who never touched them stays as it
  // was.
  if (!Notify) j["notify"] = false;
  if (WhilePlayingKbps != kDefaultWhilePlayingKbps) j["while_playing_kbps"] = WhilePlayingKbps;
  if (DownloadConnections != kDefaultDownloadConnections) {
    j["download_connections"] = DownloadConnections;
  }
  return base::WriteJson(j, 2, base::JsonEscape::kHtmlSafe);
}

Result<> Config::saveLocked() {
  return platform::WriteFileAtomic(fs_, path_, EncodeLocked(), kFileMode);
}

}  // namespace crv::config
