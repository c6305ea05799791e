#pragma once

// A small HTTP/1.1 server for the control page, on Boost.Beast. Every connection is served on a
// thread of its own, and every request's handler on one more, so a handler may block (a link
// request waits for the service) without holding up other requests, while the connection's
// thread notices a client that goes away. Beast stays inside the http_*.cpp files.
//
// A request reaches the handler as soon as its headers are in; its body is read only when the
// handler asks for it (HttpRequest::Body), so checks that need no body (the host check, the
// guard) answer before any of it is read, whatever its declared size.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ui/task_set.h"

namespace crv::ui {

// The failure of reading a body longer than the limit set on the request.
extern const ErrorKind kBodyTooLarge;

// Where a request's body comes from: the connection, or memory.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Reads the whole body; fails with kBodyTooLarge, having read at most `limit` + 1 bytes of
  // it, when it is longer than `limit`; or with the connection's failure.
  virtual Result<std::string> ReadAll(std::size_t limit) = 0;
};

struct HttpRequest {
  std::string method;  // as received, case kept
  std::string target;  // path and query as received
  std::string path;    // the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // Requested when the server closes, or when the client goes away while its request is being
  // answered (noticed once the body has been read, or at once when there is none).
  std::stop_token stop;

  // The first value of a header (name compared without regard to ASCII case), or nullptr.
  const std::string* Header(std::string_view name) const;

  // Limits what Body may read: a longer body fails with kBodyTooLarge. Without a limit the
  // whole body is read.
  void LimitBody(std::size_t limit) const;
  // The body, read on the first call and kept for later ones (the first call's failure too).
  Result<std::string> Body() const;

  // Set by the server; the body state is shared so that a handler that receives the request
  // as const can still read it.
  struct BodyState;
  std::shared_ptr<BodyState> body_state;
};

// A request with the given body in memory, for handler tests.
HttpRequest MemoryRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::string body);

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

// A plain-text answer: the status, "text/plain; charset=utf-8", "nosniff", and the message
// followed by one line feed. Headers set before stay.
void WritePlain(HttpResponse& res, int status, const std::string& message);

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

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
