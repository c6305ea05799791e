#pragma once

// A small HTTP/1.1 server for the control page, on Boost.Beast. Every connection is served on a
// thread of its own, so a handler may block (a link request waits for the service) without
// holding up other requests. Beast stays inside http_server.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace crv::ui {

struct HttpRequest {
  std::string method;  // as received, case kept
  std::string target;  // path and query as received
  std::string path;    // the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool body_too_large = false;  // the body went past the server's limit and was not read whole
  std::stop_token stop;         // requested when the server closes

  // The first value of a header (name compared without regard to ASCII case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Write nothing and close the connection (the client went away or must not be answered).
  bool abandon = false;

  // Sets a header, replacing any earlier value of the same name.
  void Set(std::string_view name, std::string value);
  const std::string* Get(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The failure kind of a bind to an address that is already taken.
extern const ErrorKind kAddressInUse;

class HttpServer {
 public:
  struct Options {
    // Time allowed from the start of a request until its last header line arrived.
    std::chrono::milliseconds read_header_timeout{5000};
    // Bodies beyond this size are not read (HttpRequest::body_too_large); the connection is
    // closed after the answer.
    std::size_t body_limit = 1 << 20;
  };

  // Opens a listener on host:port (port 0 picks a free one). A taken address is kAddressInUse.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;

  // Serves requests until Close is called; then returns the failure "http: Server closed".
  // Blocks the calling thread, which runs the accept loop.
  Result<> Serve(HttpHandler handler, Options options);

  // Closes the listener and every open connection. Safe from any thread, more than once.
  void Close();

 private:
  struct Shared;
  explicit HttpServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace crv::ui
