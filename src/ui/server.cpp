/*
 * Binds the local port, maps request paths to handlers and serves them until cancelled. Listen
 * stores the run's stop token, retries while the port is taken, then gives the HTTP server the
 * handler: the host check around a router that looks the path up in the route table and leaves the
 * rest to the page. The mutex guards the link record and that token, which the linking handlers
 * share. Tasks started by handlers belong to the server, whose destructor cancels the link poll
 * and then joins them all.
 */
#include "ui/server.h"

#include <map>
#include <thread>

#include "base/unicode.h"
#include "ui/guards.h"
#include "ui/page.h"

namespace crv::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kBindRetryFor = 10s;
constexpr auto kBindRetryPause = 200ms;

}  // namespace

void OneShot::Fire() {
  {
    // The flag changes under the lock so that a waiter between its check and its sleep cannot miss
    // the signal. It is never reset, so a later Wait returns at once.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool OneShot::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The result is the flag itself: if the signal has fired and a stop is requested as well, this
  // returns true.
  return cv_.wait(lock, stop, [this] { return fired_; });
}

bool addrInUse(const Error& e) {
  if (e.Is(kAddressInUse)) return true;
  // For errors that do not carry the kind, the text decides, lower-cased first so that "Only one
  // usage of each socket address" matches too.
  const std::string text = base::LowerAscii(e.text());
  for (const char* needle :
       {"address already in use", "only one usage of each socket address", "wsaeacces"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

Server::Server(sync::Engine& e, std::string version, std::function<void()> quit)
    : E(e), Version(std::move(version)), Quit(std::move(quit)) {}

// The lock must be released before joining, because the poll task takes mu itself to clear its
// code and would otherwise never end. Without the cancel, the join could last as long as the code
// lives.
Server::~Server() {
  {
    std::lock_guard lock(mu);
    if (link.cancel) link.cancel->Cancel();
  }
  tasks_.JoinAll();
}

std::string Server::Addr() const { return "127.0.0.1:" + std::to_string(E.Settings().UIPort); }

std::string Server::URL() const { return "http://" + Addr() + "/"; }

std::map<std::string, HttpHandler> Server::routes() {
  auto bind = [this](void (Server::*h)(const HttpRequest&, HttpResponse&)) -> HttpHandler {
    return [this, h](const HttpRequest& req, HttpResponse& res) { (this->*h)(req, res); };
  };
  HttpHandler pools = [this](const HttpRequest& req, HttpResponse& res) {
    if (req.method != "GET") {
      res.Set("Allow", "GET");
      return httpError(res, 405, "GET only");
    }
    base::JsonWriter out = jsonWriter();
    out.BeginArray();
    // Without views the answer is an empty array, not an error.
    if (auto views = E.PoolViews()) {
      for (const sync::PoolView& v : *views) v.Write(out);
    }
    out.EndArray();
    writeJSON(res, std::move(out));
  };
  HttpHandler sync = [this](const HttpRequest&, HttpResponse& res) {
    E.Trigger();
    ok(res);
  };
  HttpHandler quit = [this](const HttpRequest&, HttpResponse& res) {
    ok(res);
    // The agent stops once the answer is out: stopping closes the port, and with it a
    // connection whose answer was still on its way. The stop runs in a task of its own, off
    // the server's thread that it ends; without a thread to spare the agent still stops.
    res.after_sent = [this] {
      // An empty Quit is skipped, since calling an empty function would throw.
      if (Quit && !tasks_.Start(Quit)) Quit();
    };
  };
  HttpHandler log = [this](const HttpRequest&, HttpResponse& res) {
    writeJSON(res, base::Json(E.LogTail(200)));
  };

  return {
      {"/api/status", bind(&Server::status)},
      {"/api/local", bind(&Server::local)},
      {"/api/pools", pools},
      {"/api/roots", bind(&Server::roots)},
      {"/api/roots/toggle", guard(bind(&Server::rootToggle))},
      {"/api/roots/open", guard(bind(&Server::rootOpen))},
      {"/api/trash", bind(&Server::trash)},
      {"/api/trash/open", guard(bind(&Server::trashOpen))},
      {"/api/trash/empty", guard(bind(&Server::trashEmpty))},
      {"/api/full-speed", guard(bind(&Server::fullSpeed))},
      {"/api/state-notice/dismiss", guard(bind(&Server::stateNoticeDismiss))},
      {"/api/link/start", guard(bind(&Server::linkStart))},
      {"/api/link/status", guard(bind(&Server::linkStatus))},
      {"/api/share", guard(bind(&Server::share))},
      {"/api/sync", guard(sync)},
      {"/api/unlink", guard(bind(&Server::unlink))},
      {"/api/quit", guard(quit)},
      {"/api/log", log},
  };
}

std::vector<std::string> Server::RoutePaths() {
  std::vector<std::string> paths;
  for (const auto& [path, handler] : routes()) paths.push_back(path);
  return paths;
}

// The table is built once and held by the returned handler. Its entries point to this Server,
// which must outlive the handler.
HttpHandler Server::router() {
  HttpHandler index = [this](const HttpRequest& req, HttpResponse& res) { this->index(req, res); };
  return [routes = routes(), index](const HttpRequest& req, HttpResponse& res) {
    // The match is exact: "/api/log/" is not "/api/log" and goes to index, which answers 404.
    const auto it = routes.find(req.path);
    (it == routes.end() ? index : it->second)(req, res);
  };
}

void Server::index(const HttpRequest& req, HttpResponse& res) {
  if (req.path != "/") return httpError(res, 404, "404 page not found");
  res.status = 200;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.Set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src "
          "'unsafe-inline'; frame-ancestors 'none'");
  res.body = Page();
}

Result<> Server::Listen(std::stop_token run, const std::function<void()>& on_bound) {
  {
    // Stored before anything is served, because linkStart derives its timeout and the poll's
    // context from this token; that is how a cancelled run also ends linking.
    std::lock_guard lock(mu);
    ctx = run;
  }

  // The steady clock keeps a change of the system time from altering the wait. The deadline is
  // checked only after a failed try, so the last try may start up to one pause after the 10
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + kBindRetryFor;
  std::unique_ptr<HttpServer> http;
  for (;;) {
    auto bound = HttpServer::Listen("127.0.0.1", static_cast<int>(E.Settings().UIPort));
    if (bound) {
      http = std::move(*bound);
      break;
    }
    // A copy that hands over starts right after the previous agent stopped, so the port may
    // still be on its way out.
    if (!addrInUse(bound.error()) || std::chrono::steady_clock::now() > deadline ||
        run.stop_requested()) {
      return Fail(bound.error());
    }
    // A stop during the pause ends the retries, and the caller gets the last bind failure.
    if (!base::SleepFor(run, kBindRetryPause)) return Fail(bound.error());
  }

  // Requests are not served until Serve runs below, so on_bound has to return first.
  if (on_bound) on_bound();
  HttpServer* server = http.get();
  // If the stop has already been requested, Close runs right here. Being declared after http, the
  // callback is destroyed first, and its destructor waits for a Close running on another thread,
  // so the server is still alive during that call.
  std::stop_callback close_on_cancel(run, [server] { server->Close(); });
  HttpServer::Options options;
  options.read_header_timeout = 5s;
  options.report = [this](const std::string& what) { E.Note("control page: {}", what); };
  // What every open page asks every few seconds, and answers from memory and a look at the
  // livery folders.
  options.quick = [](const HttpRequest& req) {
    return req.method == "GET" &&
           (req.path == "/api/status" || req.path == "/api/pools" || req.path == "/api/local");
  };
  return http->Serve(Handler(), options);
}

// The port is read when the handler is built, so a later change of the setting does not reach a
// handler already in use.
HttpHandler Server::Handler() { return hostCheck(static_cast<int>(E.Settings().UIPort), router()); }

}  // namespace crv::ui
