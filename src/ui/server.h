#pragma once

// The local control server: the control page and its JSON API on 127.0.0.1:ui_port, with the
// host check in front of every route and the guard in front of every state-changing one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop_context.h"
#include "base/thread_annotations.h"
#include "platform/open_folder.h"
#include "sync/engine.h"
#include "ui/http_server.h"
#include "ui/task_set.h"

namespace crv::ui {

// A signal that fires once; any number of threads may wait for it.
class OneShot {
 public:
  void Fire();
  // Waits until the signal fires (true) or `stop` is requested (false).
  bool Wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// The link code in flight. All fields empty means no code is in flight.
struct linking {
  std::string code;
  std::string url;
  std::string secret;  // the device token whose hash went with this code; memory only
  std::optional<std::chrono::system_clock::time_point> until;
  std::shared_ptr<base::StopContext> cancel;  // the poll task's context
  std::shared_ptr<OneShot> done;              // fires when the poll task has ended
};

// A fresh device token (32 random bytes, URL-safe Base64 without padding: 43 characters) and
// the SHA-256 of its text as 64 lower-case hexadecimal digits.
Result<std::pair<std::string, std::string>> newDeviceToken();

// True when a bind failure means that the port is taken.
bool addrInUse(const Error& e);

class Server {
 public:
  // `quit` stops the whole agent; it may be empty.
  Server(sync::Engine& e, std::string version, std::function<void()> quit);
  ~Server();

  // "127.0.0.1:" + the settings' ui_port.
  std::string Addr() const;
  // "http://" + Addr() + "/".
  std::string URL() const;

  // Binds (retrying for up to 10 seconds while the port is taken), calls `on_bound` (if given)
  // once the port is held, serves until `ctx` is cancelled, then closes the listener and every
  // connection. Returns the failure to bind or the server-closed failure after the
  // cancellation. Blocks the calling task.
  Result<> Listen(std::stop_token ctx, const std::function<void()>& on_bound = {});

  // Every route behind the host check: what Listen serves. A handler that throws is answered
  // with 500 by the HTTP server and logged.
  HttpHandler Handler();

  // The path of every API route, sorted; every other path is the page's (or not found).
  // Lets a test hold each state-changing one to the guard.
  std::vector<std::string> RoutePaths();

  sync::Engine& E;
  const std::string Version;
  const std::function<void()> Quit;
  // Shows a folder the agent chose in the file manager; a test may replace it before Listen.
  std::function<Result<>(const std::string& folder)> OpenFolder = platform::OpenFolder;

 private:
  // The API routes by path, the state-changing ones wrapped in the guard.
  std::map<std::string, HttpHandler> routes();
  HttpHandler router();

  void index(const HttpRequest& req, HttpResponse& res);
  void status(const HttpRequest& req, HttpResponse& res);
  void local(const HttpRequest& req, HttpResponse& res);
  void roots(const HttpRequest& req, HttpResponse& res);
  void rootToggle(const HttpRequest& req, HttpResponse& res);
  void share(const HttpRequest& req, HttpResponse& res);
  void trash(const HttpRequest& req, HttpResponse& res);
  void trashOpen(const HttpRequest& req, HttpResponse& res);
  void trashEmpty(const HttpRequest& req, HttpResponse& res);
  // Transfers at full speed until the game ends (the limit while it runs is lifted).
  void fullSpeed(const HttpRequest& req, HttpResponse& res);
  // The user has read the notice of a damaged state file: it is not shown again.
  void stateNoticeDismiss(const HttpRequest& req, HttpResponse& res);
  void rootOpen(const HttpRequest& req, HttpResponse& res);
  void linkStart(const HttpRequest& req, HttpResponse& res) CRV_EXCLUDES(mu);
  void linkStatus(const HttpRequest& req, HttpResponse& res) CRV_EXCLUDES(mu);
  void unlink(const HttpRequest& req, HttpResponse& res) CRV_EXCLUDES(mu);

  // Polls `code` every 3 seconds until it is linked, refused, or `ctx` ends; then empties the
  // record if it still holds `code` and fires `done`.
  void pollLink(std::shared_ptr<base::StopContext> ctx, std::string code, std::string token,
                std::shared_ptr<OneShot> done);
  void pollLinkUntilDone(std::stop_token stop, const std::string& code, const std::string& token);
  // Empties the record when it still holds `code`.
  void clearLink(const std::string& code) CRV_EXCLUDES(mu);

  std::mutex mu;
  linking link CRV_GUARDED_BY(mu);
  std::shared_ptr<OneShot> minting CRV_GUARDED_BY(mu);
  std::stop_token ctx CRV_GUARDED_BY(mu);

  // The link poll tasks and the quit task; every one is joined when the server goes (declared
  // last, so that it goes first).
  TaskSet tasks_;
};

}  // namespace crv::ui
