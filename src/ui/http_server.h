#pragma once

// A small HTTP/1.1 server for the control page, on Boost.Beast. Every connection is served on a
// thread of its own, and every request's handler on one more, so a handler may block (a link
// request waits for the service) without holding up other requests, while the connection's
// thread notices a client that goes away. What a handler sees is in http_types.h, free of Beast.
// Beast stays inside the http_*.cpp files and their internal headers: http_framing.h (the
// framing the socket server and ServeBytes share) and http_session.h (one connection). The
// listener is http_server.cpp, a connection http_session.cpp, ServeBytes http_memory.cpp.
//
// A request reaches the handler as soon as its headers are in; its body is read only when the
// handler asks for it (HttpRequest::Body), so checks that need no body (the host check, the
// guard) answer before any of it is read, whatever its declared size.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ui/http_types.h"
#include "ui/task_set.h"

namespace crv::ui {

// The failure kind of a bind to an address that is already taken.
extern const ErrorKind kAddressInUse;

struct HttpServerOptions {
  // Time allowed from the start of a request until its last header line arrived.
  std::chrono::milliseconds read_header_timeout{5000};
  // Told about every handler that threw (it is answered with 500) and every connection or
  // request that got no thread; may be empty.
  std::function<void(const std::string&)> report;
  // Starts the connection and handler threads (tests hand in one that fails).
  TaskSet::Spawner spawn;
  // Requests that are answered on their connection's own thread, without a thread of their
  // own: for answers that never wait for anything but the disk, asked for often (the page's
  // polling), where starting a thread and switching to it twice cost more than the answer.
  // Asked only for a request that came without a body; its handler must not wait for the
  // client. May be empty: every request gets its own thread.
  std::function<bool(const HttpRequest&)> quick;
};

// Answers the requests in `input` as a connection that sent exactly these bytes and then
// closed would be answered, running the handler on the calling thread, and returns the bytes
// written back. The parser, the checks and the framing are those of the server; for fuzzing
// and for tests of the framing.
std::string ServeBytes(std::string_view input, const HttpHandler& handler,
                       const HttpServerOptions& options = {});

class HttpServer {
 public:
  using Options = HttpServerOptions;

  // Opens a listener on host:port (port 0 picks a free one). A taken address is kAddressInUse.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;

  // Serves requests until Close is called; then waits for every connection's thread and
  // returns the failure "http: Server closed". Blocks the calling thread, which runs the
  // accept loop.
  Result<> Serve(HttpHandler handler, Options options);

  // Closes the listener and every open connection, and requests every request's stop. Safe
  // from any thread, more than once.
  void Close();

 private:
  struct Shared;
  explicit HttpServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace crv::ui
