// Device linking: a short code ties this PC to the user's account. The agent makes a device
// token, sends only its hash with the code request, and polls the code until the user has
// typed it on the service's link page; then the token is stored sealed and used from then on.

#include "api/error.h"
#include "base/base64.h"
#include "base/timefmt.h"
#include "base/unique_lock.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "ui/guards.h"
#include "ui/server.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kLinkStartTimeout = 30s;
constexpr auto kPollEvery = 3s;
constexpr auto kPollGrace = 15s;
constexpr std::int64_t kDefaultLifetimeSeconds = 600;
constexpr std::int64_t kMaxLifetimeSeconds = 1800;

// Runs an action when the scope ends, however it ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace

Result<std::pair<std::string, std::string>> newDeviceToken() {
  auto bytes = platform::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  std::string token = base::Base64URLEncode(*bytes);
  // The token travels without padding: 43 characters of the URL-safe alphabet.
  while (!token.empty() && token.back() == '=') token.pop_back();
  std::string hash = platform::Sha256Hex(token);
  return std::make_pair(std::move(token), std::move(hash));
}

void Server::linkStart(const HttpRequest& req, HttpResponse& res) {
  base::UniqueLock lock(mu);
  for (;;) {
    if (minting) {
      // Another request is asking the service right now: wait for its code.
      auto signal = minting;
      lock.unlock();
      if (!signal->Wait(req.stop)) {
        res.abandon = true;
        return;
      }
      lock.lock();
      continue;
    }
    if (!link.code.empty() && link.until && std::chrono::system_clock::now() < *link.until) {
      base::Json j = base::Json::object({{"code", link.code}, {"url", link.url}});
      lock.unlock();
      return writeJSON(res, j);
    }
    if (!link.code.empty()) {
      // The code has expired but its poll task is still ending: a new code must wait for it,
      // so that two codes are never polled at once.
      auto done = link.done;
      lock.unlock();
      if (!done->Wait(req.stop)) {
        res.abandon = true;
        return;
      }
      lock.lock();
      continue;
    }
    break;
  }
  auto signal = std::make_shared<OneShot>();
  minting = signal;
  const std::stop_token run = ctx;
  lock.unlock();

  // However this request ends (an answer, a failure, an exception), the requests waiting for
  // its code wake up and find either the code or no one minting.
  const OnExit finish_minting([&] {
    {
      std::lock_guard relock(mu);
      if (minting == signal) minting.reset();
    }
    signal->Fire();
  });

  auto token = newDeviceToken();
  if (!token) return httpError(res, 502, token.error().text());
  Result<api::LinkStart> started = [&] {
    base::StopContext call(run, kLinkStartTimeout);
    return E.LinkStart(call.token(), token->second);
  }();
  if (!started) {
    E.Note("link start failed: {}", started.error());
    return httpError(res, 502, started.error().text());
  }

  std::int64_t lifetime = started->ExpiresIn;
  if (lifetime < 1 || lifetime > kMaxLifetimeSeconds) lifetime = kDefaultLifetimeSeconds;
  auto poll_ctx =
      std::make_shared<base::StopContext>(run, std::chrono::seconds(lifetime) + kPollGrace);
  auto done = std::make_shared<OneShot>();
  {
    std::lock_guard relock(mu);
    link = linking{started->Code,
                   started->LinkURL,
                   token->first,
                   std::chrono::system_clock::now() + std::chrono::seconds(lifetime),
                   poll_ctx,
                   done};
    minting.reset();
  }
  signal->Fire();

  if (auto polling = tasks_.Start([this, poll_ctx, code = started->Code, secret = token->first,
                                    done] { pollLink(poll_ctx, code, secret, done); });
      !polling) {
    // Without its poll task the code can never complete: give it up at once.
    E.Note("link poll for code {} not started: {}", started->Code, polling.error());
    clearLink(started->Code);
    done->Fire();
    return httpError(res, 500, polling.error().text());
  }
  writeJSON(res, base::Json::object({{"code", started->Code}, {"url", started->LinkURL}}));
}

void Server::pollLink(std::shared_ptr<base::StopContext> poll, std::string code, std::string token,
                      std::shared_ptr<OneShot> done) {
  // On every way out, an exception included, the record lets go of this code and a request
  // waiting for a fresh code wakes up.
  const OnExit finish([&] {
    clearLink(code);
    done->Fire();
  });
  try {
    pollLinkUntilDone(poll->token(), code, token);
  } catch (const std::exception& e) {
    E.Note("link poll for code {} failed: {}", code, e.what());
  }
}

void Server::pollLinkUntilDone(std::stop_token stop, const std::string& code,
                               const std::string& token) {
  while (!stop.stop_requested()) {
    auto result = E.LinkPoll(stop, code);
    if (!result) {
      const api::Error* service = api::FindError(result.error());
      if (service != nullptr && service->Status >= 400 && service->Status <= 499 &&
          service->Status != 408 && service->Status != 429) {
        E.Note("link code {} rejected: {}", code, result.error());
        break;
      }
      E.Note("link poll: {} (retrying)", result.error());
    } else if (*result) {
      bool in_flight = false;
      Result<> stored;
      {
        // Storing under mu orders this against unlink: either unlink finds the token stored
        // and clears it, or this finds the code gone and discards the token.
        std::lock_guard lock(mu);
        in_flight = link.code == code;
        if (in_flight) {
          stored = E.SetToken(token);
          link.cancel->Cancel();
          link = linking{};
        }
      }
      if (!in_flight) {
        E.Note(
            "link code {} completed but is no longer in flight; discarding (re-link once more)",
            code);
      } else if (!stored) {
        E.Note(
            "saving token failed: {} - the server-side pairing for code {} is unusable; start a "
            "new link",
            stored.error(), code);
      } else {
        E.Note("linked to account {}", (*result)->UserName);
        E.Trigger();
      }
      break;
    }
    if (!base::SleepFor(stop, kPollEvery)) break;
  }
}

void Server::clearLink(const std::string& code) {
  std::lock_guard lock(mu);
  if (link.code == code) {
    if (link.cancel) link.cancel->Cancel();
    link = linking{};
  }
}

void Server::linkStatus(const HttpRequest&, HttpResponse& res) {
  linking copy;
  {
    std::lock_guard lock(mu);
    copy = link;
  }
  if (copy.until && std::chrono::system_clock::now() > *copy.until) copy = linking{};
  base::Json j = base::Json::object();
  j["code"] = copy.code;
  j["expires"] = copy.until ? base::FormatRfc3339Nano(platform::LocalTime(*copy.until))
                            : std::string(base::kZeroTimeText);
  j["linked"] = E.HasToken();
  j["url"] = copy.url;
  writeJSON(res, j);
}

void Server::unlink(const HttpRequest&, HttpResponse& res) {
  Result<> cleared;
  {
    std::lock_guard lock(mu);
    if (link.cancel) link.cancel->Cancel();
    link = linking{};
    cleared = E.SetToken("");
  }
  if (!cleared) return httpError(res, 500, cleared.error().text());
  ok(res);
}

}  // namespace crv::ui
